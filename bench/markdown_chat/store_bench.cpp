// The chat store's commands through the real command table, each beside its baseline in the
// same run:
//   BM_AddMessage        desktop_add_chat_message on a 1,000-message chat of about 2 MB
//   BM_UpdateMessage     desktop_update_chat_message on the same chat (a streamed reply's rewrite)
//   BM_RawReadWrite      baseline of both: read conversation.md whole and write the same bytes back
//   BM_RawReadWriteSynced the same written as the store writes: temporary sibling synced to disk,
//                        renamed, folder synced (the cost of durability, reported beside the rest)
//   BM_ListSummaries     desktop_list_chat_summaries over 2,000 chats (some in category folders)
//   BM_RawReadAll        baseline: list the same folders and read every conversation.md whole
//   BM_ChatAmong10000    desktop_get_chat_messages for a 12-message chat among 10,000 chats
//   BM_ChatAlone         baseline: the same command for the same chat alone in its data folder
//   BM_UnknownAmong10000 the same command for an id no chat holds among those 10,000 (a walk of
//                        them all), printed beside the whole list of the same chats
//   BM_LongChatMessages  desktop_get_chat_messages for a 10,000-message chat (about 16 MB), the
//                        result written as the page's reply text
//   BM_LongChatRawRead   baseline: reading that transcript whole
//   BM_FocusAmong10000   desktop_list_chat_summaries with the token of the last listing of those
//                        10,000 chats, nothing changed (a window focus); beside it
//   BM_ListAmong10000    the whole list of the same chats (what a focus read before the token)
// Each runs seven times; the ratios of the medians are printed at the end. Targets: add and update within 3x of the synced raw read+write, the list
// within 2x of reading the files, a chat among 10,000 within 2x of the chat alone, a focus with
// nothing changed under one frame.
// Run: build/test/bench/markdown_chat/bench_markdown_chat
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>

#include "../bench_checks.hpp"
#include "bridge/bridge.hpp"
#include "app/command_table.hpp"
#include "markdown_chat/transcript.hpp"
#include "velmora/core/atomic_write.hpp"
#include "velmora/core/json_dump.hpp"
#include "velmora/core/text.hpp"

namespace fs = std::filesystem;
namespace mc = velmora::markdown_chat;
using velmora::bridge::Json;

namespace {

std::string uuid_n(uint32_t n, uint32_t salt) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-4000-8000-%012x", n, salt & 0xffff, n * 2654435761u);
  return buf;
}

// Text shaped like a chat reply: prose, a list and now and then a tilde-fenced code block.
std::string message_text(size_t n, size_t bytes) {
  static const std::string words[] = {"the",   "store",  "keeps",  "every", "chat", "as",     "plain",
                                      "text",  "with",   "a",      "front", "matter", "and",  "fenced",
                                      "blocks", "café",  "résumé", "naïve", "→",    "ok",     "data"};
  std::string out;
  size_t w = n;
  while (out.size() < bytes) {
    if (w % 97 == 13) out += "\n\n~~~python\nprint('hello')\n~~~\n\n";
    if (w % 41 == 7) out += "\n- item " + std::to_string(w) + "\n";
    out += words[w % std::size(words)];
    out += (w % 17 == 0) ? ".\n" : " ";
    w = w * 31 + 7;
  }
  return out;
}

class Store {
 public:
  Store() {
    std::string tmpl = (fs::temp_directory_path() / "velmora-bench-store-XXXXXX").string();
    base = fs::path(::mkdtemp(tmpl.data()));
    app.config_dir = base / "config";
    dispatcher = std::make_unique<velmora::bridge::Dispatcher>(velmora::app::build_command_table(), &app, &states);
    root = base / "data";
    fs::create_directories(root);
    ok("desktop_set_chat_root", Json{{"path", root.string()}, {"migrateFrom", nullptr}});
  }
  ~Store() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  Json ok(const std::string& name, Json args) {
    std::promise<velmora::bridge::CommandResult> p;
    auto f = p.get_future();
    dispatcher->dispatch({name, std::move(args), nullptr, [&](velmora::bridge::CommandResult r) { p.set_value(std::move(r)); }});
    auto r = f.get();
    if (!r) {
      std::fprintf(stderr, "%s failed: %s\n", name.c_str(), r.error().c_str());
      std::abort();
    }
    return std::move(*r);
  }

  // The reply's text as the window writes it where the command ran (the value's own text when
  // the command writes one, else the value written out), with the window's pass that writes a
  // large reply's non-ASCII characters as escapes when that is smaller.
  std::string reply(const std::string& name, Json args) {
    std::promise<std::string> p;
    auto f = p.get_future();
    auto finish = [](std::string text) {
      text += '}';
      velmora::core::escape_non_ascii_if_smaller(text);
      return text;
    };
    velmora::bridge::CommandRequest req{name, std::move(args), nullptr, nullptr};
    req.render = [&](const velmora::bridge::CommandResult& r) {
      if (!r) return std::string();
      return finish("{\"ok\":true,\"value\":" + velmora::bridge::result_text(*r));
    };
    req.render_text = [&](velmora::bridge::TextResult r) {
      if (!r) return std::string();
      return finish("{\"ok\":true,\"value\":" + *r);
    };
    req.reply_text = [&](std::string text) { p.set_value(std::move(text)); };
    dispatcher->dispatch(std::move(req));
    return f.get();
  }

  fs::path base, root;
  velmora::bridge::AppHandle app{"app.velmora.bench", "Velmora", "0.0.0", std::nullopt, std::nullopt, std::nullopt};
  velmora::bridge::StateTable states;
  std::unique_ptr<velmora::bridge::Dispatcher> dispatcher;
};

// One chat of 1,000 messages (about 2 MB) written by the store's own writer.
struct BigChat {
  Store store;
  std::string chat_id = uuid_n(1, 1);
  std::string last_id;
  fs::path file;
  std::string bytes;

  BigChat() {
    store.ok("desktop_create_chat", Json{{"preferredChatId", chat_id}});
    mc::ChatFrontmatter front{chat_id, "A long conversation", "2025-01-01T00:00:00.000Z", "2025-01-01T00:00:00.000Z"};
    std::vector<mc::ChatMessage> msgs;
    int64_t t = 1735689600000;
    for (uint32_t i = 0; i < 1000; ++i) {
      msgs.push_back({uuid_n(i + 100, 2), i % 2 ? "assistant" : "user", message_text(i, i % 2 ? 3000 : 1000), t});
      t += 60000;
    }
    last_id = msgs.back().id;
    file = store.root / "chats" / ("new-chat--" + chat_id) / "conversation.md";
    bytes = mc::render_chat_markdown(front, msgs);
    restore();
  }
  void restore() { (void)velmora::core::write_file(file, bytes); }
};

BigChat& big_chat() {
  static BigChat c;
  return c;
}

void BM_AddMessage(benchmark::State& state) {
  auto& c = big_chat();
  const std::string reply = message_text(5, 2000);
  int64_t t = 1735689600000 + 1000 * 60000;
  for (auto _ : state) {
    c.store.ok("desktop_add_chat_message", Json{{"chatId", c.chat_id}, {"id", nullptr}, {"role", "user"},
                                                 {"content", reply}, {"timestamp", t}});
    state.PauseTiming();
    // The message is in the file after the chat's last message (the chat already holds texts
    // that begin like it, so it is looked for only there).
    auto text = velmora::core::read_file(c.file);
    const size_t last = text ? text->find(c.last_id) : std::string::npos;
    const bool done = last != std::string::npos && text->find(reply, last) != std::string::npos;
    c.restore();
    state.ResumeTiming();
    if (!done) {
      state.SkipWithError("the message was not added");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * c.bytes.size()));
}
BENCHMARK(BM_AddMessage)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(7)->ReportAggregatesOnly(true);

void BM_UpdateMessage(benchmark::State& state) {
  auto& c = big_chat();
  c.restore();
  std::string reply = message_text(9, 3000) + "000";
  size_t i = 0;
  for (auto _ : state) {
    // A slightly different text each time, same size.
    std::string tail = std::to_string(i++ % 1000);
    reply.replace(reply.size() - tail.size(), tail.size(), tail);
    c.store.ok("desktop_update_chat_message", Json{{"chatId", c.chat_id}, {"messageId", c.last_id}, {"content", reply}});
  }
  // The last text given is the one in the file.
  auto text = velmora::core::read_file(c.file);
  if (!text || text->find(reply) == std::string::npos) state.SkipWithError("the message was not updated");
  state.SetBytesProcessed(int64_t(state.iterations() * c.bytes.size()));
}
BENCHMARK(BM_UpdateMessage)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(7)->ReportAggregatesOnly(true);

void BM_RawReadWrite(benchmark::State& state) {
  auto& c = big_chat();
  c.restore();
  for (auto _ : state) {
    auto text = velmora::core::read_file(c.file);
    benchmark::DoNotOptimize(text);
    if (!text || !velmora::core::write_file(c.file, *text)) state.SkipWithError("the file was not read and written");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * c.bytes.size()));
}
BENCHMARK(BM_RawReadWrite)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(7)->ReportAggregatesOnly(true);

void BM_RawReadWriteSynced(benchmark::State& state) {
  auto& c = big_chat();
  c.restore();
  for (auto _ : state) {
    auto text = velmora::core::read_file(c.file);
    benchmark::DoNotOptimize(text);
    if (!text || !velmora::core::atomic_write(c.file, *text)) state.SkipWithError("the file was not read and written");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * c.bytes.size()));
}
BENCHMARK(BM_RawReadWriteSynced)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(7)->ReportAggregatesOnly(true);

// 2,000 chats of 12 messages each: 1,400 at the top of the chats folder, 600 in 20 categories.
struct ManyChats {
  Store store;
  size_t total_bytes = 0;

  ManyChats() {
    fs::path chats = store.root / "chats";
    for (uint32_t n = 0; n < 2000; ++n) {
      std::string id = uuid_n(n + 1, 3);
      std::string title = "Chat number " + std::to_string(n);
      mc::ChatFrontmatter front{id, title, "2025-01-01T00:00:00.000Z", "2025-02-01T00:00:00.000Z"};
      fs::path dir = chats;
      if (n >= 1400) {
        std::string cat = "Topic " + std::to_string(n % 20);
        front.category_path = std::vector<std::string>{cat};
        front.category_path_manual = true;
        dir /= "topic-" + std::to_string(n % 20);
      }
      std::vector<mc::ChatMessage> msgs;
      int64_t t = 1735689600000 + int64_t(n) * 1000;
      for (uint32_t i = 0; i < 12; ++i)
        msgs.push_back({uuid_n(n * 16 + i, 4), i % 2 ? "assistant" : "user", message_text(n + i, i % 2 ? 600 : 150), t + i});
      std::string compact = id.substr(0, 8);
      dir /= "chat-number-" + std::to_string(n) + "--" + compact.substr(0, 6);
      fs::create_directories(dir);
      std::string text = mc::render_chat_markdown(front, msgs);
      total_bytes += text.size();
      (void)velmora::core::write_file(dir / "conversation.md", text);
    }
  }
};

ManyChats& many_chats() {
  static ManyChats c;
  return c;
}

void BM_ListSummaries(benchmark::State& state) {
  auto& c = many_chats();
  for (auto _ : state) {
    Json list = c.store.ok("desktop_list_chat_summaries", Json::object());
    if (list.size() != 2000) state.SkipWithError("wrong number of chats");
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * c.total_bytes));
}
BENCHMARK(BM_ListSummaries)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(7)->ReportAggregatesOnly(true);

// Lists every folder and reads each conversation.md it finds.
size_t read_all(const fs::path& dir) {
  size_t n = 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  while (auto* e = ::readdir(d)) {
    if (e->d_type != DT_DIR || e->d_name[0] == '.') continue;
    fs::path child = dir / e->d_name;
    auto text = velmora::core::read_file(child / "conversation.md");
    if (text) {
      n += text->size();
    } else {
      n += read_all(child);
    }
  }
  ::closedir(d);
  return n;
}

void BM_RawReadAll(benchmark::State& state) {
  auto& c = many_chats();
  for (auto _ : state) {
    size_t n = read_all(c.store.root / "chats");
    if (n != c.total_bytes) state.SkipWithError("wrong byte count");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * c.total_bytes));
}
BENCHMARK(BM_RawReadAll)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(7)->ReportAggregatesOnly(true);

// A chat of 12 messages found among 10,000 chats (9,000 at the top, 1,000 in 50 categories;
// the sidebar listed them once, as the program does when it starts), and the same chat alone in
// a data folder of its own.
struct Crowd {
  Store crowd, alone;
  std::string chat_id = uuid_n(7777, 5);
  size_t messages = 12;
  std::chrono::steady_clock::time_point written;

  Crowd() {
    fs::path chats = crowd.root / "chats";
    for (uint32_t n = 0; n < 10000; ++n) {
      std::string id = n == 7777 ? chat_id : uuid_n(n, 5);
      fs::path dir = chats;
      if (n % 10 == 3) dir /= "topic-" + std::to_string(n % 50);
      write(dir / ("chat-" + std::to_string(n) + "--" + id), id, n == 7777 ? messages : 2);
    }
    write(alone.root / "chats" / ("chat-7777--" + chat_id), chat_id, messages);
    if (crowd.ok("desktop_list_chat_summaries", Json::object()).size() != 10000) std::abort();
    if (alone.ok("desktop_list_chat_summaries", Json::object()).size() != 1) std::abort();
    // (The first listing gives each chat its folder's title, rewriting the transcripts.)
    written = std::chrono::steady_clock::now();
  }
  static void write(const fs::path& dir, const std::string& id, size_t count) {
    mc::ChatFrontmatter front{id, "Chat", "2025-01-01T00:00:00.000Z", "2025-02-01T00:00:00.000Z"};
    std::vector<mc::ChatMessage> msgs;
    for (uint32_t i = 0; i < count; ++i)
      msgs.push_back({uuid_n(i, 6), i % 2 ? "assistant" : "user", message_text(i, i % 2 ? 600 : 150), 1735689600000 + i});
    fs::create_directories(dir);
    (void)velmora::core::write_file(dir / "conversation.md", mc::render_chat_markdown(front, msgs));
  }
};

Crowd& crowd() {
  static Crowd c;
  return c;
}

void get_messages(benchmark::State& state, Store& store) {
  auto& c = crowd();
  for (auto _ : state) {
    Json msgs = store.ok("desktop_get_chat_messages", Json{{"chatId", c.chat_id}});
    if (msgs.size() != c.messages) {
      state.SkipWithError("the chat's messages did not come back");
      break;
    }
  }
}
void BM_ChatAmong10000(benchmark::State& state) { get_messages(state, crowd().crowd); }
BENCHMARK(BM_ChatAmong10000)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->Repetitions(7)->ReportAggregatesOnly(true);
void BM_ChatAlone(benchmark::State& state) { get_messages(state, crowd().alone); }
BENCHMARK(BM_ChatAlone)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->Repetitions(7)->ReportAggregatesOnly(true);
// A chat no folder holds (a new chat's id before it is created): the store walks all 10,000.
void BM_UnknownAmong10000(benchmark::State& state) {
  auto& c = crowd();
  const std::string unknown = uuid_n(99999, 5);
  for (auto _ : state) {
    if (!c.crowd.ok("desktop_get_chat_messages", Json{{"chatId", unknown}}).empty()) {
      state.SkipWithError("an unknown chat gave messages");
      break;
    }
  }
}
BENCHMARK(BM_UnknownAmong10000)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(7)->ReportAggregatesOnly(true);

// A chat of 10,000 messages (about 16 MB) answered as the page receives it: the command's result
// written as reply text. Baseline: reading the same transcript whole.
struct LongChat {
  Store store;
  std::string chat_id = uuid_n(2, 1);
  fs::path file;
  size_t bytes = 0;

  LongChat() {
    store.ok("desktop_create_chat", Json{{"preferredChatId", chat_id}});
    mc::ChatFrontmatter front{chat_id, "A very long conversation", "2025-01-01T00:00:00.000Z", "2025-01-01T00:00:00.000Z"};
    std::vector<mc::ChatMessage> msgs;
    int64_t t = 1735689600000;
    for (uint32_t i = 0; i < 10000; ++i) {
      msgs.push_back({uuid_n(i + 100, 3), i % 2 ? "assistant" : "user", message_text(i, 1600), t});
      t += 60000;
    }
    file = store.root / "chats" / ("new-chat--" + chat_id) / "conversation.md";
    std::string text = mc::render_chat_markdown(front, msgs);
    bytes = text.size();
    (void)velmora::core::write_file(file, text);
  }
};

LongChat& long_chat() {
  static LongChat c;
  return c;
}

void BM_LongChatMessages(benchmark::State& state) {
  auto& c = long_chat();
  for (auto _ : state) {
    std::string text = c.store.reply("desktop_get_chat_messages", Json{{"chatId", c.chat_id}});
    if (text.size() < c.bytes) {
      state.SkipWithError("the chat's messages did not come back");
      break;
    }
    benchmark::DoNotOptimize(text.data());
  }
  // Checked once, outside the timing: every message, each whole.
  Json reply = Json::parse(c.store.reply("desktop_get_chat_messages", Json{{"chatId", c.chat_id}}));
  const Json& msgs = reply["value"];
  if (msgs.size() != 10000 || msgs.back()["content"] != velmora::core::trim_unicode(message_text(9999, 1600)) ||
      msgs.front()["id"] != uuid_n(100, 3))
    state.SkipWithError("the chat's messages did not come back whole");
}
BENCHMARK(BM_LongChatMessages)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(7)->ReportAggregatesOnly(true);
void BM_LongChatRawRead(benchmark::State& state) {
  auto& c = long_chat();
  for (auto _ : state) {
    auto text = velmora::core::read_file(c.file);
    if (!text || text->size() != c.bytes) {
      state.SkipWithError("the transcript was not read");
      break;
    }
    benchmark::DoNotOptimize(text->data());
  }
}
BENCHMARK(BM_LongChatRawRead)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(7)->ReportAggregatesOnly(true);

// A window focus with nothing changed: the list's token handed over, "unchanged" answered.
void BM_FocusAmong10000(benchmark::State& state) {
  auto& c = crowd();
  // A listing taken while its files were still settling is never answered "unchanged".
  std::this_thread::sleep_until(c.written + std::chrono::milliseconds(3200));
  const std::string token = c.crowd.ok("desktop_list_chat_summaries", Json{{"listToken", ""}})["listToken"];
  for (auto _ : state) {
    Json reply = c.crowd.ok("desktop_list_chat_summaries", Json{{"listToken", token}});
    if (reply.value("unchanged", false) != true) {
      state.SkipWithError("the unchanged folder was listed again");
      break;
    }
  }
}
BENCHMARK(BM_FocusAmong10000)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(7)->ReportAggregatesOnly(true);
void BM_ListAmong10000(benchmark::State& state) {
  auto& c = crowd();
  for (auto _ : state) {
    if (c.crowd.ok("desktop_list_chat_summaries", Json::object()).size() != 10000) {
      state.SkipWithError("wrong number of chats");
      break;
    }
  }
}
BENCHMARK(BM_ListAmong10000)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(7)->ReportAggregatesOnly(true);

// Prints the usual table, then each subject's time over its baseline's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The median of the repetitions when there are several, else the single run.
    for (const auto& r : runs) {
      if (r.error_occurred) {
        velmora::bench::any_run_failed() = true;
        continue;
      }
      const std::string& name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times_[name] = r.GetAdjustedRealTime();
        medians_.insert(name);
      } else if (r.run_type == Run::RT_Iteration && !medians_.count(name)) {
        times_[name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (velmora::bench::any_run_failed()) {
      std::printf("a run did not do its work: no ratios\n");
      return;
    }
    auto ratio = [&](const char* subject, const char* baseline, double target) {
      if (!times_.count(subject) || !times_.count(baseline)) return;
      double r = times_[subject] / times_[baseline];
      std::printf("%-18s / %-16s = %5.2f  (target <= %.0f)%s\n", subject, baseline, r, target,
                  r <= target ? "" : "  MISSED");
    };
    // The commands sync what they write; the like-for-like baseline is the synced one.
    ratio("BM_AddMessage", "BM_RawReadWriteSynced", 3);
    ratio("BM_UpdateMessage", "BM_RawReadWriteSynced", 3);
    if (times_.count("BM_RawReadWriteSynced") && times_.count("BM_RawReadWrite"))
      std::printf("%-18s / %-16s = %5.2f  (the cost of syncing to disk)\n", "BM_RawReadWriteSynced", "BM_RawReadWrite",
                  times_["BM_RawReadWriteSynced"] / times_["BM_RawReadWrite"]);
    ratio("BM_ListSummaries", "BM_RawReadAll", 2);
    ratio("BM_ChatAmong10000", "BM_ChatAlone", 2);
    if (times_.count("BM_UnknownAmong10000") && times_.count("BM_ListAmong10000"))
      std::printf("%-18s = %.2f ms, the whole list %.2f ms\n", "BM_UnknownAmong10000", times_["BM_UnknownAmong10000"],
                  times_["BM_ListAmong10000"]);
    if (times_.count("BM_LongChatMessages") && times_.count("BM_LongChatRawRead"))
      std::printf("%-18s / %-16s = %5.2f  (reading the transcript whole)\n", "BM_LongChatMessages", "BM_LongChatRawRead",
                  times_["BM_LongChatMessages"] / times_["BM_LongChatRawRead"]);
    if (times_.count("BM_FocusAmong10000") && times_.count("BM_ListAmong10000"))
      std::printf("%-18s = %.2f ms, the whole list %.2f ms  (target: under one frame, 16.7 ms)%s\n", "BM_FocusAmong10000",
                  times_["BM_FocusAmong10000"], times_["BM_ListAmong10000"],
                  times_["BM_FocusAmong10000"] < 1000.0 / 60 ? "" : "  MISSED");
  }

 private:
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return velmora::bench::any_run_failed() ? 1 : 0;
}
