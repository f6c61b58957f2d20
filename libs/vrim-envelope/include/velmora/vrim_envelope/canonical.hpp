#pragma once
// The canonical JSON form on which payload hashes and envelope signatures are computed:
// members sorted by the bytes of their names, no white space, fixed escapes, integers in
// decimal, floats in shortest round-trip form.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/vrim_envelope/envelope.hpp"
#include "velmora/vrim_envelope/error.hpp"

namespace velmora::vrim_envelope::canonical {

using error::Error;

// Appends the canonical form of `v`; fails on a NaN or infinite float, and on arrays and
// objects nested deeper than core::kMaxJsonDepth ("recursion limit exceeded").
std::expected<void, Error> write_canonical(const Value& v, std::string& out);
// Appends one canonical JSON string.
void write_string(std::string_view text, std::string& out);
// A finite double in the canonical text form ("1.0", "0.00001", "1e+16", "1.5e-7", "-0").
void write_double(double d, std::string& out);

// base64url SHA-256 of the canonical payload (43 characters).
std::expected<std::string, Error> payload_hash(const Value& payload);

// The members the signature covers, with the envelope's values.
Value signed_fields_object(const Envelope& env);
// The canonical form of that object: the exact bytes that are signed.
std::expected<std::vector<uint8_t>, Error> signing_bytes(const Envelope& env);

}  // namespace velmora::vrim_envelope::canonical
