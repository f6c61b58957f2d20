// The window's context menu: only text editing is offered, and only in a text field.
#include <gtest/gtest.h>

#include <vector>

#include "shell/shell_internal.hpp"

using namespace velmora::shell;

namespace {

// A menu as WebKit builds it for a text field of a test build.
WebKitContextMenu* field_menu() {
  WebKitContextMenu* menu = webkit_context_menu_new();
  for (auto a : {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, WEBKIT_CONTEXT_MENU_ACTION_STOP,
                 WEBKIT_CONTEXT_MENU_ACTION_RELOAD})
    webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(a));
  webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
  for (auto a : {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE})
    webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(a));
  webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
  webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL));
  webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
  webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT));
  return menu;
}

std::vector<int> shown(WebKitContextMenu* menu) {
  std::vector<int> out;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    out.push_back(webkit_context_menu_item_is_separator(item) ? -1 : webkit_context_menu_item_get_stock_action(item));
  }
  return out;
}

}  // namespace

TEST(ContextMenu, TextFieldsKeepEditingOnlyAndTheRestOfThePageOffersNothing) {
  WebKitContextMenu* menu = field_menu();
  const auto kept = keep_text_editing_items(menu, true);
  EXPECT_EQ(kept, (std::vector<WebKitContextMenuAction>{WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
                                                         WEBKIT_CONTEXT_MENU_ACTION_PASTE,
                                                         WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}));
  // Navigation and Inspect are gone, and so are the separators they leave at the edges.
  EXPECT_EQ(shown(menu), (std::vector<int>{WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
                                           WEBKIT_CONTEXT_MENU_ACTION_PASTE, -1, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}));
  g_object_unref(menu);

  menu = field_menu();
  EXPECT_TRUE(keep_text_editing_items(menu, false).empty());
  EXPECT_TRUE(shown(menu).empty());
  g_object_unref(menu);

  for (auto a : {WEBKIT_CONTEXT_MENU_ACTION_RELOAD, WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,
                 WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT})
    EXPECT_FALSE(context_menu_action_kept(a)) << a;
}
