// The parts of message rendering most messages never need: the math typesetter with its style
// sheet and fonts, and the raw-HTML parser. This module is loaded on first use only (see
// heavy.ts), so none of it is on the composer's path at start.
import rehypeRaw from "rehype-raw";
import rehypeKatex from "rehype-katex";
import katex from "katex";
import "katex/dist/katex.min.css";

export const parts = { rehypeRaw, rehypeKatex, katex };
