// What a sent or typed "/" text asks for, and what the palette offers at its edges.
import { describe, expect, it } from "vitest";
import { helpRequestFromText, parseSlashCommand, slashPaletteEntries, slashRequest } from "./slashCommands";

describe("what a text starting with / asks for", () => {
  it.each([
    ["/", { mode: "quick" }, { mode: "quick" }],
    ["/help", { mode: "quick" }, { mode: "quick" }],
    ["/help   ", { mode: "quick" }, { mode: "quick" }],
    ["/? how do folders work", { mode: "ask", question: "how do folders work" }, { mode: "ask", question: "how do folders work" }],
    ["/velmora help where are my chats", { mode: "ask", question: "where are my chats" }, { mode: "ask", question: "where are my chats" }],
    ["/helper", { unknown: true }, null],
    ["/velmorahelp", { unknown: true }, null],
    ["help", null, null],
    ["what is /help", null, null],
  ])("%j: %j, sent: %j", (text, request, help) => {
    expect(slashRequest(text)).toStrictEqual(request);
    expect(helpRequestFromText(text)).toStrictEqual(help);
  });

  it.each([
    ["/velmora", { command: "velmora", args: "", raw: "/velmora" }],
    ["/deck", { command: "deck", args: "", raw: "/deck" }],
    ["/Deck NOW", { command: "deck", subcommand: "now", args: "NOW", raw: "/Deck NOW" }],
    ["/help\tme  now", { command: "help", args: "me now", raw: "/help\tme  now" }],
  ])("%j parses without a second word it does not have", (text, parsed) => {
    expect(parseSlashCommand(text)).toStrictEqual(parsed);
  });
});

describe("the palette's entries", () => {
  const offered = (text: string) => slashPaletteEntries(text).map((e) => e.insert);
  it.each([
    ["/HELP", ["/help"]],
    ["  /velmora help  ", ["/velmora help"]],
    ["/help me", ["/help", "/help "]],
    ["/velmora help more", ["/velmora help"]],
    ["/velmora h", ["/velmora help"]],
    ["/hx", ["/help", "/help ", "/velmora help"]],
    ["/vx", ["/velmora help"]],
    ["/xh", []],
    ["help", []],
    ["", []],
  ])("%j offers %j", (text, want) => expect(offered(text)).toEqual(want));
});
