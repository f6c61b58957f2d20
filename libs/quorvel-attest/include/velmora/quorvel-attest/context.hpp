#pragma once
// Everything the edge verifier reaches the world with: the deployment's own values (the pinned
// publishing key, the maker's website and GitHub addresses, repositories and tags, the default
// edge) and the network context (HTTPS roots, the TLS probe, AMD's and Intel's certificate
// services, the clock and the epoch-floor folder).
//
// The program fills it from its build settings; tests fill it with loopback fakes, a test CA
// and a test signing key. The library has no address of its own.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "velmora/core/text.hpp"
#include "velmora/quorvel-attest/sgx.hpp"
#include "velmora/quorvel-attest/snp.hpp"
#include "velmora/quorvel-attest/tls_spki.hpp"

namespace velmora::quorvel_attest {

// Fixed names of the documents and paths.
inline constexpr std::string_view kEdgeManifestKeyId = "quorvel-attestation-v1";
inline constexpr std::string_view kEdgeManifestSchema = "velmora-quorvel-edge-manifest/v1";
inline constexpr std::string_view kCeremonySchema = "velmora-quorvel-tls-ceremony/v1";
inline constexpr std::string_view kGoldenSchema = "velmora-golden-digests-manifest/v1";
inline constexpr std::string_view kGoldenKeyId = "golden-digests-v1";
inline constexpr std::string_view kEdgeManifestAsset = "quorvel-edge-attest.json";
inline constexpr std::string_view kSha256SumsAsset = "SHA256SUMS";
inline constexpr std::string_view kGoldenAsset = "golden-digests.json";
inline constexpr std::string_view kEdgeManifestWebPath = "/.well-known/velmora/quorvel-attestation/global/manifest.json";
inline constexpr std::string_view kCeremonyWebPath = "/.well-known/velmora/quorvel-tls-ceremony/manifest.json";
inline constexpr std::string_view kGoldenWebPath = "/.well-known/velmora/golden/manifest.json";
inline constexpr std::string_view kGithubUserAgent = "velmora-quorvel-attest";

// The deployment's values (build settings in the program).
struct Deployment {
  std::string publishing_key_hex;  // the maker's attestation publishing key: 64 hex digits (Ed25519)
  std::string default_edge;        // https origin of the production edge, no trailing "/"
  std::string website_base;        // origin of the maker's website, no trailing "/"
  std::string github_api_base;     // GitHub's API origin
  std::string github_web_base;     // GitHub's web origin (release pages and downloads)
  std::string github_owner;        // the maker's organisation
  std::string edge_repo;           // repository of the edge's releases
  std::string default_release_tag; // edge release read when no tag is known
  std::string golden_repo;         // repository of the golden digests
  std::string golden_tag;          // golden-digest release read by default

  // The host name of the website (what the fallback advice names).
  std::string website_domain() const;
};

struct AttestContext {
  Deployment deployment;
  std::string_view roots_pem;  // roots for HTTPS documents, GitHub and the challenge
  TlsProbeOptions tls;
  KdsOptions kds;
  PcsOptions pcs;
  std::function<int64_t()> now_unix;       // wall clock in seconds (empty: the system clock)
  std::filesystem::path epoch_floor_dir;   // empty: the folder the environment names

  int64_t now() const;
  std::filesystem::path floor_file(std::string_view role) const;
};

// ASCII helpers shared by the trust documents.
using core::ascii_iequals;
using core::ascii_lower;

}  // namespace velmora::quorvel_attest
