/*
 * Decides whether a remote edge runs a published build, by tying its challenge answer, TLS key and
 * hardware quote to signed release documents. verify_quorvel_edge drives a run: it reads the
 * peer's TLS identity, sends a fresh nonce, lets choose_bundle pick a trust bundle and passes
 * everything to finish_verify. choose_bundle only selects a document; finish_verify matches it
 * again and decides, returning at its first failed check, so the order of checks fixes which error
 * is reported. Runs share the epoch floors stored in files, which rise only after a document has
 * been accepted.
 */
#include "velmora/quorvel-attest/verify.hpp"

#include <curl/curl.h>
#include <openssl/rand.h>

#include <limits>
#include <memory>

#include "velmora/core/text.hpp"
#include "velmora/quorvel-attest/epoch_floor.hpp"
#include "velmora/quorvel-attest/github_release.hpp"
#include "velmora/quorvel-attest/sgx.hpp"
#include "velmora/quorvel-attest/snp.hpp"

namespace velmora::quorvel_attest {

namespace {

using quorvel_platform::Measurement;
using quorvel_platform::QuoteFormat;

struct Endpoint {
  std::string host;        // as the allowlist sees it (IPv6 in brackets)
  std::string probe_host;  // for the TCP connection (IPv6 without brackets)
  uint16_t port = 443;
};

AttestResult<Endpoint> parse_endpoint(const std::string& endpoint) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return std::unexpected(AttestError::http("bad url: out of memory"));
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, endpoint.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(AttestError::http(std::string("bad url: ") + curl_url_strerror(rc)));
  // Returns false and leaves out untouched when the part is absent. libcurl allocates the text, so
  // it must be released with curl_free after the copy.
  auto get = [&](CURLUPart part, std::string& out) {
    char* v = nullptr;
    if (curl_url_get(u.get(), part, &v, 0) != CURLUE_OK || !v) return false;
    out = v;
    curl_free(v);
    return true;
  };
  Endpoint e;
  std::string scheme, port;
  get(CURLUPART_SCHEME, scheme);
  if (!get(CURLUPART_HOST, e.host) || e.host.empty()) return std::unexpected(AttestError::http("endpoint missing host"));
  e.host = ascii_lower(e.host);
  e.probe_host = e.host;
  if (e.probe_host.size() > 2 && e.probe_host.front() == '[' && e.probe_host.back() == ']')
    e.probe_host = e.probe_host.substr(1, e.probe_host.size() - 2);
  scheme = ascii_lower(scheme);
  // Only a port written in the URL is reported here; otherwise the scheme decides. libcurl has
  // already limited a written port to 65535, so the narrowing cast loses nothing.
  if (get(CURLUPART_PORT, port)) {
    e.port = static_cast<uint16_t>(std::stoul(port));
  } else if (scheme == "http" || scheme == "ws") {
    e.port = 80;
  } else if (scheme == "ftp") {
    e.port = 21;
  } else {
    e.port = 443;
  }
  return e;
}

// The whole piece must be decimal digits after at most one plus sign: +7 gives 7, while an empty
// piece or a lone plus gives nullopt.
std::optional<uint64_t> parse_u64_piece(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. With v at
    // 1844674407370955161, a digit 5 gives exactly the maximum and passes, while 6 is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Tries the tag of the build the edge names, then up to five later patch tags: 1.4.2 leads from
// v1.4.2 to v1.4.7. The build version is still an unproven claim and only steers the search, so a
// bundle without a match may be returned and is left to finish_verify.
AttestResult<TrustBundle> choose_bundle(const AttestContext& ctx, const VerifyOptions& options,
                                        const ChallengeOutcome& outcome, const std::string& host) {
  // A choice made by the caller is kept; the search below would overwrite release_tag.
  if (options.manifest_path || options.prefer_velmora_manifest || options.release_tag)
    return load_trust_bundle(ctx, options);
  const auto& edge = outcome.response.edge;
  const std::string b(core::trim_unicode(edge.build_version));
  if (b.empty()) return load_trust_bundle(ctx, options);
  const std::string t0 = b.starts_with('v') ? b : "v" + b;
  VerifyOptions o = options;
  std::string t = t0;
  std::optional<TrustBundle> kept;
  for (int attempt = 0; attempt < 6; ++attempt) {
    o.release_tag = t;
    auto loaded = load_trust_bundle(ctx, o);
    if (!loaded) {
      // Once some bundle has loaded, a later load failure ends the search with the latest one
      // kept. Before that, a failure only moves on to the next patch.
      if (kept) return std::move(*kept);
      auto next = bump_semver_patch_tag(t);
      if (!next) return std::unexpected(loaded.error());
      t = *next;
      continue;
    }
    if (find_matching_releases(ctx, loaded->manifest.manifest, host, edge.build_version, edge.code_hash,
                               edge.measurement, outcome.response.quote_format, edge.policy_hash))
      return loaded;
    kept = std::move(*loaded);
    auto next = bump_semver_patch_tag(t);
    if (!next) return std::move(*kept);
    t = *next;
  }
  if (kept) return std::move(*kept);
  // Reached when all six loads failed. Loading the first tag again makes the reported error
  // concern the edge's own version, not the last guess.
  o.release_tag = t0;
  return load_trust_bundle(ctx, o);
}

// The JSON is ordered, so moving a line here changes the dumped text. Both forms of the
// measurement are reported because finish_verify compares only the canonical one.
nlohmann::ordered_json snp_hardware(const SnpVerifyReport& r, const std::string& canonical) {
  nlohmann::ordered_json h;
  h["kind"] = "snp_report";
  h["product"] = r.product;
  h["launch_measurement"] = r.launch_measurement;
  h["challenge_canonical_launch_digest"] = canonical;
  h["chip_id"] = r.chip_id;
  h["policy_debug"] = r.policy_debug;
  h["guest_svn"] = r.guest_svn;
  return h;
}

nlohmann::ordered_json sgx_hardware(const SgxVerifyReport& r) {
  nlohmann::ordered_json h;
  h["kind"] = "sgx_dcap_ecdsa";
  h["mrenclave"] = r.mrenclave;
  h["mrsigner"] = r.mrsigner;
  h["report_data"] = r.report_data;
  h["isv_prod_id"] = r.isv_prod_id;
  h["isv_svn"] = r.isv_svn;
  h["debug"] = r.debug;
  h["tcb_status"] = r.tcb_status;
  return h;
}

}  // namespace

VerifyOptions VerifyOptions::defaults(const Deployment& d) {
  VerifyOptions o;
  o.endpoint = d.default_edge;
  o.github_owner = d.github_owner;
  o.github_repo = d.edge_repo;
  return o;
}

std::optional<std::string> bump_semver_patch_tag(std::string_view tag) {
  if (tag.starts_with('v')) tag.remove_prefix(1);
  std::vector<uint64_t> numbers;
  size_t start = 0;
  for (;;) {
    size_t dot = tag.find('.', start);
    auto piece = tag.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (auto n = parse_u64_piece(piece)) numbers.push_back(*n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (numbers.size() < 3) return std::nullopt;
  // Stays at the largest value, since wrapping to 0 would point back to an old release.
  const uint64_t patch = numbers[2] == std::numeric_limits<uint64_t>::max() ? numbers[2] : numbers[2] + 1;
  return "v" + std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." + std::to_string(patch);
}

// Builds a bundle from the website's signed manifest. The GitHub page is only carried along for
// the result, and sha256sums is not filled from this source.
AttestResult<TrustBundle> load_velmora_fallback(const AttestContext& ctx, const VerifyOptions& options,
                                                const std::string& github_release_page,
                                                const std::optional<std::string>& tip) {
  const std::string url = options.fallback_manifest_url
                              ? *options.fallback_manifest_url
                              : ctx.deployment.website_base + std::string(kEdgeManifestWebPath);
  if (auto m = assert_not_mutable_latest_url(url); !m) return std::unexpected(m.error());
  auto manifest = fetch_signed_manifest(ctx, url);
  if (!manifest) return std::unexpected(manifest.error());
  TrustBundle b;
  b.manifest = std::move(*manifest);
  b.trust_source = "velmora_fallback";
  b.github_release_url = github_release_page;
  b.trust_fallback_tip = tip.value_or("");
  return b;
}

// Takes one source in a fixed order: the local pair, the website if preferred, then GitHub with
// the website as fallback. A failed load of the local pair or the preferred website is final and
// is not replaced by another source.
AttestResult<TrustBundle> load_trust_bundle(const AttestContext& ctx, const VerifyOptions& options) {
  const std::string page =
      ctx.deployment.github_web_base + "/" + options.github_owner + "/" + options.github_repo + "/releases";
  if (options.manifest_path && options.manifest_sig_path) {
    auto m = load_signed_manifest_files(ctx, *options.manifest_path, *options.manifest_sig_path);
    if (!m) return std::unexpected(m.error());
    TrustBundle b;
    b.manifest = std::move(*m);
    b.trust_source = "local";
    b.github_release_url = page;
    return b;
  }
  if (options.prefer_velmora_manifest) return load_velmora_fallback(ctx, options, page, std::nullopt);
  auto gh = fetch_github_release_trust_resolved(ctx, options.github_owner, options.github_repo, options.release_tag,
                                                options.allow_latest);
  if (gh) {
    TrustBundle b;
    b.manifest = std::move(gh->manifest);
    b.trust_source = "github";
    b.github_release_url = std::move(gh->html_url);
    b.sha256sums = std::move(gh->checksums);
    return b;
  }
  const std::string tip = fallback_tip(ctx, options.github_owner, options.github_repo, page);
  auto fb = load_velmora_fallback(ctx, options, page, std::nullopt);
  // When both sources fail, the website's error is returned; the GitHub error appears only in the
  // tip of a successful fallback.
  if (!fb) return std::unexpected(fb.error());
  fb->trust_fallback_tip = tip + " (GitHub error: " + gh.error().display() + ")";
  return fb;
}

// Returns the first candidate whose golden row fits the claimed measurement, going through the
// candidates in the given order for each source. A candidate that names no golden version is
// accepted without a row.
AttestResult<GoldenMatch> match_golden_for_candidates(const AttestContext& ctx,
                                                      const std::vector<const EdgeRelease*>& candidates,
                                                      const Measurement& claimed, const GoldenLoadOptions& golden) {
  std::vector<GoldenLoadOptions> attempts{golden};
  // The second attempt serves the case where the first document loads but has no fitting row. A
  // load error returns at once and never reaches it.
  if (!golden.prefer_website) {
    attempts.push_back(golden);
    attempts.back().prefer_website = true;
  }
  for (const auto& opts : attempts) {
    auto loaded = load_golden_digests(ctx, opts);
    if (!loaded) return std::unexpected(loaded.error());
    for (const EdgeRelease* candidate : candidates) {
      bool accepted = !candidate->golden_version.has_value();
      if (!accepted) {
        auto row = find_golden_release(loaded->manifest.roles, kGoldenRoleQuorvel, kGoldenBackendSnp,
                                       *candidate->golden_version);
        // A missing row counts as no match, so the next candidate is still tried.
        accepted = row && golden_os_pin_matches(*row, claimed);
      }
      if (!accepted) continue;
      // Only the document behind the accepted match touches the floor. It is saved here, before
      // the later steps of finish_verify, and so stays raised even if one of those fails.
      const auto floor = ctx.floor_file(kEpochRoleGoldenDigests);
      if (auto a = assert_epoch_monotonic_at(kEpochRoleGoldenDigests, loaded->manifest.epoch, floor); !a)
        return std::unexpected(a.error());
      if (auto r = remember_epoch_at(floor, loaded->manifest.epoch); !r) return std::unexpected(r.error());
      return GoldenMatch{candidate, candidate->golden_version, loaded->trust_source};
    }
  }
  return std::unexpected(
      AttestError::policy("challenge measurement does not match any golden digests row for this build/code_hash"));
}

// The edge's fields are only claims until the quote is verified in step 8. The steps before it
// narrow them to one release, and step 8 compares the hardware's own measurement with that
// release.
AttestResult<VerifiedEdge> finish_verify(const AttestContext& ctx, const ChallengeOutcome& outcome,
                                         const TrustBundle& bundle, const PeerTlsIdentity& peer,
                                         const std::string& allowlist_host, const VerifyOptions& options) {
  const auto& response = outcome.response;
  const auto& edge = response.edge;
  const auto& manifest = bundle.manifest.manifest;
  const auto edge_floor = ctx.floor_file(kEpochRoleQuorvelEdge);

  // 1. Epoch floor.
  if (auto a = assert_epoch_monotonic_at(kEpochRoleQuorvelEdge, manifest.epoch, edge_floor); !a)
    return std::unexpected(a.error());

  // 2. The quote's report data binds this nonce and the claimed identity.
  if (auto b = quorvel_platform::verify_challenge_report_data(outcome.nonce, response); !b)
    return std::unexpected(AttestError::challenge(b.error().display()));

  // 3. The TLS key the edge claims is the one serving this connection.
  std::string mode;
  // The caller or the signed manifest's policy can turn the binding off. The mode goes into the
  // result, so a skipped check can be told from a match on the key hash or on the certificate
  // hash.
  if (options.skip_session_bind || !manifest.policy.require_session_spki_bind) {
    mode = "skipped";
  } else if (ascii_iequals(edge.tls_cert_spki_sha256, peer.spki_sha256)) {
    mode = "spki";
  } else if (ascii_iequals(edge.tls_cert_spki_sha256, peer.cert_sha256)) {
    mode = "cert_der";
  } else {
    return std::unexpected(AttestError::policy("session SPKI mismatch: edge=" + edge.tls_cert_spki_sha256 +
                                               " peer_spki=" + peer.spki_sha256 + " peer_cert=" + peer.cert_sha256));
  }

  // 4. Allowlist.
  auto candidates = find_matching_releases(ctx, manifest, allowlist_host, edge.build_version, edge.code_hash,
                                           edge.measurement, response.quote_format, edge.policy_hash);
  if (!candidates) return std::unexpected(candidates.error());

  // 5. Golden digests.
  const EdgeRelease* chosen = nullptr;
  std::optional<std::string> golden_version, golden_source;
  // Both branches must leave chosen set, because step 8 dereferences it. Without golden digests
  // the first candidate is taken and golden_source stays empty.
  if (options.require_golden) {
    auto match = match_golden_for_candidates(ctx, *candidates, edge.measurement, options.golden);
    if (!match) return std::unexpected(match.error());
    chosen = match->release;
    golden_version = match->golden_version;
    golden_source = match->trust_source;
  } else {
    if (candidates->empty())
      return std::unexpected(
          AttestError::policy("edge measurement/build/code_hash/policy_hash not on allowlist for this hostname"));
    chosen = candidates->front();
    golden_version = chosen->golden_version;
  }

  // 6. Key ceremony.
  if (options.require_ceremony) {
    auto ceremony = load_ceremony_allowlist(ctx, options.ceremony);
    if (!ceremony) return std::unexpected(ceremony.error());
    const auto& cm = ceremony->manifest;
    // The host and key checks apply only when the ceremony document has at least one active entry.
    if (!cm.active.empty()) {
      bool host_listed = false;
      for (const auto& h : cm.hostnames) host_listed = host_listed || ascii_iequals(h, allowlist_host);
      if (!host_listed)
        return std::unexpected(AttestError::policy("hostname " + allowlist_host + " not on TLS ceremony allowlist"));
      auto row = find_ceremony_release_by_spki(cm, edge.tls_cert_spki_sha256, ctx.now());
      if (!row)
        return std::unexpected(AttestError::policy("serving SPKI " + edge.tls_cert_spki_sha256 +
                                                   " not on TLS ceremony allowlist (publish after key ceremony)"));
      // Being listed is not enough: the golden row of the version named by the ceremony entry must
      // also carry the key_ceremony policy. The digests are loaded again because step 5 keeps only
      // its match and may have been turned off.
      auto golden = load_golden_digests(ctx, options.golden);
      if (!golden) return std::unexpected(golden.error());
      auto grow = find_golden_release(golden->manifest.roles, kGoldenRoleQuorvel, kGoldenBackendSnp, row->golden_version);
      if (!grow) return std::unexpected(grow.error());
      // An absent policy compares unequal to any text, so it is refused too and shown as None.
      if (grow->tls_key_policy != std::optional<std::string>("key_ceremony")) {
        const std::string shown = grow->tls_key_policy ? "Some(\"" + *grow->tls_key_policy + "\")" : "None";
        return std::unexpected(AttestError::policy("ceremony SPKI golden_version " + row->golden_version +
                                                   " tls_key_policy=" + shown + " (want key_ceremony)"));
      }
    }
  }

  // 7. The code hash is published with the release.
  if (auto c = cross_check_code_hash_for_edge(ctx, edge.code_hash, edge.build_version, ctx.deployment.github_owner,
                                              ctx.deployment.edge_repo, bundle.sha256sums);
      !c)
    return std::unexpected(c.error());

  // 8. The hardware evidence and its measurement.
  const bool reject_debug = manifest.policy.reject_debug;
  nlohmann::ordered_json hardware;
  switch (response.quote_format) {
    case QuoteFormat::SgxReport:
      return std::unexpected(
          AttestError::policy("quote_format=sgx_report is not remotely verifiable; reject for internet clients"));
    case QuoteFormat::SnpReport: {
      auto report = verify_snp_report(response.quote_b64, reject_debug, ctx.kds);
      if (!report) return std::unexpected(report.error());
      // The kind is checked first, because the digest read below belongs to this kind of
      // measurement only.
      if (chosen->measurement.kind != Measurement::Kind::LaunchDigest)
        return std::unexpected(AttestError::policy("snp_report quote but allowlist measurement is mrenclave"));
      // The allowlist holds the canonical form, so the report's raw measurement is converted
      // before the comparison.
      const std::string canonical = challenge_canonical_launch_digest(report->launch_measurement);
      if (!ascii_iequals(canonical, chosen->measurement.launch_digest))
        return std::unexpected(AttestError::policy("quote MEASUREMENT (challenge-canonical " + canonical +
                                                   ") != allowlist composed launch_digest " +
                                                   chosen->measurement.launch_digest));
      hardware = snp_hardware(*report, canonical);
      break;
    }
    case QuoteFormat::SgxDcapEcdsa: {
      auto report = verify_sgx_dcap_quote(response.quote_b64, reject_debug, ctx.pcs);
      if (!report) return std::unexpected(report.error());
      if (chosen->measurement.kind != Measurement::Kind::Mrenclave)
        return std::unexpected(AttestError::policy("sgx_dcap_ecdsa quote but allowlist measurement is launch_digest"));
      if (!ascii_iequals(report->mrenclave, chosen->measurement.value))
        return std::unexpected(AttestError::policy("quote MRENCLAVE " + report->mrenclave + " != allowlist " +
                                                   chosen->measurement.value));
      hardware = sgx_hardware(*report);
      break;
    }
  }

  // 10. Only a verification that passed every check raises the edge's floor.
  if (auto r = remember_epoch_at(edge_floor, manifest.epoch); !r) return std::unexpected(r.error());

  VerifiedEdge v;
  v.endpoint = outcome.base_url;
  v.hostname = allowlist_host;
  v.quote_format = std::string(quorvel_platform::quote_format_name(response.quote_format));
  v.build_version = edge.build_version;
  v.code_hash = edge.code_hash;
  v.measurement = edge.measurement;
  v.golden_version = std::move(golden_version);
  v.golden_trust_source = std::move(golden_source);
  v.tls_cert_spki_sha256 = edge.tls_cert_spki_sha256;
  v.peer_spki_sha256 = peer.spki_sha256;
  v.session_bind_mode = std::move(mode);
  v.manifest_epoch = manifest.epoch;
  v.manifest_key_id = bundle.manifest.key_id;
  v.trust_source = bundle.trust_source;
  v.github_release_url = bundle.github_release_url;
  v.trust_fallback_tip = bundle.trust_fallback_tip;
  v.hardware = std::move(hardware);
  const int64_t now = ctx.now();
  // A clock set before 1970 gives 0; the cast alone would turn a negative time into a huge one.
  v.verified_at_unix = now < 0 ? 0 : static_cast<uint64_t>(now);
  return v;
}

AttestResult<VerifiedEdge> verify_quorvel_edge(const AttestContext& ctx, const VerifyOptions& options) {
  auto endpoint = parse_endpoint(options.endpoint);
  if (!endpoint) return std::unexpected(endpoint.error());
  // The override changes only the name checked against the allowlists; the connection and the
  // challenge still go to the endpoint.
  const std::string host = options.hostname_override && !options.hostname_override->empty()
                               ? *options.hostname_override
                               : endpoint->host;
  // Read before the challenge, so an edge that cannot be reached ends the run before any nonce is
  // made. Step 3 of finish_verify compares this identity with the claimed key.
  auto peer = fetch_peer_tls_identity(endpoint->probe_host, endpoint->port, ctx.tls);
  if (!peer) return std::unexpected(peer.error());

  std::array<uint8_t, 32> nonce{};
  // RAND_bytes reports success as 1. Going on after a failure could send a predictable nonce, and
  // the answer would no longer prove that it is fresh.
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
    return std::unexpected(AttestError::challenge("nonce: the random generator failed"));
  auto outcome = challenge_edge(ctx, options.endpoint, nonce);
  if (!outcome) return std::unexpected(outcome.error());

  auto bundle = choose_bundle(ctx, options, *outcome, host);
  if (!bundle) return std::unexpected(bundle.error());
  return finish_verify(ctx, *outcome, *bundle, *peer, host, options);
}

}  // namespace velmora::quorvel_attest
