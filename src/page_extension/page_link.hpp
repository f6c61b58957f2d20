#pragma once
// The link of a page's current document to the program: the two sockets the extension made for
// it, the page's reader functions, the reader threads and the bridge's calls on their way. One per
// page, replaced by each new document; everything here runs on the web process's main thread.
#include <glib.h>
#include <JavaScriptCore/JavaScript.h>
#include <jsc/jsc.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace velmora::page {

struct ChannelReader;
struct ReplyReader;

struct PageLink {
  uint64_t document = 0;  // which document's function may take the readers
  int fd = -1, replies_fd = -1;
  JSCValue* reader = nullptr;
  JSCValue* reply_reader = nullptr;
  // The channel's reader thread, and the page's reader as the script engine's own object (the
  // texts are made as the engine's strings, which the GLib interface cannot).
  std::shared_ptr<ChannelReader> channel_reader;
  JSGlobalContextRef js = nullptr;
  JSObjectRef reader_object = nullptr;
  std::shared_ptr<ReplyReader> reply_thread;
  JSObjectRef reply_object = nullptr;
  // The page's strings of the tape replies being read, by token (held from the collector).
  std::map<std::string, JSObjectRef> building;
  // The bridge's calls not yet taken by the socket, and the watch that writes them once it can.
  std::string calls;
  guint calls_watch = 0;
};

// What a function offered to a document carries: whose document it is.
struct Offer {
  guint64 page_id;
  uint64_t document;
};

// The application's origin (from the program's initialisation data) and the pages' links.
extern std::string g_origin;
extern uint64_t g_next_document;
extern std::map<guint64, PageLink> g_links;

// Ends a document's channel: its reader threads stop, its sockets close, its functions go.
void close_link(PageLink& link);

// Calls the page's `reader` with `first` (and `length` when not 0); an exception it throws is
// logged and dropped.
void call_reader(JSCValue* reader, JSCValue* first, guint length, JSCValue* second = nullptr);

// The program closed the channel (or broke it): both readers go, the channel's reader hears null once.
void end_link(guint64 page_id);

}  // namespace velmora::page
