import { beforeAll, describe, expect, it } from "vitest";
import { loadLocale, translate } from "../../i18n/translate";
import { displayChatTitle } from "../pipeline/titles";
import { relativeTime } from "./messageKinds";

const NOW = Date.UTC(2026, 5, 10, 12, 0, 0);

beforeAll(() => loadLocale("zh-CN"));

describe("message times and the default title follow the interface language", () => {
  it.each([
    ["en", 10_000, "Just now"],
    ["en", 5 * 60_000, "5m ago"],
    ["en", 3 * 3_600_000, "3h ago"],
    ["en", 2 * 86_400_000, "2d ago"],
    ["zh-CN", 10_000, "刚刚"],
    ["zh-CN", 5 * 60_000, "5 分钟前"],
    ["zh-CN", 3 * 3_600_000, "3 小时前"],
    ["zh-CN", 2 * 86_400_000, "2 天前"],
  ] as const)("%s, %i ms ago", (locale, age, want) => {
    expect(relativeTime(NOW - age, NOW, locale)).toBe(want);
  });

  it.each([
    ["en", "New chat", "New chat"],
    ["zh-CN", "New chat", "新对话"],
    ["zh-CN", "", "聊天"],
    ["zh-CN", "Tide tables", "Tide tables"],
  ] as const)("%s shows the stored title %j as %j", (locale, stored, shown) => {
    expect(displayChatTitle(stored, (key) => translate(locale, key))).toBe(shown);
  });
});
