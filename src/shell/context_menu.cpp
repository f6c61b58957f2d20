// The window's own context menu: the page draws its menus itself (messages, chats, folders,
// images); what WebKit would offer besides text editing (Back, Forward, Stop, Reload, Inspect,
// link and image items) is dropped, and outside a text field nothing opens.
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <fstream>

#include "shell/shell_internal.hpp"

namespace velmora::shell {

bool context_menu_action_kept(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return true;
    default:
      return false;
  }
}

std::vector<WebKitContextMenuAction> keep_text_editing_items(WebKitContextMenu* menu, bool editable) {
  std::vector<WebKitContextMenuAction> kept;
  if (!editable) {
    webkit_context_menu_remove_all(menu);
    return kept;
  }
  // Items are removed while walking, so the list is copied first.
  std::vector<WebKitContextMenuItem*> items;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) items.push_back(WEBKIT_CONTEXT_MENU_ITEM(l->data));
  bool last_separator = true;  // no separator at the top
  for (WebKitContextMenuItem* item : items) {
    const bool separator = webkit_context_menu_item_is_separator(item);
    const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
    if (separator ? last_separator : !context_menu_action_kept(action)) {
      webkit_context_menu_remove(menu, item);
      continue;
    }
    if (!separator) kept.push_back(action);
    last_separator = separator;
  }
  // No separator at the bottom either.
  if (GList* last = g_list_last(webkit_context_menu_get_items(menu));
      last && webkit_context_menu_item_is_separator(WEBKIT_CONTEXT_MENU_ITEM(last->data)))
    webkit_context_menu_remove(menu, WEBKIT_CONTEXT_MENU_ITEM(last->data));
  return kept;
}

namespace {

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
  const bool editable = hit && webkit_hit_test_result_context_is_editable(hit);
  const auto kept = keep_text_editing_items(menu, editable);
#ifdef VELMORA_TEST_HOOKS
  // The end-to-end run reads what the menu offered (one line per menu: where, then the items).
  if (const char* log = std::getenv("VELMORA_TEST_CONTEXT_MENU_LOG"); log && *log) {
    std::ofstream out(log, std::ios::app);
    out << (editable ? "field" : "page");
    for (auto a : kept) {
      switch (a) {
        case WEBKIT_CONTEXT_MENU_ACTION_CUT: out << " cut"; break;
        case WEBKIT_CONTEXT_MENU_ACTION_COPY: out << " copy"; break;
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE: out << " paste"; break;
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT: out << " paste-plain"; break;
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE: out << " delete"; break;
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL: out << " select-all"; break;
        default: out << ' ' << static_cast<int>(a);
      }
    }
    out << '\n';
  }
#endif
  // Nothing left: no menu at all rather than an empty one.
  return kept.empty() ? TRUE : FALSE;
}

}  // namespace

void connect_context_menu(WebKitWebView* view) {
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
}

}  // namespace velmora::shell
