#pragma once
// The TLS key probe: a TLS connection of our own to the edge (libssl over TCP, verified
// against the roots given), and the SHA-256 digests of the leaf certificate it presents and
// of that certificate's SubjectPublicKeyInfo.
#include <netdb.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "velmora/quorvel-attest/error.hpp"

namespace velmora::quorvel_attest {

struct PeerTlsIdentity {
  std::string spki_sha256;  // SHA-256 of the DER SubjectPublicKeyInfo (tag and length included), lower-case hex
  std::string cert_sha256;  // SHA-256 of the whole leaf certificate DER, lower-case hex
};

struct TlsProbeOptions {
  std::string_view roots_pem;  // trusted roots (production: the built-in web roots)
  int io_timeout_seconds = 20;
  // The resolver (getaddrinfo's signature; results freed with freeaddrinfo). Tests give one
  // that answers without asking the network.
  int (*resolve)(const char* host, const char* service, const struct addrinfo* hints, struct addrinfo** out) =
      ::getaddrinfo;

  static TlsProbeOptions production();
};

// Connects to host:port (resolver order, first address that accepts), performs the handshake
// by writing "GET /healthz" with "Connection: close", reads once (outcome ignored) and returns
// the leaf's identity. Every failure has the TLS kind: "server name: ...", "tcp host:port: ...",
// "write: ..." (handshake, certificate or write failures), "no peer certificates".
AttestResult<PeerTlsIdentity> fetch_peer_tls_identity(std::string_view host, uint16_t port,
                                                      const TlsProbeOptions& options);

AttestResult<PeerTlsIdentity> identity_from_cert_der(std::span<const uint8_t> cert_der);

// Walks only the certificate's outer structure: "cert not SEQUENCE", "tbs not SEQUENCE",
// "der short" and the element reader's texts.
AttestResult<std::string> spki_sha256_hex(std::span<const uint8_t> cert_der);

struct DerElement {
  uint8_t tag = 0;
  std::span<const uint8_t> content;
  std::span<const uint8_t> rest;
};

// The first DER element: "der truncated", "der length" (indefinite form, or more than four
// length bytes, or length bytes missing), "der out of range".
AttestResult<DerElement> read_tlv(std::span<const uint8_t> bytes);

}  // namespace velmora::quorvel_attest
