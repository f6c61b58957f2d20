// The window's context menu: only text editing is offered, and only in a text field, labelled
// in the language the page told the shell.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/builtins.hpp"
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

// The labels the menu shows, as GTK will draw them (with their mnemonic marks).
std::vector<std::string> labels(WebKitContextMenu* menu) {
  std::vector<std::string> out;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (webkit_context_menu_item_is_separator(item)) continue;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const char* label = gtk_action_get_label(webkit_context_menu_item_get_action(item));
    G_GNUC_END_IGNORE_DEPRECATIONS
    out.emplace_back(label ? label : "");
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

TEST(ContextMenu, EditingItemsAreLabelledInTheInterfaceLanguageAndKeepTheirStockActions) {
  struct Case {
    const char* language;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {"en", {"Cu_t", "_Copy", "_Paste", "Select _All"}},
      {"zh-CN", {"剪切(_T)", "复制(_C)", "粘贴(_P)", "全选(_A)"}},
      // A language the interface does not have falls back to English.
      {"fr", {"Cu_t", "_Copy", "_Paste", "Select _All"}},
  };
  for (const auto& c : cases) {
    WebKitContextMenu* menu = field_menu();
    keep_text_editing_items(menu, true, c.language);
    EXPECT_EQ(labels(menu), c.labels) << c.language;
    // Each item still runs WebKit's own editing action.
    EXPECT_EQ(shown(menu), (std::vector<int>{WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
                                             WEBKIT_CONTEXT_MENU_ACTION_PASTE, -1, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}))
        << c.language;
    g_object_unref(menu);
  }
  EXPECT_STREQ(context_menu_label(WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT, "zh-CN"), "粘贴为纯文本(_L)");
  EXPECT_STREQ(context_menu_label(WEBKIT_CONTEXT_MENU_ACTION_DELETE, "zh-CN"), "删除(_D)");
  EXPECT_EQ(context_menu_label(WEBKIT_CONTEXT_MENU_ACTION_RELOAD, "zh-CN"), nullptr);
}

// The page tells the shell its language through the event built-in, held to the permission
// table like every other built-in; only the interface's languages are taken.
TEST(ContextMenu, ThePageTellsTheShellItsLanguage) {
  ShellState s;
  auto config = velmora::config::build_app_config();
  ASSERT_TRUE(config);
  s.config = *config;
  using velmora::bridge::Json;
  const auto emit = [&](Json payload) {
    return handle_builtin(s, "plugin:event|emit", Json{{"event", std::string(kInterfaceLanguageEvent)}, {"payload", payload}});
  };
  EXPECT_EQ(s.interface_language, "en");
  ASSERT_TRUE(emit("zh-CN"));
  EXPECT_EQ(s.interface_language, "zh-CN");
  for (const Json& bad : {Json("fr"), Json("zh"), Json(nullptr), Json(1), Json::array({"en"})}) {
    const auto r = emit(bad);
    ASSERT_FALSE(r) << bad.dump();
    EXPECT_EQ(r.error(), "plugin:event|emit `interface-language` needs \"en\" or \"zh-CN\"");
    EXPECT_EQ(s.interface_language, "zh-CN") << bad.dump();
  }
  ASSERT_TRUE(emit("en"));
  EXPECT_EQ(s.interface_language, "en");
  // Other events leave it alone.
  ASSERT_TRUE(handle_builtin(s, "plugin:event|emit", Json{{"event", "something-else"}, {"payload", "zh-CN"}}));
  EXPECT_EQ(s.interface_language, "en");
}
