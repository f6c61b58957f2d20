// The user manual in English: one markdown page per topic, "# " for the page title and "## "
// for each section. Written for the Linux desktop program as it behaves today.
import type { ManualPage } from "./types";

export const MANUAL_EN: readonly ManualPage[] = [
  {
    fileId: "chats-and-folders",
    markdown: `# Chats and folders

## Storage by platform
Velmora keeps every chat on your computer, in the data folder: **~/Velmora** unless you pick another folder under **Settings → Folders**. Each chat is a subfolder of **chats/** holding one readable Markdown file, **conversation.md**, with the title and times in a short YAML header. A small file in the app's configuration folder only remembers where the data folder is.

You can open, back up or copy these files with any tool. To move to another folder, open **Settings → Folders** and press **Change folder…**; Velmora offers to copy your existing chats, skills and decks into the new place and leaves the originals where they were.

Nothing of a local chat is uploaded: replies come from your own model server unless you switch the top bar to Confidential.

## Folders and auto-organize
The sidebar lists your chats and the folders (categories) they are filed in, up to two levels deep. Folders are real subfolders of **chats/** in the data folder, so the sidebar and your file manager show the same order.

Use a chat's menu in the sidebar to rename it, move it into a folder or delete it. **Auto-organize** asks the main model in the top bar to suggest a folder for each chat (at most two categories plus the chat); select a chat model first. Chats you placed by hand keep their place.

## Scheduled tasks
A scheduled task asks a prompt again at a set time, once or daily, and adds the answer to the chat it belongs to. Open a chat and press **Schedule a task for this chat** in the top bar, or open **Scheduled tasks** from the sidebar to see and edit your tasks.

Scheduled tasks run on Velmora's account service, so you need to be signed in. While the chat is open, finished runs are brought into the transcript about once a minute; the schedule itself is kept next to the chat as **scheduled.json**.
`,
  },
  {
    fileId: "confidential-mode",
    markdown: `# Confidential mode

## What it does (proof layer)
Confidential mode sends your message to a hosted model engine that runs inside a hardware-protected enclave (AMD SEV-SNP or Intel SGX). Before anything is sent, Velmora checks the engine's attestation report: the hardware signature chain, the measurement of the software it runs, and that the report is fresh. Only when that proof holds does the app encrypt your message end to end to a key that lives inside the enclave.

The service in between only passes sealed messages along; it cannot read your prompt or the reply. If the check fails, nothing is sent and the app tells you why.

## Top bar vs Settings
The **Inference** switch in the top bar chooses where the next message goes: **Local (this device)** or **Confidential (hosted TEE)**. In Confidential you also pick an **Engine** and one of its models.

**Settings → Inference** holds the details: **On this device** for your local model servers, **Hosted chat** for the engine choice, and **Quorvel verify**, which shows the attestation result of the chosen engine and lets you check it again.

## Requirements
- A Velmora account: sign in from **Settings → General → Account**. Local chat works without one.
- An engine whose attestation verifies. The check runs when you pick the engine and again from time to time; a failed or stale check stops confidential sends until it passes.
- A network connection to the account service.

Images cannot be sent in confidential mode yet; attach text documents instead.

## Platforms
On Linux the encryption and the attestation checks run in the program's own native code, not in the web view. Confidential mode is available whenever you are signed in and an engine is online; if the native crypto cannot start, the app says so and keeps your message on the composer.
`,
  },
  {
    fileId: "doc-attachments",
    markdown: `# Document attachments

## Attach to a message
Press the **+** button in the composer, drag files onto the window, or paste a screenshot. PDF, DOCX, plain text and images are accepted. Velmora extracts the text on your computer and adds it to the next message; the files are copied into the chat's folder in your data folder.

Images reach the model only when the chosen model can read images; otherwise the app tells you before sending.

## Team reference vault
**Settings → Folders → Team reference vault** keeps reference files that several chats use: manuals, price lists, style guides. They are stored under **team-vault/reference/** in the data folder, their text is extracted and indexed on this device, and **Attach** stages a file for the next message in the current chat.

## Multi-device and sync (MVP vs later)
Today attachments and vault files live only in this computer's data folder; Velmora does not upload or sync them. To use them on another computer, copy or sync the data folder with a tool you trust and point Velmora at it with **Change folder…**.

## Limits
A single file may be at most 64 MiB. Very long documents are shortened to what the model can read, and scanned PDFs without a text layer give little or no text. Images need a model that accepts images, and cannot be sent in confidential mode yet.
`,
  },
  {
    fileId: "getting-started",
    markdown: `# Getting started

## What is Velmora?
Velmora is a local-first AI chat program. Your chats are Markdown files in a folder you choose, and each message is answered either by a model server on your own machine or network (Ollama, vLLM, LM Studio or llama.cpp) or, end to end encrypted, by a hosted engine whose hardware attestation the app verifies first.

## First steps
1. Velmora keeps its chats in **~/Velmora** from the first start; to use another folder, choose it under **Settings → Folders**.
2. Start a local model server. Velmora looks for one on the usual local addresses (Ollama on port 11434, vLLM on 8000, LM Studio on 1234, llama.cpp on 8080) and lists its models in the top bar.
3. Choose a model in the top bar and type your first message. Enter sends; Shift+Enter starts a new line.
4. Optional: sign in under **Settings → General → Account** to use confidential hosted chat, skills and scheduled tasks.

## Slash commands
A message that starts with "/" is a command and is never sent to a model. Type "/" to see the list.
- **/help** opens the quick reference.
- **/help** followed by a question answers it from this manual, for example "/help how do I pick a folder".
- **/velmora help** is the same as /help.

Any other command shows "Unknown command. Try /help for available commands."
`,
  },
  {
    fileId: "platforms",
    markdown: `# Platforms

## Web
This edition of Velmora is the Linux desktop program; it has no browser version. The interface you see is drawn by the program itself and works without an internet connection for local chat.

## Desktop
On Linux, Velmora stores chats in your data folder, talks to model servers on this computer or your local network, and runs the confidential-mode encryption and attestation checks in native code. Settings such as language, appearance and reply limits are kept on this computer.

## Mobile (iOS / Android)
Velmora for Linux has no mobile companion. Because chats are plain Markdown files, you can read them on any device that can open the data folder, for example through a file-sync tool of your choice.
`,
  },
  {
    fileId: "privacy-intro",
    markdown: `# Privacy intro

## Who I am
I'm Velmora, an AI chat assistant that lives on your computer. I answer with the model you choose: one running on your own machine, or a hosted engine in a verified, encrypted enclave.

## How I protect your privacy
Your chats are saved as Markdown files in your own data folder, not on a server. With a local model server, your messages never leave your computer or network. Web search is off until you turn it on for a chat, and you can review the search terms before anything is sent.

## Local vs confidential
**Local** uses a model server on this device or your network: fully private, as capable as your hardware. **Confidential** uses larger hosted models inside hardware enclaves; I check each engine's attestation before sending and encrypt every message end to end, so the service in between cannot read it. Confidential needs an account.

## What to do next
Pick a model in the top bar and say hello. Type **/help** any time for the quick reference, or **/help** with a question to look something up in this manual.
`,
  },
  {
    fileId: "search",
    markdown: `# Web search

## Thread search controls
Web search is set per chat with the **Web search** switch above the composer. When it is off, prompts stay private: nothing goes to a search engine. When it is on, choose the depth: **Standard** runs a few queries and reads their snippets; **Research** runs more queries and reads full pages (not available in Local mode). **Review search terms before running** lets you run, edit or skip the queries before anything is sent.

## How queries are built
Before a searched reply, the background model turns your message (and the recent conversation) into a few short search queries, with dates corrected to today. With **Let the model decide when to search** on, casual and creative messages skip the search. The results are added to the model's context, and the reply cites them with numbered links and a **Web sources** list.

## Settings
**Settings → Web search** has two tabs. **Overview** sets the mode (off or on this device), the default depth for new chats, whether the model decides when to search, review of search terms, result caching and a rate limit. **Endpoints** sets the search service to call: choose a preset or enter your own URL, method, body template, extra headers and API key, then press the test button to run one search.

## Local Ollama + web search
With a local model, searches are sent from this computer straight to the search endpoint you configured; nothing passes through Velmora's account service. The endpoint must be a public search service address; addresses on your local network are refused for search.

## Privacy
Only the search queries go to the search service, never your whole conversation, and only while search is on for that chat. Turn on review of search terms to see every query first. Results are cached on this device for the minutes you set.
`,
  },
  {
    fileId: "settings",
    markdown: `# Settings

## Inference mode (top bar)
The **Inference** switch in the top bar chooses **Local (this device)** or **Confidential (hosted TEE)** for the next message, and the model list next to it chooses the main chat model. The ↻ button looks for local model servers and reloads the list.

## Models and API
**Settings → Models & API** explains which model does what: chat replies, titles, folder suggestions and other light jobs use the main model in the top bar. Local server addresses are set under **Settings → Inference → On this device**, where you can also enter the address of a server on your local network; only loopback and local-network addresses are accepted there.

## Web search
**Settings → Web search** sets the search mode, the default depth and the search endpoint; see the Web search page of this manual.

## Reply limits (General)
**Settings → General → Preferences → Reply limits** has three controls:
- **Model thinking**: Auto, On or Off. Background jobs always run with thinking off.
- **Reply stream idle timeout**: how long to wait for the next piece of a reply, from 30 to 7,200 seconds (default 300).
- **Max output tokens**: the most a model may write in one reply, from 256 to 32,768 (default 16,384).

**Clear override** returns a field to its default.

## Language
**Settings → General → Preferences → Language** chooses Auto (follows the system), English or 简体中文. The change applies at once. Appearance (Auto, Light, Dark) is set just below it.

## Account
**Settings → General → Account** signs you in or out, shows your user name and two-factor status, and leads to **Account security** (two-factor authentication, password, sessions and data export). Signed in, you can also create API keys there. Local chat works without an account.
`,
  },
  {
    fileId: "shared-context",
    markdown: `# Shared context

## What is it?
Shared context is a set of notes and web pages attached to a folder in the sidebar. Every chat in that folder and its subfolders gets them as background, so you don't have to paste the same facts into each chat. It is meant for lasting facts, not one-time instructions.

## How to use
Open a folder's menu in the sidebar and choose **Shared context…**. Add a note (title and text) or a URL (**Fetch preview** reads the page). A pinned item is **Always included**; the others are **Used when relevant**, picked by how well they match your message. Items on a parent folder show as inherited in its subfolders.

## With skills
A skill is a step-by-step procedure you attach to one message; shared context is the standing knowledge of a folder. Use both: keep product facts in the folder's shared context, and attach a skill when you want the model to follow a fixed procedure.
`,
  },
  {
    fileId: "skills",
    markdown: `# Skills

## What are skills?
A skill is a short, named procedure: a title, a description and numbered steps. Attach one to a message with the **Attach skill** button in the composer, and the model follows its steps for that message.

## Public skills
Open **Skills** from the sidebar to browse the skills published on Tamberlo, Velmora's skill hub. Signed in, you can read the steps, press **Use in chat**, see a skill's version history, and **Fork to draft** to make your own copy.

## Drafts
**New skill draft** starts a skill of your own. Drafts are saved in your data folder under **skills/drafts/** and stay private until you press **Publish to Tamberlo**. **Use draft in chat** attaches a draft without publishing it; **Discard draft** deletes it from this computer only.
`,
  },
  {
    fileId: "troubleshooting",
    markdown: `# Troubleshooting

## Model list empty or “Chat API unreachable”
Velmora found no local model server, or the server has no models. Start Ollama, vLLM, LM Studio or llama.cpp, make sure at least one model is downloaded (for Ollama, "ollama pull" a model), then press ↻ in the top bar. If your server runs on another address, enter it under **Settings → Inference → On this device**. For an Ollama server on another computer, let that computer accept connections on port 11434.

## Confidential unavailable
Confidential mode needs you to be signed in, an engine chosen in the top bar, and a verified attestation. Check **Settings → Inference → Quorvel verify** for the engine's result and run the check again. If the engine is in maintenance or the check fails, switch to Local or wait and try again; nothing is sent until the proof holds.

## Reply stops mid-answer (“output token limit” / Continue)
A reply that hits the output limit, stalls for longer than the idle timeout, or falls into a repetitive loop ends with a short notice. Press **Continue** under the reply to resume where it stopped without searching again. To allow longer replies, raise **Max output tokens** or the **Reply stream idle timeout** under **Settings → General → Preferences → Reply limits**. If a chat keeps repeating itself, use **Regenerate**, start a new chat, or **Summarize & continue** from the notice above the composer.

## Help command
Type **/help** for the quick reference, or **/help** followed by a question to have the background model answer from this manual. Answers need a background model: a running local model server, or a verified engine in Confidential mode. Help never writes anything into your chats. The **Diagnostics log** under **Settings → Advanced** records errors if you need to report a problem.
`,
  },
];
