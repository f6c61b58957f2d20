// Tests render math and raw HTML at once, as the program does once the parts have loaded.
import { loadHeavyParts } from "../chat/transcript/markdown/heavy";

await loadHeavyParts();
