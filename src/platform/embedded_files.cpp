/*
 * Looks up Brotli-compressed files in one block of bytes and turns them into responses for the web
 * view. A request's path is decoded and tried against the table under several names; the body
 * found is decompressed and given a content type from its first bytes or its extension. For an
 * HTML page with a configured policy, the nonce placeholders in the body are filled while the
 * matching policy header is built. That step rewrites the body, so it has to come before the body
 * moves into the response. The table is filled on construction and only read while serving.
 */
#include "platform/embedded_files.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <cstring>

#include "velmora/core/base64.hpp"
#include "velmora/core/hex.hpp"

namespace velmora::platform {
namespace {

// The whole input is given at once, so the loop runs again just to empty a full 64 KiB buffer. A
// decoder that asks for more input has met a truncated file; that ends the loop and gives nothing,
// as corrupt data does, and the partial output is dropped.
std::optional<std::string> brotli_decompress(const unsigned char* data, size_t size) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  size_t avail_in = size;
  const uint8_t* next_in = data;
  uint8_t buf[65536];
  BrotliDecoderResult r;
  do {
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

// Replaces every ill-formed UTF-8 sequence with U+FFFD.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<uint8_t>(s[i]);
    // The lead byte's high bits give the sequence length: 0xC3 gives 2, 0xE2 gives 3. A stray
    // continuation byte such as 0x82 matches no pattern and gives 0, which counts as ill-formed.
    size_t n = b < 0x80 ? 1 : (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : (b & 0xf8) == 0xf0 ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
    for (size_t k = 1; ok && k < n; ++k) {
      auto c = static_cast<uint8_t>(s[i + k]);
      if ((c & 0xc0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3f);
    }
    if (ok && n > 1) {
      // Smallest code point allowed for each length, indexed by n. It rejects overlong forms: C0
      // 80 decodes to 0, below the 0x80 that two bytes must reach. Surrogates and values past
      // U+10FFFF are refused too.
      static const uint32_t mins[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < mins[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) ok = false;
    }
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xef\xbf\xbd");
      // Skips one byte, not the whole claimed sequence, so a valid character right after a broken
      // one survives: E2 82 41 becomes two U+FFFD and then "A".
      i += 1;
    }
  }
  return out;
}

// Tells a type from the leading bytes, or returns an empty view when no signature matches. The
// results are string literals, so the view stays valid after `b` is gone.
std::string_view sniff(std::string_view b) {
  auto starts = [&](std::string_view sig, size_t at = 0) {
    return b.size() >= at + sig.size() && b.substr(at, sig.size()) == sig;
  };
  using namespace std::string_view_literals;
  // The sv suffix keeps each literal's full length; signatures below contain zero bytes, at which
  // a plain C string would end.
  if (starts("\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts("\xff\xd8\xff"sv)) return "image/jpeg";
  if (starts("GIF87a"sv) || starts("GIF89a"sv)) return "image/gif";
  if (starts("RIFF"sv) && starts("WEBP"sv, 8)) return "image/webp";
  if (starts("RIFF"sv) && starts("WAVE"sv, 8)) return "audio/x-wav";
  if (starts("\x00\x00\x01\x00"sv)) return "image/x-icon";
  // Two letters can easily begin ordinary text, so a length check goes with them.
  if (starts("BM"sv) && b.size() > 14) return "image/bmp";
  // The literal is split because a hex escape takes every hex digit after it: unsplit, the "a" of
  // "asm" would become part of the escape.
  if (starts("\x00" "asm"sv)) return "application/wasm";
  if (starts("wOFF"sv) || starts("wOF2"sv)) return "application/font-woff";
  if (starts("\x00\x01\x00\x00\x00"sv) || starts("OTTO"sv) || starts("true"sv)) return "application/font-sfnt";
  if (starts("%PDF-"sv)) return "application/pdf";
  if (starts("PK\x03\x04"sv)) return "application/zip";
  if (starts("\x1f\x8b"sv)) return "application/gzip";
  if (starts("ftyp"sv, 4)) return "video/mp4";
  if (starts("ID3"sv)) return "audio/mpeg";
  if (starts("OggS"sv)) return "audio/ogg";
  return {};
}

uint64_t os_random_u64() {
  uint64_t v = 0;
  // A short read counts as failure as well, so a partly filled number is never returned.
  if (getrandom(&v, sizeof v, 0) != sizeof v) throw std::runtime_error("OS random source failed");
  return v;
}

}  // namespace

// The blob is not copied and must outlive the table; paths and hashes are copied into strings.
// Either list may be null, which leaves that part empty. If a path occurs twice, the first entry
// stays.
EmbeddedFileTable::EmbeddedFileTable(const unsigned char* blob, const EmbeddedEntry* entries,
                                     const char* const* script_hashes)
    : blob_(blob) {
  for (const EmbeddedEntry* e = entries; e && e->path; ++e) index_.emplace(e->path, std::make_pair(e->offset, e->size));
  for (const char* const* h = script_hashes; h && *h; ++h) script_hashes_.emplace_back(*h);
}

EmbeddedFileTable EmbeddedFileTable::from_files(const std::vector<std::pair<std::string, std::string>>& files) {
  EmbeddedFileTable t;
  for (const auto& [key, data] : files) {
    // Goes in as the buffer's capacity and comes back from the encoder as the packed size, to
    // which the buffer is then cut.
    size_t out_size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
    std::string packed(out_size, '\0');
    BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, data.size(), reinterpret_cast<const uint8_t*>(data.data()),
                          &out_size, reinterpret_cast<uint8_t*>(packed.data()));
    packed.resize(out_size);
    // The offset is the blob's length before this file is appended: after a first file of 100
    // packed bytes, the second starts at 100.
    t.index_.emplace(key, std::make_pair(static_cast<uint32_t>(t.owned_blob_.size()), static_cast<uint32_t>(packed.size())));
    t.owned_blob_ += packed;
    if (key.ends_with(".js") || key.ends_with(".mjs")) {
      unsigned char md[32];
      unsigned int len = 0;
      // The hash covers the uncompressed bytes, since the browser compares it with the script text
      // it receives.
      EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
      t.script_hashes_.push_back("'sha256-" + core::base64_encode(std::span<const uint8_t>(md, len)) + "'");
    }
  }
  // Set after the loop, because appending to the blob may move its bytes.
  t.blob_ = reinterpret_cast<const unsigned char*>(t.owned_blob_.data());
  return t;
}

// Gives nothing both for an unknown key and for an entry that does not decompress; callers cannot
// tell the two apart.
std::optional<std::string> EmbeddedFileTable::get(std::string_view key) const {
  std::string k = key.starts_with('/') ? std::string(key) : "/" + std::string(key);
  auto it = index_.find(k);
  if (it == index_.end()) return std::nullopt;
  return brotli_decompress(blob_ + it->second.first, it->second.second);
}

std::vector<std::string> EmbeddedFileTable::hashes_for_page(std::string_view) const {
  // No page carries hashes of its own in this build.
  return script_hashes_;
}

// The body's signature wins over the extension, except for .svg keys, which go straight to the
// extension. A key that neither settles is served as HTML.
std::string embedded_content_type(std::string_view key, std::string_view body) {
  if (!key.ends_with(".svg")) {
    auto sniffed = sniff(body);
    if (!sniffed.empty()) return std::string(sniffed);
  }
  // A dot counts as the start of an extension only after the last slash: "/a.b/file" has none,
  // while "/a/file.css" gives "css". The comparison is case-sensitive.
  auto dot = key.rfind('.');
  auto slash = key.rfind('/');
  std::string_view ext = (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
                             ? std::string_view()
                             : key.substr(dot + 1);
  if (ext == "css" || ext == "less" || ext == "sass" || ext == "styl") return "text/css";
  if (ext == "csv") return "text/csv";
  if (ext == "html") return "text/html";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "json") return "application/json";
  if (ext == "jsonld") return "application/ld+json";
  if (ext == "mp4") return "video/mp4";
  if (ext == "bin") return "application/octet-stream";
  if (ext == "rtf") return "application/rtf";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "txt") return "text/plain";
  // Detached signatures and checksum lists of the signed trust documents are text.
  if (ext == "sig" || (key.starts_with("/.well-known/") && ext.empty())) return "text/plain";
  return "text/html";
}

// With the policy "default-src 'self'", one script placeholder, no hashes and the random number 7,
// the page gets 7 in place of the placeholder and the result is "default-src 'self'; script-src
// 'self' 'nonce-7'".
std::string complete_page_policy(const std::string& csp, std::string& page, const std::vector<std::string>& script_hashes,
                                 const std::function<uint64_t()>& random_u64) {
  // Parse "name src src; name src" keeping the directives' order.
  std::vector<std::pair<std::string, std::vector<std::string>>> directives;
  size_t start = 0;
  // The last directive has no semicolon, so `end` becomes the text's length and `start` then
  // passes it, which ends the loop. Empty pieces, as from "a;;b" or a trailing semicolon, are
  // dropped.
  while (start <= csp.size()) {
    size_t end = csp.find(';', start);
    if (end == std::string::npos) end = csp.size();
    std::string part = csp.substr(start, end - start);
    std::vector<std::string> words;
    size_t i = 0;
    while (i < part.size()) {
      while (i < part.size() && std::isspace(static_cast<unsigned char>(part[i]))) ++i;
      size_t j = i;
      while (j < part.size() && !std::isspace(static_cast<unsigned char>(part[j]))) ++j;
      if (j > i) words.push_back(part.substr(i, j - i));
      i = j;
    }
    if (!words.empty()) {
      std::string name = words.front();
      words.erase(words.begin());
      directives.emplace_back(std::move(name), std::move(words));
    }
    start = end + 1;
  }
  // Finds the first directive of that name or adds an empty one at the end. The reference points
  // into `directives` and may dangle once another directive is added, so each use must finish
  // before the next call.
  auto sources_of = [&](const std::string& name) -> std::vector<std::string>& {
    for (auto& d : directives)
      if (d.first == name) return d.second;
    directives.emplace_back(name, std::vector<std::string>{});
    return directives.back().second;
  };
  // Every occurrence of the placeholder gets a nonce of its own, and all of them are added to the
  // directive.
  auto apply = [&](std::string_view placeholder, const std::vector<std::string>& hashes, const std::string& directive) {
    std::vector<std::string> nonces;
    size_t pos = 0;
    while ((pos = page.find(placeholder, pos)) != std::string::npos) {
      std::string nonce = std::to_string(random_u64());
      page.replace(pos, placeholder.size(), nonce);
      pos += nonce.size();
      nonces.push_back(nonce);
    }
    // Without nonces or hashes the directive is left as configured. Adding it here would override
    // default-src for pages that need no change.
    if (nonces.empty() && hashes.empty()) return;
    auto& src = sources_of(directive);
    // A directive that is newly added replaces default-src for its kind of content, so the page's
    // own files must be allowed explicitly.
    if (std::find(src.begin(), src.end(), "'self'") == src.end()) src.push_back("'self'");
    for (const auto& n : nonces) src.push_back("'nonce-" + n + "'");
    for (const auto& h : hashes) src.push_back(h);
  };
  apply(kScriptNoncePlaceholder, script_hashes, "script-src");
  apply(kStyleNoncePlaceholder, {}, "style-src");

  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) out += " " + s;
  }
  return out;
}

EmbeddedResponse serve_embedded(const EmbeddedFileTable& table, std::string_view url_path,
                                const std::optional<std::string>& csp, std::string_view origin,
                                const std::function<uint64_t()>& random_u64_in) {
  // An empty function selects the system's random source. The conditional yields a temporary,
  // which this reference keeps alive until the function returns.
  const auto& random_u64 = random_u64_in ? random_u64_in : std::function<uint64_t()>(os_random_u64);
  std::string_view p = url_path;
  // One trailing slash goes before decoding and one leading slash after it: "/settings/" becomes
  // "settings", and "/" becomes empty and so "index.html".
  if (p.ends_with('/')) p.remove_suffix(1);
  std::string path = utf8_lossy(core::percent_decode(p));
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";

  EmbeddedResponse resp;
  std::optional<std::string> body;
  // A signed trust document is served only under its own name: a missing one is a 404, never
  // the page, so a loader cannot take the page for a document.
  if (path == ".well-known" || path.starts_with(".well-known/")) {
    body = table.get(path);
    if (!body) {
      resp.status = 404;
      resp.headers.emplace_back("Content-Type", "text/plain");
      resp.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
      resp.body = "not found";
      return resp;
    }
    resp.served_key = "/" + path;
    resp.headers.emplace_back("Content-Type", embedded_content_type(resp.served_key, *body));
    resp.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
    resp.body = std::move(*body);
    return resp;
  }
  // For "settings" this tries "settings", "settings.html", "settings/index.html" and then
  // "index.html". The last makes an unknown path answer with the main page and status 200, so
  // routes known only to the page's scripts still load.
  for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    body = table.get(candidate);
    if (body) {
      resp.served_key = "/" + candidate;
      break;
    }
  }
  // Reached only when even index.html is absent or does not decompress.
  if (!body) {
    resp.status = 500;
    resp.headers.emplace_back("Content-Type", "text/plain");
    resp.body = "index.html is missing from the program";
    return resp;
  }
  // Uses the key that was served, not the requested path: "settings" answered by "/settings.html"
  // has to be typed as that file.
  resp.headers.emplace_back("Content-Type", embedded_content_type(resp.served_key, *body));
  resp.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  // Must run while `body` still holds the page: the nonces written into it are the ones named in
  // the header.
  if (resp.served_key.ends_with(".html") && csp) {
    resp.headers.emplace_back("Content-Security-Policy",
                              complete_page_policy(*csp, *body, table.hashes_for_page(resp.served_key), random_u64));
  }
  resp.body = std::move(*body);
  return resp;
}

}  // namespace velmora::platform

