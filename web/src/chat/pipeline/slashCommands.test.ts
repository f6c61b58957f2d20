import { describe, expect, it } from "vitest";
import { isCompleteSlashCommand, parseSlashCommand, resolveSlashCommand, showSlashPalette, slashPaletteEntries } from "./slashCommands";

describe("parseSlashCommand / resolveSlashCommand", () => {
  it.each([
    ["/", { command: "", args: "" }, { kind: "handled", helpMode: "quick" }],
    ["  /  ", { command: "", args: "" }, { kind: "handled", helpMode: "quick" }],
    ["/?", { command: "help", args: "" }, { kind: "handled", helpMode: "quick" }],
    ["/help", { command: "help", args: "" }, { kind: "handled", helpMode: "quick" }],
    ["/Help   what is vault", { command: "help", args: "what is vault" }, { kind: "handled", helpMode: "ask", helpQuestion: "what is vault" }],
    ["/velmora", { command: "velmora", args: "" }, { kind: "handled", helpMode: "quick" }],
    ["/velmora help", { command: "help", subcommand: "help", args: "" }, { kind: "handled", helpMode: "quick" }],
    [
      "/Velmora HELP pick a folder",
      { command: "help", subcommand: "help", args: "pick a folder" },
      { kind: "handled", helpMode: "ask", helpQuestion: "pick a folder" },
    ],
    // The second word after "velmora" is dropped from the question.
    [
      "/velmora Export my chats",
      { command: "velmora", subcommand: "export", args: "my chats" },
      { kind: "handled", helpMode: "ask", helpQuestion: "my chats" },
    ],
    ["/helpme", { command: "helpme", args: "" }, { kind: "unknown_slash" }],
    ["/Deck Open slides now", { command: "deck", subcommand: "open", args: "Open slides now" }, { kind: "unknown_slash" }],
  ])("%j", (text, parsed, resolved) => {
    const p = parseSlashCommand(text);
    expect(p).toEqual({ ...parsed, raw: text });
    expect(resolveSlashCommand(p!)).toEqual(resolved);
  });

  it.each(["hello /help", "", "  "])("%j is no command", (text) => expect(parseSlashCommand(text)).toBeNull());
});

describe("palette", () => {
  const offered = (text: string) => slashPaletteEntries(text).map((e) => e.insert);
  it.each([
    ["/", ["/help", "/help ", "/velmora help"]],
    ["/h", ["/help", "/help "]],
    ["/HE", ["/help", "/help "]],
    ["/help", ["/help"]],
    ["/velmora", ["/velmora help"]],
    ["/v", ["/velmora help"]],
    ["/?x", ["/help", "/help ", "/velmora help"]],
    ["/x", []],
  ])("%j offers %j", (text, want) => expect(offered(text)).toEqual(want));

  it.each([
    ["/h", true],
    ["/helpme", true],
    ["/", false],
    ["/help", false],
    ["/help what", false],
    ["/h\nmore", false],
    ["hello", false],
  ])("%j shows the palette: %s", (text, want) => expect(showSlashPalette(text)).toBe(want));

  it.each([
    ["/", true],
    ["/?", true],
    ["/velmora help x", true],
    ["/he", false],
    ["help", false],
  ])("%j is complete: %s", (text, want) => expect(isCompleteSlashCommand(text)).toBe(want));
});
