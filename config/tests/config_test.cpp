/*
 * Checks the record built from the real embedded configuration, with no fixture in between, so an
 * edit to that configuration can require new expectations here. Each test builds its own record
 * and stops at once if that fails, since the later checks read through the result. Together they
 * cover the copied fields, the permission table derived from them and the icon's pixels.
 */
#include <gtest/gtest.h>

#include "velmora/config.hpp"

using namespace velmora::config;

TEST(AppConfig, IdentityWindowAndPolicy) {
  auto c = build_app_config();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->product_name, "Velmora");
  EXPECT_EQ(c->version, kVersion);  // the project version, through app.json
  EXPECT_EQ(c->identifier, kIdentifier);
  ASSERT_EQ(c->windows.size(), 1u);
  const auto& w = c->windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Velmora \u2014 Private AI Chat");
  EXPECT_EQ(w.width, 1120);
  EXPECT_EQ(w.height, 760);
  // The limits are optional values, so an absent one fails this comparison too.
  EXPECT_EQ(w.min_width, 720);
  EXPECT_EQ(w.min_height, 520);
  EXPECT_FALSE(w.center);
  EXPECT_TRUE(w.resizable);
  // Compared as one string, which also fixes the order of directives and sources and the absence
  // of a trailing separator.
  EXPECT_EQ(c->csp,
            "default-src 'self' velmora://localhost velmora://localhost; "
            "script-src 'self' 'wasm-unsafe-eval' velmora://localhost velmora://localhost; "
            "style-src 'self' 'unsafe-inline' velmora://localhost velmora://localhost; "
            "img-src 'self' data: https: blob: velmora://localhost velmora://localhost; "
            "font-src 'self' data: velmora://localhost velmora://localhost; "
            "connect-src 'self' velmora: velmora://localhost https: http: ws: wss:; media-src 'self' blob:; "
            "object-src 'none'; base-uri 'self'; frame-src 'none'; form-action 'self'; frame-ancestors 'none'");
  EXPECT_EQ(c->updater.pubkey.size(), 152u);
  ASSERT_EQ(c->updater.endpoints.size(), 1u);
  EXPECT_TRUE(c->updater.endpoints[0].ends_with("/downloads/updater/latest.json"));
  EXPECT_EQ(c->package.major, kVersionMajor);
  EXPECT_EQ(c->package.minor, kVersionMinor);
  EXPECT_EQ(c->package.patch, kVersionPatch);
}

TEST(AppConfig, PermissionsResolveToTheAllowedTable) {
  auto c = build_app_config();
  ASSERT_TRUE(c);
  // Each command counts twice, as allow and deny, so 348 names stand for 174 commands.
  EXPECT_EQ(c->permission_count(), 348u);
  EXPECT_EQ(c->allowed_commands.size(), 99u);
  // With no denials, every refusal in the cases below comes from a missing grant.
  EXPECT_TRUE(c->denied_commands.empty());
  // Wire names are written without "core:", as in "plugin:window|title". The last case names a
  // group that has no grants and must be refused rather than cause an error.
  struct Case { const char* wire; bool allowed; };
  const Case cases[] = {
      {"plugin:app|version", true},          {"plugin:app|shell_version", true},   {"plugin:app|app_hide", false},
      {"plugin:window|title", true},         {"plugin:window|set_title", false},   {"plugin:window|internal_toggle_maximize", true},
      {"plugin:shell|open", true},           {"plugin:shell|execute", false},      {"plugin:process|restart", true},
      {"plugin:updater|download_and_install", true}, {"plugin:webview|webview_size", true},
      {"plugin:webview|create_webview", false}, {"plugin:event|listen", true},     {"plugin:resources|close", true},
      {"plugin:tray|set_tooltip", true},     {"plugin:path|resolve_directory", true}, {"plugin:nope|x", false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(c->allows(k.wire, "main"), k.allowed) << k.wire;
    // Even the allowed commands must be refused here, because a grant holds only for the window
    // label it names.
    EXPECT_FALSE(c->allows(k.wire, "other")) << k.wire;
  }
}

TEST(AppConfig, WindowIconIsThirtyTwoSquareRgba) {
  auto c = build_app_config();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->default_window_icon.size(), 4096u);
  // Four bytes per pixel, row by row, with alpha last: row 16, column 16 is pixel 528, whose alpha
  // is byte 2115.
  EXPECT_EQ(c->default_window_icon[(16 * 32 + 16) * 4 + 3], 0xff);  // opaque centre
  EXPECT_EQ(c->default_window_icon[3], 0x00);                      // transparent corner
}
