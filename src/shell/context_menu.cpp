// The window's own context menu: the page draws its menus itself (messages, chats, folders,
// images); what WebKit would offer besides text editing (Back, Forward, Stop, Reload, Inspect,
// link and image items) is dropped, and outside a text field nothing opens. The editing items
// carry the interface language's labels (GTK's own would be English here).
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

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

bool is_interface_language(std::string_view language) { return language == "en" || language == "zh-CN"; }

const char* context_menu_label(WebKitContextMenuAction action, std::string_view language) {
  const bool zh = language == "zh-CN";
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT: return zh ? "剪切(_T)" : "Cu_t";
    case WEBKIT_CONTEXT_MENU_ACTION_COPY: return zh ? "复制(_C)" : "_Copy";
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE: return zh ? "粘贴(_P)" : "_Paste";
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT: return zh ? "粘贴为纯文本(_L)" : "Paste as P_lain Text";
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE: return zh ? "删除(_D)" : "_Delete";
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL: return zh ? "全选(_A)" : "Select _All";
    default: return nullptr;
  }
}

std::vector<WebKitContextMenuAction> keep_text_editing_items(WebKitContextMenu* menu, bool editable,
                                                             std::string_view language) {
  std::vector<WebKitContextMenuAction> kept;
  if (!editable) {
    webkit_context_menu_remove_all(menu);
    return kept;
  }
  // The menu is written again: each kept item as its stock action under the language's label,
  // separators only between items.
  std::vector<std::optional<WebKitContextMenuAction>> layout;  // nullopt: a separator
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (webkit_context_menu_item_is_separator(item)) {
      if (!layout.empty() && layout.back()) layout.emplace_back(std::nullopt);
    } else if (const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
               context_menu_action_kept(action)) {
      layout.emplace_back(action);
    }
  }
  if (!layout.empty() && !layout.back()) layout.pop_back();
  webkit_context_menu_remove_all(menu);
  for (const auto& entry : layout) {
    if (!entry) {
      webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
      continue;
    }
    webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action_with_label(
                                         *entry, context_menu_label(*entry, language)));
    kept.push_back(*entry);
  }
  return kept;
}

namespace {

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer data) {
  const auto& s = *static_cast<ShellState*>(data);
  const bool editable = hit && webkit_hit_test_result_context_is_editable(hit);
  const auto kept = keep_text_editing_items(menu, editable, s.interface_language);
#ifdef VELMORA_TEST_HOOKS
  // The end-to-end run reads what the menu offered (one line per menu: where, then the items).
  if (const char* log = std::getenv("VELMORA_TEST_CONTEXT_MENU_LOG"); log && *log) {
    std::ofstream out(log, std::ios::app);
    // Each item as "<action>=<label>", the label as shown (without its mnemonic mark, blanks
    // written as "_").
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
      const char* shown = context_menu_label(a, s.interface_language);
      std::string label = shown ? shown : "";
      std::erase(label, '_');
      std::ranges::replace(label, ' ', '_');
      out << '=' << label;
    }
    out << '\n';
  }
#endif
  // Nothing left: no menu at all rather than an empty one.
  return kept.empty() ? TRUE : FALSE;
}

}  // namespace

void connect_context_menu(ShellState& s) {
  g_signal_connect(s.web_view, "context-menu", G_CALLBACK(on_context_menu), &s);
}

}  // namespace velmora::shell
