import { afterEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, within } from "@testing-library/react";
import { LocaleProvider } from "../../i18n/LocaleProvider";
import { ThreadQualityBanner } from "./ThreadQualityBanner";

const chat = {
  activeThreadCollapseCount: 0,
  threadQualityBannerDismissed: false,
  isSending: false,
  regenerateLastRepetitionAssistant: vi.fn(async () => {}),
  createChat: vi.fn(() => "draft"),
  summarizeAndContinueThread: vi.fn(async () => {}),
  dismissThreadQualityBanner: vi.fn(),
};
vi.mock("../provider/ChatProvider", () => ({ useChat: () => chat }));

afterEach(() => {
  localStorage.clear();
  vi.clearAllMocks();
});

function show(state: Partial<typeof chat>, locale: "en" | "zh-CN" = "en") {
  Object.assign(chat, { activeThreadCollapseCount: 0, threadQualityBannerDismissed: false, isSending: false }, state);
  localStorage.setItem("velmora.locale", locale);
  render(
    <LocaleProvider>
      <ThreadQualityBanner />
    </LocaleProvider>,
  );
  return screen.queryByTestId("thread-quality-banner");
}

describe("reply quality banner", () => {
  it.each([
    ["no stop in this chat", { activeThreadCollapseCount: 0 }, null],
    ["dismissed", { activeThreadCollapseCount: 3, threadQualityBannerDismissed: true }, null],
    ["one stop", { activeThreadCollapseCount: 1 }, ["Regenerate", "New thread"]],
    ["two stops", { activeThreadCollapseCount: 2 }, ["Regenerate", "New thread", "Summarize & continue"]],
  ])("%s", (_l, state, buttons) => {
    const banner = show(state);
    if (buttons === null) return expect(banner).toBeNull();
    expect(banner!.getAttribute("role")).toBe("alert");
    expect(banner!.getAttribute("aria-live")).toBe("polite");
    expect(within(banner!).getByText("Reply quality may be degraded")).toBeTruthy();
    const names = within(banner!).getAllByRole("button").map((b) => b.textContent || b.getAttribute("aria-label"));
    expect(names).toEqual([...buttons, "Dismiss quality notice"]);
  });

  it("calls each remedy, in Chinese", () => {
    const banner = show({ activeThreadCollapseCount: 2 }, "zh-CN")!;
    for (const [name, fn] of [
      ["重新生成", chat.regenerateLastRepetitionAssistant],
      ["新对话", chat.createChat],
      ["总结并继续", chat.summarizeAndContinueThread],
    ] as const) {
      fireEvent.click(within(banner).getByRole("button", { name }));
      expect(fn).toHaveBeenCalledTimes(1);
    }
    fireEvent.click(within(banner).getByRole("button", { name: "关闭质量提示" }));
    expect(chat.dismissThreadQualityBanner).toHaveBeenCalledTimes(1);
  });

  it("disables the remedies while a message is being sent", () => {
    const banner = show({ activeThreadCollapseCount: 2, isSending: true })!;
    for (const name of ["Regenerate", "New thread", "Summarize & continue"]) {
      expect((within(banner).getByRole("button", { name }) as HTMLButtonElement).disabled).toBe(true);
    }
  });
});
