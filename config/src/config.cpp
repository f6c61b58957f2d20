/*
 * Turns the JSON text embedded in the program into one AppConfig and answers permission questions
 * from it. The build runs in a fixed order: plain fields are copied first, then the capability and
 * the manifests are read, and last the capability's permission sets are expanded into a table from
 * wire names to grants. That expansion needs both earlier parts complete. Failures on the way come
 * back as an error text instead of a partly filled record. Afterwards a lookup needs only the
 * finished tables, not the JSON or the manifests.
 */
#include "velmora/config.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>

namespace velmora::config {
namespace detail {
// Must end in a NUL: the array's size is unknown here, so the parser finds the end of the text by
// its terminator.
extern const char kAppConfigJson[];
}
// The window icon's pixels, drawn from the logo by the build (cmake/images.cmake).
extern const std::array<uint8_t, 32 * 32 * 4> kWindowIcon;

namespace {

using nlohmann::json;

// A permission identifier: "name" or "group:name"; lower-case letters, digits and "-", with
// groups made of such parts separated by ":".
bool valid_permission_id(std::string_view id) {
  // The first and last characters are checked here and "::" at the end, so no part between colons
  // can be empty: "core:window:default" passes, while ":x", "x:" and "core::x" fail.
  if (id.empty() || id.front() == ':' || id.back() == ':') return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == ':')) return false;
  }
  return id.find("::") == std::string_view::npos;
}

// Wire names leave out the "core:" prefix, which is 5 characters long: "core:window" becomes
// "window", while "shell" stays as it is.
std::string wire_group(const std::string& group) {
  return group.starts_with("core:") ? group.substr(5) : group;
}

// Command names use underscores and permission names use dashes: "set_title" becomes "set-title".
// The expansion of permission sets reverses this.
std::string dashed(std::string s) {
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

}  // namespace

// A denial wins over any grant and applies to every window. Without one, some grant must be local
// and carry exactly this window label; patterns are compared as plain text, so a wildcard would
// not match. An unknown command is refused.
bool AppConfig::allows(std::string_view wire_name, std::string_view window_label) const {
  if (denied_commands.contains(std::string(wire_name))) return false;
  auto it = allowed_commands.find(std::string(wire_name));
  if (it == allowed_commands.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const Grant& g) { return g.local && g.window_pattern == window_label; });
}

size_t AppConfig::permission_count() const {
  size_t n = 0;
  for (const auto& m : manifests) n += m.permissions.size();
  return n;
}

std::expected<AppConfig, std::string> build_app_config() {
  // With exceptions turned off, bad syntax gives a discarded value, which keeps this error apart
  // from the missing or mistyped fields caught at the end.
  json j = json::parse(detail::kAppConfigJson, nullptr, false);
  if (j.is_discarded()) return std::unexpected(std::string("embedded configuration is not valid JSON"));
  try {
    AppConfig c;
    c.product_name = j.at("productName");
    c.version = j.at("version");
    c.identifier = j.at("identifier");

    for (const auto& w : j.at("app").at("windows")) {
      WindowConfig wc;
      wc.label = w.at("label");
      wc.url = w.at("url");
      wc.title = w.at("title");
      wc.width = w.at("width");
      wc.height = w.at("height");
      // These limits stay empty when the key is absent, so "no limit given" differs from a limit
      // of 0.
      if (w.contains("minWidth")) wc.min_width = w.at("minWidth").get<double>();
      if (w.contains("minHeight")) wc.min_height = w.at("minHeight").get<double>();
      if (w.contains("maxWidth")) wc.max_width = w.at("maxWidth").get<double>();
      if (w.contains("maxHeight")) wc.max_height = w.at("maxHeight").get<double>();
      // Optional switches fall back to the value given here, which repeats the default in
      // WindowConfig; change both together.
      wc.create = w.value("create", true);
      wc.resizable = w.value("resizable", true);
      wc.maximizable = w.value("maximizable", true);
      wc.minimizable = w.value("minimizable", true);
      wc.closable = w.value("closable", true);
      wc.decorations = w.value("decorations", true);
      wc.visible = w.value("visible", true);
      wc.focus = w.value("focus", true);
      wc.center = w.value("center", false);
      wc.fullscreen = w.value("fullscreen", false);
      wc.maximized = w.value("maximized", false);
      wc.always_on_top = w.value("alwaysOnTop", false);
      wc.skip_taskbar = w.value("skipTaskbar", false);
      wc.drag_drop_enabled = w.value("dragDropEnabled", true);
      c.windows.push_back(std::move(wc));
    }

    std::string csp;
    // Each entry is a pair of a directive name and a list of its sources: ["img-src", ["'self'",
    // "data:"]] becomes "img-src 'self' data:". The array keeps the directives in their written
    // order.
    for (const auto& d : j.at("app").at("security").at("csp")) {
      if (!csp.empty()) csp += "; ";
      csp += d.at(0).get<std::string>();
      for (const auto& s : d.at(1)) csp += " " + s.get<std::string>();
    }
    c.csp = std::move(csp);

    const auto& cap = j.at("capability");
    c.capability.identifier = cap.at("identifier");
    c.capability.description = cap.at("description");
    c.capability.local = cap.at("local");
    c.capability.windows = cap.at("windows").get<std::vector<std::string>>();
    c.capability.permissions = cap.at("permissions").get<std::vector<std::string>>();
    for (const auto& p : c.capability.permissions) {
      if (!valid_permission_id(p)) return std::unexpected("invalid permission identifier " + p);
    }

    c.icons = j.at("bundle").at("icon").get<std::vector<std::string>>();
    const auto& up = j.at("plugins").at("updater");
    c.updater.endpoints = up.at("endpoints").get<std::vector<std::string>>();
    c.updater.pubkey = up.at("pubkey");

    const auto& pkg = j.at("package");
    c.package.name = pkg.at("name");
    c.package.version = pkg.at("version");
    c.package.authors = pkg.at("authors");
    c.package.description = pkg.at("description");
    c.package.crate_name = pkg.at("crateName");
    // All three numbers must be read, so "1.2" fails. Scanning stops after the third, so a suffix
    // as in "1.2.3-beta" is accepted and ignored.
    if (std::sscanf(c.package.version.c_str(), "%d.%d.%d", &c.package.major, &c.package.minor, &c.package.patch) != 3)
      return std::unexpected("package version is not a semantic version: " + c.package.version);

    c.core_default = j.at("coreDefault").get<std::vector<std::string>>();
    for (const auto& m : j.at("manifests")) {
      PermissionManifest pm;
      pm.group = m.at("group");
      pm.commands = m.at("commands").get<std::vector<std::string>>();
      // Every command yields two names, in this order: "set_title" gives "allow-set-title" and
      // "deny-set-title".
      for (const auto& cmd : pm.commands) {
        pm.permissions.push_back("allow-" + dashed(cmd));
        pm.permissions.push_back("deny-" + dashed(cmd));
      }
      pm.default_set = m.at("default").get<std::vector<std::string>>();
      c.manifests.push_back(std::move(pm));
    }

    // Resolve the capability's permission sets into the table of allowed built-in commands.
    auto manifest_of = [&](std::string_view group) -> const PermissionManifest* {
      for (const auto& m : c.manifests)
        if (m.group == group) return &m;
      return nullptr;
    };
    std::set<std::string> seen_sets;
    // Held in a std::function because the lambda calls itself for the members of "core:default".
    std::function<std::expected<void, std::string>(const std::string&)> grant_set =
        [&](const std::string& set) -> std::expected<void, std::string> {
      // Marked as seen before expansion, so a set reached twice, directly and through
      // "core:default", adds its grants once, and a set that contains itself cannot recurse
      // forever.
      if (!seen_sets.insert(set).second) return {};
      if (set == "core:default") {
        for (const auto& s : c.core_default) {
          auto r = grant_set(s);
          if (!r) return r;
        }
        return {};
      }
      // Splits at the last colon because group names may contain one: "core:window:default" gives
      // the group "core:window". A single permission such as "shell:allow-open" is well formed but
      // ends in an error here, as only default sets are expanded.
      const auto colon = set.rfind(':');
      if (colon == std::string::npos || set.substr(colon + 1) != "default")
        return std::unexpected("unknown permission set " + set);
      const auto* m = manifest_of(set.substr(0, colon));
      if (!m) return std::unexpected("unknown permission group in " + set);
      for (const auto& perm : m->default_set) {
        if (!perm.starts_with("allow-")) continue;
        // Drops the 6 characters of "allow-" and restores the underscores: "allow-set-title"
        // becomes "set_title", which must be among the manifest's commands.
        std::string cmd = perm.substr(6);
        std::replace(cmd.begin(), cmd.end(), '-', '_');
        if (std::find(m->commands.begin(), m->commands.end(), cmd) == m->commands.end())
          return std::unexpected("default set of " + m->group + " names an unknown command " + cmd);
        // One grant per window of the capability, under a key such as "plugin:window|title". A
        // capability without windows therefore allows nothing.
        for (const auto& w : c.capability.windows)
          c.allowed_commands["plugin:" + wire_group(m->group) + "|" + cmd].push_back(Grant{c.capability.local, w});
      }
      return {};
    };
    for (const auto& p : c.capability.permissions) {
      auto r = grant_set(p);
      if (!r) return std::unexpected(r.error());
    }
    c.default_window_icon = kWindowIcon;
    return c;
  } catch (const std::exception& e) {
    return std::unexpected(std::string("embedded configuration is incomplete: ") + e.what());
  }
}

}  // namespace velmora::config
