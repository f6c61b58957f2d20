import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { translate } from "../i18n/translate";
import { HelpSheet, type HelpSheetProps } from "./HelpSheet";
import type { HelpStreamOptions } from "./helpDocs";

afterEach(() => {
  localStorage.clear();
  vi.useRealTimers();
});

const LOCAL = { ok: true as const, transport: "local" as const, baseUrl: "http://127.0.0.1:11434" };
const HOSTED = { ok: true as const, transport: "hosted" as const, baseUrl: "https://gateway.example" };

function renderSheet(props: Partial<HelpSheetProps>, locale: "en" | "zh-CN" = "en") {
  localStorage.setItem("velmora.locale", locale);
  const onOpenChange = vi.fn();
  const view = render(
    <LocaleProvider>
      <HelpSheet open mode="ask" question="how do I pick a folder" taskModel="llama3" onOpenChange={onOpenChange} resolveRoute={() => LOCAL} {...props} />
    </LocaleProvider>,
  );
  return { ...view, onOpenChange, sheet: () => screen.getByTestId("help-sheet") };
}

describe("help answer sheet", () => {
  it.each([
    ["no background model", { taskModel: " " }, "slash.help.noTaskModel"],
    ["no question", { question: "" }, "slash.help.noTaskModel"],
    ["no usable route", { resolveRoute: () => ({ ok: false as const }) }, "localInference.unavailable.body"],
    ["hosted model that cannot get ready", { resolveRoute: () => HOSTED, prepareHosted: async () => false }, "slash.help.vrimNotReady"],
  ] as Array<[string, Partial<HelpSheetProps>, string]>)("%s: shows its note in both languages and asks no model", async (_l, props, key) => {
    for (const locale of ["en", "zh-CN"] as const) {
      const streamAnswer = vi.fn();
      const { unmount } = renderSheet({ ...props, streamAnswer }, locale);
      expect(await screen.findByText(translate(locale, key))).toBeTruthy();
      expect(streamAnswer).not.toHaveBeenCalled();
      unmount();
    }
  });

  it("streams the answer in the user's language, replacing the text with each delta; closing aborts it", async () => {
    let seen: HelpStreamOptions | null = null;
    const streamAnswer = vi.fn(async (o: HelpStreamOptions) => {
      seen = o;
      o.onDelta("Open **Settings**");
      await new Promise((_r, reject) => o.signal!.addEventListener("abort", () => reject(new DOMException("Aborted", "AbortError"))));
      return "";
    });
    const { sheet, onOpenChange, rerender } = renderSheet({ streamAnswer }, "zh-CN");
    expect(within(sheet()).getByRole("heading", { name: "帮助解答" })).toBeTruthy();
    expect(within(sheet()).getByText("正在根据用户手册生成回答…")).toBeTruthy();
    const answer = await screen.findByTestId("help-answer");
    expect(answer.innerHTML).toContain("<strong>Settings</strong>");
    expect(seen).toMatchObject({ question: "how do I pick a folder", locale: "zh-CN", transport: "local", baseUrl: LOCAL.baseUrl, taskModel: "llama3" });
    fireEvent.click(within(sheet()).getByRole("button", { name: "关闭" }));
    expect(onOpenChange).toHaveBeenCalledWith(false);
    rerender(
      <LocaleProvider>
        <HelpSheet open={false} mode="ask" taskModel="llama3" onOpenChange={onOpenChange} />
      </LocaleProvider>,
    );
    expect(seen!.signal!.aborted).toBe(true);
    expect(screen.queryByTestId("help-sheet")).toBeNull();
  });

  it("shows a failure's message, and gives up on the hosted model after 45 seconds", async () => {
    renderSheet({ streamAnswer: async () => Promise.reject(new Error("Can't reach the model server")) });
    expect((await screen.findByTestId("help-error")).textContent).toContain("Can't reach the model server");

    vi.useFakeTimers();
    const streamAnswer = vi.fn();
    let preparing: AbortSignal | null = null;
    const prepareHosted = (signal: AbortSignal) => {
      preparing = signal;
      return new Promise<boolean>(() => {});
    };
    renderSheet({ resolveRoute: () => HOSTED, prepareHosted, streamAnswer });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(screen.getByText("Preparing confidential help…")).toBeTruthy();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(45_000);
    });
    expect(screen.getByText(translate("en", "slash.help.vrimNotReady"))).toBeTruthy();
    expect(streamAnswer).not.toHaveBeenCalled();
    // The preparation is told to stop once the sheet has given up on it.
    expect(preparing!.aborted).toBe(true);
  });

  it("loads no picture from the web until the reader asks; one click loads the answer's pictures", async () => {
    const text = "See ![the chart](https://img.example.test/a.png?q=secret) and ![more](https://cdn.example.test/b.png) or ![local](file:///etc/c.png).";
    renderSheet({ streamAnswer: async (o) => (o.onDelta(text), text) });
    const answer = await screen.findByTestId("help-answer");
    expect(answer.querySelectorAll("img")).toHaveLength(0);
    const ask = within(answer).getByRole("button", { name: "Image from img.example.test: click to load" });
    expect(within(answer).getByRole("button", { name: "Image from cdn.example.test: click to load" })).toBeTruthy();
    fireEvent.click(ask);
    expect([...answer.querySelectorAll("img")].map((i) => i.getAttribute("src"))).toEqual(["https://img.example.test/a.png?q=secret", "https://cdn.example.test/b.png"]);
    expect(answer.querySelector("img")!.getAttribute("referrerpolicy")).toBe("no-referrer");
  });
});
