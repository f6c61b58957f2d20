#pragma once
// The error of every native verification step: one of seven kinds, each carrying one text,
// displayed as the kind's prefix followed by the text ("quote: SNP VCEK/chain verify: ...").
#include <expected>
#include <string>
#include <string_view>

namespace velmora::quorvel_attest {

struct AttestError {
  enum class Kind {
    Http,       // "http: "      transport failures, bad URLs, unreadable bodies
    Tls,        // "tls: "       the TLS key probe
    Manifest,   // "manifest: "  unreadable or invalid trust documents
    Challenge,  // "challenge: " the challenge exchange and the report-data binding
    Quote,      // "quote: "     undecodable or unverifiable hardware evidence
    Policy,     // "policy: "    a document or the evidence contradicts the trust rules
    Io,         // "io: "        local files
  };
  Kind kind;
  std::string text;

  static AttestError http(std::string t) { return {Kind::Http, std::move(t)}; }
  static AttestError tls(std::string t) { return {Kind::Tls, std::move(t)}; }
  static AttestError manifest(std::string t) { return {Kind::Manifest, std::move(t)}; }
  static AttestError challenge(std::string t) { return {Kind::Challenge, std::move(t)}; }
  static AttestError quote(std::string t) { return {Kind::Quote, std::move(t)}; }
  static AttestError policy(std::string t) { return {Kind::Policy, std::move(t)}; }
  static AttestError io(std::string t) { return {Kind::Io, std::move(t)}; }

  static std::string_view prefix(Kind k) {
    switch (k) {
      case Kind::Http: return "http: ";
      case Kind::Tls: return "tls: ";
      case Kind::Manifest: return "manifest: ";
      case Kind::Challenge: return "challenge: ";
      case Kind::Quote: return "quote: ";
      case Kind::Policy: return "policy: ";
      case Kind::Io: return "io: ";
    }
    return "";
  }
  std::string display() const { return std::string(prefix(kind)) + text; }
  bool operator==(const AttestError&) const = default;
};

template <class T>
using AttestResult = std::expected<T, AttestError>;

}  // namespace velmora::quorvel_attest
