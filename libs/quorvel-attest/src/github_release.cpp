/*
 * Turns a GitHub release into trust data: a validated manifest plus, when the release has one, its
 * list of SHA-256 digests. The tag is resolved and checked first, then the release JSON is fetched
 * and parsed, and each asset URL found in it must point at a configured host before it is
 * downloaded. The cross-check functions then look for an edge code hash in such a digest list, and
 * can fetch the list of the release that matches the build version. Nothing is kept between calls;
 * settings and roots come in through the context.
 */
#include "velmora/quorvel-attest/github_release.hpp"

#include <curl/curl.h>

#include <memory>

#include "doc_read.hpp"
#include "trust_io.hpp"
#include "velmora/core/text.hpp"
#include "velmora/core/utf8_lossy.hpp"
#include "velmora/quorvel-attest/http.hpp"

namespace velmora::quorvel_attest {

namespace {

struct UrlParts {
  std::string scheme, host, port;
};

// Splits a URL with libcurl's own parser, so the host that is compared is read by the same rules
// as the host that is contacted. Schemes libcurl does not support still parse, which leaves the
// decision about the scheme to the caller. A URL without a scheme or host gives no result.
std::optional<UrlParts> url_parts(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  UrlParts out;
  // The string libcurl returns is copied before it is freed, so the parts outlive the URL handle.
  auto get = [&](CURLUPart part, std::string& dst, unsigned flags) {
    char* v = nullptr;
    if (curl_url_get(u.get(), part, &v, flags) != CURLUE_OK || !v) return false;
    dst = v;
    curl_free(v);
    return true;
  };
  if (!get(CURLUPART_SCHEME, out.scheme, 0) || !get(CURLUPART_HOST, out.host, 0)) return std::nullopt;
  get(CURLUPART_PORT, out.port, CURLU_DEFAULT_PORT);
  out.scheme = ascii_lower(out.scheme);
  out.host = ascii_lower(out.host);
  return out;
}

// Adds the prefix only when it is absent: "1.2.0" becomes "v1.2.0", and "v1.2.0" stays as it is.
std::string v_tag(std::string_view build_version) {
  return build_version.starts_with('v') ? std::string(build_version) : "v" + std::string(build_version);
}

}  // namespace

// The tag is pasted unescaped into URL paths, so characters that could alter the URL, such as a
// slash, question mark or percent sign, are refused. "." and ".." use allowed characters but are
// path segments with a meaning of their own, hence the separate test.
AttestResult<void> check_release_tag(std::string_view tag) {
  bool ok = !tag.empty() && tag != "." && tag != "..";
  for (char c : tag) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '+' || c == '-';
    ok = ok && allowed;
  }
  if (!ok)
    return std::unexpected(AttestError::policy("release tag refused (only A-Z a-z 0-9 . _ + - allowed): " +
                                               core::to_utf8_lossy(tag)));
  return {};
}

// A missing or blank tag becomes the deployment's default, and that default goes through the same
// checks as a tag the caller gave.
AttestResult<std::string> resolve_quorvel_release_tag(const AttestContext& ctx, const std::optional<std::string>& tag,
                                                      bool allow_latest) {
  std::string t = tag ? std::string(core::trim_unicode(*tag)) : std::string();
  if (t.empty()) t = ctx.deployment.default_release_tag;
  if (t == "latest") {
    // "latest" would pass the character check, so it has to be decided before it. It names
    // whatever release is newest at the time and therefore pins nothing.
    if (allow_latest) return t;
    return std::unexpected(AttestError::policy("releases/latest is refused (RB-04); pass --github-tag vX.Y.Z"));
  }
  if (auto c = check_release_tag(t); !c) return std::unexpected(c.error());
  return t;
}

// Does no checking or escaping of its own; the fetch below passes a tag that has already been
// resolved. "latest" needs its own branch because the API serves it under a different path from
// named tags.
std::string github_releases_api_url(const AttestContext& ctx, std::string_view owner, std::string_view repo,
                                    const std::optional<std::string>& tag) {
  std::string t = tag && !tag->empty() ? *tag : ctx.deployment.default_release_tag;
  std::string url = ctx.deployment.github_api_base + "/repos/" + std::string(owner) + "/" + std::string(repo);
  if (t == "latest") return url + "/releases/latest";
  return url + "/releases/tags/" + t;
}

// One Accept header covers both uses: the JSON release description and the raw bytes of an asset.
AttestResult<std::string> http_get_github(const AttestContext& ctx, const std::string& url, bool https_only) {
  return http_get_ok(url,
                     {{"Accept", "application/vnd.github+json, application/octet-stream, */*"},
                      {"User-Agent", std::string(kGithubUserAgent)}},
                     ctx.roots_pem, https_only);
}

// The download URL comes from the API's reply, not from configuration, so it is held to https and
// to the host and port of one of the two configured bases. The path is not compared. A base that
// cannot be parsed simply matches nothing.
AttestResult<void> check_github_asset_url(const AttestContext& ctx, std::string_view url) {
  auto refused = [&] {
    return std::unexpected(AttestError::policy("release asset URL refused (https on the configured GitHub hosts only): " +
                                               core::to_utf8_lossy(url)));
  };
  auto parts = url_parts(url);
  if (!parts || parts->scheme != "https") return refused();
  for (const auto& base : {ctx.deployment.github_web_base, ctx.deployment.github_api_base}) {
    auto allowed = url_parts(base);
    if (allowed && allowed->host == parts->host && allowed->port == parts->port) return {};
  }
  return refused();
}

// Parsing is all or nothing: one asset without a usable name or URL fails the whole release, so
// callers do not see a shortened asset list.
AttestResult<GhRelease> parse_gh_release(std::string_view body) {
  auto fail = [](std::string m) { return std::unexpected(AttestError::http("GitHub release JSON: " + std::move(m))); };
  auto j = parse_trust_json(body);
  if (!j) return fail(j.error());
  if (auto o = doc::must_be_object(*j, "GhRelease"); !o) return fail(o.error());
  GhRelease r;
  auto tag = doc::str(*j, "tag_name");
  if (!tag) return fail(tag.error());
  auto html = doc::str(*j, "html_url");
  if (!html) return fail(html.error());
  auto assets = doc::array(*j, "assets", false);
  if (!assets) return fail(assets.error());
  for (const auto& a : **assets) {
    if (auto o = doc::must_be_object(a, "GhAsset"); !o) return fail(o.error());
    auto name = doc::str(a, "name");
    if (!name) return fail(name.error());
    auto url = doc::str(a, "browser_download_url");
    if (!url) return fail(url.error());
    r.assets.push_back({std::move(*name), std::move(*url)});
  }
  r.tag_name = std::move(*tag);
  r.html_url = std::move(*html);
  return r;
}

AttestResult<GithubReleaseTrust> fetch_github_release_trust_resolved(const AttestContext& ctx, const std::string& owner,
                                                                     const std::string& repo,
                                                                     const std::optional<std::string>& tag,
                                                                     bool allow_latest) {
  auto t = resolve_quorvel_release_tag(ctx, tag, allow_latest);
  if (!t) return std::unexpected(t.error());
  auto body = http_get_github(ctx, github_releases_api_url(ctx, owner, repo, *t));
  if (!body) return std::unexpected(body.error());
  auto rel = parse_gh_release(*body);
  if (!rel) return std::unexpected(rel.error());

  // Returns a pointer into rel's asset vector, so that vector must not be changed or moved while
  // the result is in use. If two assets share a name, the first one wins.
  auto find = [&](std::string_view name) -> const GhAsset* {
    for (const auto& a : rel->assets)
      if (a.name == name) return &a;
    return nullptr;
  };
  // Both assets are fetched through this lambda, so the host check cannot be skipped for one of
  // them. Use it for any further asset too.
  auto download = [&](const GhAsset& a) -> AttestResult<std::string> {
    if (auto ok = check_github_asset_url(ctx, a.browser_download_url); !ok) return std::unexpected(ok.error());
    return http_get_github(ctx, a.browser_download_url, /*https_only=*/true);
  };

  // The manifest is mandatory, and it is validated before the checksum list is requested.
  const GhAsset* manifest_asset = find(kEdgeManifestAsset);
  if (!manifest_asset)
    return std::unexpected(AttestError::manifest("GitHub release " + rel->tag_name + " missing asset " +
                                                 std::string(kEdgeManifestAsset)));
  auto bytes = download(*manifest_asset);
  if (!bytes) return std::unexpected(bytes.error());
  auto manifest = parse_and_validate_manifest(ctx, *bytes);
  if (!manifest) return std::unexpected(manifest.error());

  GithubReleaseTrust out;
  // The checksum list is optional: a release without it still succeeds. Once it is listed, though,
  // a failed download or a malformed line fails the whole fetch.
  if (const GhAsset* sums = find(kSha256SumsAsset)) {
    auto text = download(*sums);
    if (!text) return std::unexpected(text.error());
    if (!core::is_valid_utf8(*text)) return std::unexpected(AttestError::manifest("SHA256SUMS utf8: " + utf8_error_text(*text)));
    auto list = parse_sha256sums(*text);
    if (!list) return std::unexpected(list.error());
    out.checksums = std::move(*list);
  }
  out.manifest.manifest = std::move(*manifest);
  // The key id is built from the release's own tag_name, not from the requested tag, so "latest"
  // ends up recorded as the actual tag. It must come before tag_name is moved out below.
  out.manifest.key_id = "github:" + repo + ":" + rel->tag_name;
  out.manifest.bytes = std::move(*bytes);
  out.html_url = std::move(rel->html_url);
  out.tag_name = std::move(rel->tag_name);
  return out;
}

// Reads lines of the form "digest file-name" and keeps only the digests, in lower case and in file
// order. Blank lines and lines starting with # are skipped, while a single malformed digest
// rejects the whole text. Text without entries gives an empty list, not an error; the cross-check
// refuses that case.
AttestResult<std::vector<std::string>> parse_sha256sums(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Setting start past the size ends the loop after the last line. For "ab\n" (size 3) the first
    // pass sets start to 3, the second sees an empty line and sets it to 4.
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = core::trim_unicode(line);
    if (line.empty() || line.starts_with('#')) continue;
    // The token ends at the first white space of the kind the line was trimmed of.
    size_t ws = 0;
    while (ws < line.size()) {
      uint32_t cp = 0;
      size_t n = core::utf8_decode(line, ws, &cp);
      // A decode length of 0 is stepped over as one byte; without that the loop would never
      // advance.
      if (n == 0) n = 1;
      else if (core::is_unicode_space(cp)) break;
      ws += n;
    }
    std::string_view token = line.substr(0, ws);
    // A SHA-256 digest is 32 bytes, hence 64 hex digits.
    bool ok = token.size() == 64;
    for (char c : token) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    if (!ok) return std::unexpected(AttestError::manifest("SHA256SUMS: bad digest " + std::string(token)));
    out.push_back(ascii_lower(token));
  }
  return out;
}

// A missing list and an empty one differ: without a list there is nothing to compare and the check
// passes, whereas a list with no entries is refused.
AttestResult<void> cross_check_code_hash_against_sha256sums(std::string_view code_hash,
                                                            const std::optional<std::vector<std::string>>& sums) {
  if (!sums) return {};
  if (sums->empty()) return std::unexpected(AttestError::policy("SHA256SUMS is empty"));
  for (const auto& d : *sums)
    if (ascii_iequals(d, code_hash)) return {};
  return std::unexpected(
      AttestError::policy("edge code_hash " + std::string(code_hash) + " not present in GitHub release SHA256SUMS"));
}

// Tries the given list first, and any failure there, an empty list included, leads to a second
// attempt with the list published for the build's own version. Without a given list the first
// check already passes, so nothing is fetched.
AttestResult<void> cross_check_code_hash_for_edge(const AttestContext& ctx, std::string_view code_hash,
                                                  std::string_view build_version, const std::string& owner,
                                                  const std::string& repo,
                                                  const std::optional<std::vector<std::string>>& sums) {
  if (cross_check_code_hash_against_sha256sums(code_hash, sums)) return {};
  const std::string tag = v_tag(build_version);
  const std::string url = ctx.deployment.github_web_base + "/" + owner + "/" + repo + "/releases/download/" + tag + "/" +
                          std::string(kSha256SumsAsset);
  // Run at once as a lambda so that a refused tag and a failed download share one error path. The
  // URL is already built at this point, but no request goes out until the tag has passed.
  auto fetched = [&]() -> AttestResult<std::string> {
    if (auto ok = check_release_tag(tag); !ok) return std::unexpected(ok.error());
    return http_get_github(ctx, url);
  }();
  if (!fetched)
    return std::unexpected(AttestError::policy("edge code_hash " + std::string(code_hash) +
                                               " not in latest SHA256SUMS and failed to fetch " +
                                               core::to_utf8_lossy(url) + ": " + fetched.error().display()));
  if (!core::is_valid_utf8(*fetched))
    return std::unexpected(AttestError::manifest("SHA256SUMS utf8: " + utf8_error_text(*fetched)));
  auto list = parse_sha256sums(*fetched);
  if (!list) return std::unexpected(list.error());
  // This second list has the last word: a hash missing here as well, or an empty list, is an
  // error.
  return cross_check_code_hash_against_sha256sums(code_hash, std::optional(std::move(*list)));
}

// Matches the text anywhere in the URL, so a download link below /releases/latest/ is refused too.
// The comparison is case-sensitive.
AttestResult<void> assert_not_mutable_latest_url(std::string_view url) {
  if (url.find("/releases/latest") != std::string_view::npos)
    return std::unexpected(AttestError::policy("mutable releases/latest URL refused (RB-04): " + std::string(url)));
  return {};
}

// Only builds the message. Without a release page it points to the repository's list of releases.
std::string fallback_tip(const AttestContext& ctx, std::string_view owner, std::string_view repo,
                         std::string_view release_page) {
  std::string page = !release_page.empty()
                         ? std::string(release_page)
                         : ctx.deployment.github_web_base + "/" + std::string(owner) + "/" + std::string(repo) + "/releases";
  return "GitHub Releases were unreachable; used the " + ctx.deployment.website_domain() +
         " signed allowlist as a network fallback. When you can reach GitHub, open " + page +
         " and confirm the release asset " + std::string(kEdgeManifestAsset) +
         " (and SHA256SUMS) lists the same build_version / code_hash / measurement as this result.";
}

}  // namespace velmora::quorvel_attest
