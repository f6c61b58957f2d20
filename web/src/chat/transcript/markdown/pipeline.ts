// The markdown pipeline: the processor with its plugins, the cache of rendered blocks and the
// plain-text reading of markdown. Loaded on first use (loadPipeline.ts), so none of it is on the
// composer's path at start.
import { renderMarkdownBlock } from "./processor";
import { lightRehypePlugins, rehypePluginsWith, remarkPlugins, type RehypePlugins } from "./plugins";
import { markdownToPlainText } from "../plainText";

/** One block's React form, through the pipeline's own remark plugins. */
function renderBlock(source: string, rehypePlugins: RehypePlugins, components: object) {
  return renderMarkdownBlock(source, remarkPlugins, rehypePlugins, components);
}

export const pipeline = { renderBlock, lightRehypePlugins, rehypePluginsWith, markdownToPlainText };
