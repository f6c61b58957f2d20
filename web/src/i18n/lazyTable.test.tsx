// The Chinese table loads on demand: these cases take fresh copies of the text modules, without
// the table the shared test set-up loads.
import { afterEach, describe, expect, test, vi } from "vitest";
import { act, render, screen } from "@testing-library/react";
import zhCN from "./locales/zh-CN.json";
import { CHINESE_RECOGNISED } from "./replyNotices";

type Translate = typeof import("./translate");

async function freshModules(opts: { tableFails?: boolean } = {}) {
  vi.resetModules();
  if (opts.tableFails)
    vi.doMock("./locales/zh-CN.json", () => {
      throw new Error("chunk gone");
    });
  const translate: Translate = await import("./translate");
  const notices = await import("./replyNotices");
  const provider = await import("./LocaleProvider");
  return { ...translate, ...notices, ...provider };
}

afterEach(() => {
  vi.doUnmock("./locales/zh-CN.json");
  vi.restoreAllMocks();
  localStorage.clear();
});

describe("the Chinese table on demand", () => {
  test("an English start leaves it out; a Chinese start has it before the first drawing", async () => {
    vi.spyOn(navigator, "language", "get").mockReturnValue("en-US");
    let m = await freshModules();
    expect(await m.prepareStartLocale()).toBe("en");
    expect(m.isLocaleLoaded("zh-CN")).toBe(false);
    expect(m.translate("zh-CN", "common.cancel")).toBe("Cancel");

    localStorage.setItem("velmora.locale", "zh-CN");
    m = await freshModules();
    expect(await m.prepareStartLocale()).toBe("zh-CN");
    expect(m.translate("zh-CN", "common.cancel")).toBe("取消");
  });

  test("Chinese notices and the Chinese continue prompt are recognised without the table", async () => {
    const m = await freshModules();
    expect(m.isLocaleLoaded("zh-CN")).toBe(false);
    const zh = zhCN as Record<string, string>;
    expect(m.hasLimitNotice(`Answer\n\n*${zh["chat.output.limitNotice"]}*`)).toBe(true);
    expect(m.hasTimeoutNotice(`Answer\n\n*${zh["chat.output.timeoutNotice"]}*`)).toBe(true);
    expect(m.hasRepetitionNotice(`Answer\n\n*${zh["chat.output.repetitionNotice"]}*`)).toBe(true);
    expect(m.hasLimitNotice("Answer")).toBe(false);
    expect(m.recognisedContinuePrompt("zh-CN")).toBe(zh["chat.output.continueUserPrompt"]);
  });

  test("the recognised texts are the Chinese table's", () => {
    for (const [key, text] of Object.entries(CHINESE_RECOGNISED)) expect(text).toBe((zhCN as Record<string, string>)[key]);
  });

  function Probe() {
    const { t, locale, setPreference } = m!.useLocale();
    return (
      <div>
        <span data-testid="text">{`${locale}:${t("common.cancel")}`}</span>
        <button onClick={() => setPreference("zh-CN")}>zh</button>
        <button onClick={() => setPreference("en")}>en</button>
      </div>
    );
  }
  let m: Awaited<ReturnType<typeof freshModules>> | null = null;

  test("switching to Chinese shows it once the table is here, with no mixed texts before", async () => {
    vi.spyOn(navigator, "language", "get").mockReturnValue("en-US");
    m = await freshModules();
    render(
      <m.LocaleProvider>
        <Probe />
      </m.LocaleProvider>,
    );
    act(() => screen.getByText("zh").click());
    expect(screen.getByTestId("text").textContent).toBe("en:Cancel");
    expect(await screen.findByText("zh-CN:取消")).toBeTruthy();
    expect(document.documentElement.lang).toBe("zh-CN");
  });

  test("a table that cannot be loaded leaves the English texts, and a later choice still wins", async () => {
    vi.spyOn(navigator, "language", "get").mockReturnValue("en-US");
    m = await freshModules({ tableFails: true });
    await expect(m.loadLocale("zh-CN")).rejects.toThrow();
    render(
      <m.LocaleProvider>
        <Probe />
      </m.LocaleProvider>,
    );
    act(() => screen.getByText("zh").click());
    act(() => screen.getByText("en").click());
    await act(async () => {
      await new Promise((r) => setTimeout(r, 20));
    });
    expect(screen.getByTestId("text").textContent).toBe("en:Cancel");
    expect(localStorage.getItem("velmora.locale")).toBe("en");
  });
});
