// The markdown pipeline: the processor with its plugins, the cache of rendered blocks and the
// plain-text reading of markdown. Loaded on first use (loadPipeline.ts), so none of it is on the
// composer's path at start.
import { renderMarkdownBlock } from "./processor";
import { lightRehypePlugins, rehypePluginsWith, remarkPlugins } from "./plugins";
import { markdownToPlainText } from "../plainText";

export const pipeline = { renderMarkdownBlock, remarkPlugins, lightRehypePlugins, rehypePluginsWith, markdownToPlainText };
