/*
 * Assembles the context a verification runs with: deployment values fixed at build time, the web
 * roots, and the production options for TLS, KDS and PCS. With VELMORA_TEST_HOOKS defined, a
 * profile is then laid over these defaults, and a setting it does not name keeps its production
 * value. The profile's data must live as long as the context, so both travel in one
 * CommandContext.
 */
#include "attestation/settings.hpp"

#include "velmora/core/web_roots.hpp"

#ifdef VELMORA_TEST_HOOKS
#include <nlohmann/json.hpp>

#include "test_profile/test_profile.hpp"
#endif

namespace velmora::attestation {

namespace qa = quorvel_attest;

// The values are macros set by the build, so an undefined one stops compilation instead of leaving
// a setting empty.
qa::Deployment build_deployment() {
  qa::Deployment d;
  d.publishing_key_hex = VELMORA_QUORVEL_PUBLISHING_KEY;
  d.default_edge = VELMORA_QUORVEL_DEFAULT_EDGE;
  d.website_base = VELMORA_WEBSITE_BASE;
  d.github_api_base = VELMORA_GITHUB_API_BASE;
  d.github_web_base = VELMORA_GITHUB_WEB_BASE;
  d.github_owner = VELMORA_GITHUB_OWNER;
  d.edge_repo = VELMORA_QUORVEL_EDGE_REPO;
  d.default_release_tag = VELMORA_QUORVEL_RELEASE_TAG;
  d.golden_repo = VELMORA_GOLDEN_REPO;
  d.golden_tag = VELMORA_GOLDEN_TAG;
  return d;
}

namespace {

#ifdef VELMORA_TEST_HOOKS
// Test build only: loopback fakes and test roots named by a profile file.
struct TestProfile {
  std::string roots_pem;
  std::string intel_root_pem;
  qa::SnpTrustAnchors amd;
  bool has_amd = false;
};

void apply_test_profile(CommandContext& out) {
  auto read = test_profile::read();
  if (!read) return;
  const nlohmann::json& j = *read;
  auto profile = std::make_shared<TestProfile>();
  // A missing key, a value that is not text or an obj that is not an object leaves dst as it was.
  // The contains test must come first, because indexing a const JSON object needs an existing key.
  auto text = [&](const nlohmann::json& obj, const char* key, std::string& dst) {
    if (obj.contains(key) && obj[key].is_string()) dst = obj[key].get<std::string>();
  };
  qa::Deployment& d = out.ctx.deployment;
  if (j.contains("deployment")) {
    const auto& dj = j["deployment"];
    text(dj, "publishing_key_hex", d.publishing_key_hex);
    text(dj, "default_edge", d.default_edge);
    text(dj, "website_base", d.website_base);
    text(dj, "github_api_base", d.github_api_base);
    text(dj, "github_web_base", d.github_web_base);
    text(dj, "github_owner", d.github_owner);
    text(dj, "edge_repo", d.edge_repo);
    text(dj, "default_release_tag", d.default_release_tag);
    text(dj, "golden_repo", d.golden_repo);
    text(dj, "golden_tag", d.golden_tag);
  }
  text(j, "roots_pem", profile->roots_pem);
  text(j, "intel_root_pem", profile->intel_root_pem);
  text(j, "kds_base_url", out.ctx.kds.base_url);
  text(j, "pcs_base_url", out.ctx.pcs.base_url);
  if (j.contains("amd_roots") && j["amd_roots"].is_object()) {
    const auto& a = j["amd_roots"];
    // Set even when the object names no product, so an empty amd_roots still replaces the pinned
    // set.
    profile->has_amd = true;
    for (auto [name, roots] : {std::pair{"milan", &profile->amd.milan}, std::pair{"genoa", &profile->amd.genoa},
                               std::pair{"turin", &profile->amd.turin}}) {
      if (!a.contains(name)) continue;
      text(a[name], "ark_pem", roots->ark_pem);
      text(a[name], "ask_pem", roots->ask_pem);
    }
  }
  if (j.contains("now_unix") && j["now_unix"].is_number_integer()) {
    // Only an integer counts: 1700000000 fixes both clocks at that second, while 1700000000.5 or a
    // quoted number is ignored. The lambdas copy the value because the JSON is gone after this
    // function.
    const int64_t now = j["now_unix"].get<int64_t>();
    out.ctx.now_unix = [now] { return now; };
    out.ctx.pcs.now_unix = [now] { return now; };
  }
  if (!profile->roots_pem.empty()) {
    out.ctx.roots_pem = profile->roots_pem;
    out.ctx.tls.roots_pem = profile->roots_pem;
    out.ctx.kds.roots_pem = profile->roots_pem;
    out.ctx.pcs.roots_pem = profile->roots_pem;
  }
  if (!profile->intel_root_pem.empty()) out.ctx.pcs.intel_root_pem = profile->intel_root_pem;
  // The set is swapped as a whole: naming only milan does not keep the pinned genoa and turin
  // roots.
  if (profile->has_amd) out.ctx.kds.anchors = &profile->amd;
  // Keeps the profile alive after return; without this the anchors pointer would dangle. Copies of
  // the context share the ownership.
  out.storage = profile;
}
#endif

}  // namespace

// Callers must hold the whole result while using ctx, not copy ctx out of it.
CommandContext command_context() {
  CommandContext out;
  out.ctx.deployment = build_deployment();
  out.ctx.roots_pem = core::web_roots_pem();
  out.ctx.tls = qa::TlsProbeOptions::production();
  out.ctx.kds = qa::KdsOptions::production();
  out.ctx.pcs = qa::PcsOptions::production();
#ifdef VELMORA_TEST_HOOKS
  // Runs last, as the assignments above would overwrite what the profile sets.
  apply_test_profile(out);
#endif
  return out;
}

}  // namespace velmora::attestation
