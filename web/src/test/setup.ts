// Shared set-up of the interface's unit tests.
import { beforeEach } from "vitest";
import { configure } from "@testing-library/dom";
import { USER_INTRO_COMPLETED_KEY } from "../account/session/flags";
import { loadHeavyParts } from "../chat/transcript/markdown/heavy";
import { loadMarkdownPipeline } from "../chat/transcript/markdown/loadPipeline";
import { loadDecompressor } from "../vault/inflate";
import { loadLocale } from "../i18n/translate";

// `findBy…` and `waitFor` wait up to 5 s instead of 1 s: a reply streamed through the fakes can
// take longer than a second on a busy build machine, and these waits end as soon as they match.
configure({ asyncUtilTimeout: 5000 });

// Tests render markdown, math and raw HTML at once, as the program does once those parts have
// loaded; the decompressor is ready as it is once the first file has been taken; the Chinese
// table is here as it is in a program started in Chinese (the lazy loads have tests of their own).
await Promise.all([loadMarkdownPipeline(), loadHeavyParts(), loadDecompressor(), loadLocale("zh-CN")]);

// Tests start past the first-run introduction (as the program does once it has been completed);
// the introduction's own tests remove the mark. (Build-step tests run under Node, without storage.)
beforeEach(() => globalThis.localStorage?.setItem(USER_INTRO_COMPLETED_KEY, "1"));
