/*
 * Turns JSON values into one fixed text, so that equal content gives equal bytes to hash or sign.
 * A recursive writer walks the value, sorts object members, and hands strings and floats to the
 * public writers. The payload hash runs that text through SHA-256 and base64url; the signing bytes
 * run the signed envelope members through the same writer. The two are linked by payload_hash,
 * which must be filled in before the signing bytes are taken. Any change to the text produced here
 * changes hashes and signatures.
 */
#include "velmora/vrim_envelope/canonical.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "velmora/core/json_depth.hpp"
#include "velmora/core/json_dump.hpp"
#include "velmora/vrim_crypto/base64url.hpp"
#include "velmora/vrim_crypto/hash.hpp"
#include "velmora/vrim_crypto/secure.hpp"

namespace velmora::vrim_envelope::canonical {

void write_string(std::string_view text, std::string& out) {
  core::append_json_string(out, text, {.del_and_c1 = true});
}

void write_double(double d, std::string& out) {
  // Negative zero compares equal to zero, so both land here and the sign bit tells them apart.
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0.0";
    return;
  }
  // Shortest round-trip digits, read off the scientific form "d.ddde±XX".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, size_t(res.ptr - buf));
  bool negative = false;
  if (s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  const size_t epos = s.find('e');
  std::string digits;
  for (char c : s.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  // from_chars accepts a minus but not a plus, so a plus is stepped over. Parsing also drops the
  // zero padding: "-07" becomes -7.
  std::from_chars(s.data() + epos + 1 + (s[epos + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);

  if (negative) out.push_back('-');
  const int n = static_cast<int>(digits.size());
  // Plain notation covers exponents -5 to 15: 1e15 is written as 1000000000000000.0, while 1e16
  // stays 1e+16 and 0.000001 becomes 1e-6.
  if (exp >= -5 && exp <= 15) {
    if (exp >= 0) {
      // Integer part: digits 0..exp, padded with zeros.
      for (int i = 0; i <= exp; ++i) out.push_back(i < n ? digits[size_t(i)] : '0');
      out.push_back('.');
      // Digits left over form the fraction. Otherwise a ".0" is added, which keeps the float 100.0
      // distinct from the integer 100.
      if (n > exp + 1) {
        out.append(digits, size_t(exp + 1));
      } else {
        out.push_back('0');
      }
    } else {
      // For 0.00001 the exponent is -5 and the digits are "1": four zeros follow the point, then
      // the digit.
      out += "0.";
      out.append(size_t(-exp - 1), '0');
      out += digits;
    }
  } else {
    out.push_back(digits[0]);
    // A single digit takes no point, as in 5e-324.
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    out += std::to_string(exp < 0 ? -exp : exp);
  }
}

namespace {

// The canonical text of a payload is its plaintext: the buffer grows with reserve_wiping, so no
// reallocation leaves a copy behind.
std::expected<void, Error> write_nested(const Value& v, std::string& out, size_t depth) {
  // The longest cases fit in 32 bytes: a 64-bit integer needs at most 20 characters and a double
  // 24.
  vrim_crypto::reserve_wiping(out, out.size() + 32);  // any literal, number or punctuation
  switch (v.type()) {
    case Value::value_t::null: out += "null"; return {};
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return {};
    case Value::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return {};
    case Value::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return {};
    case Value::value_t::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) return std::unexpected(Error::canonicalization("non-finite number"));
      write_double(d, out);
      return {};
    }
    case Value::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      vrim_crypto::reserve_wiping(out, out.size() + 6 * s.size() + 32);  // the string writer's own bound
      write_string(s, out);
      return {};
    }
    case Value::value_t::array: {
      // depth counts the containers around this one. Checking before the recursion bounds stack
      // use; on failure `out` keeps the text written so far.
      if (depth >= core::kMaxJsonDepth) return std::unexpected(Error::canonicalization(std::string(core::kJsonTooDeep)));
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        if (auto r = write_nested(item, out, depth + 1); !r) return r;
      }
      out.push_back(']');
      return {};
    }
    case Value::value_t::object: {
      if (depth >= core::kMaxJsonDepth) return std::unexpected(Error::canonicalization(std::string(core::kJsonTooDeep)));
      // Pointers into `v` are sorted, so neither names nor values are copied; `v` must stay
      // unchanged while they are in use.
      std::vector<std::pair<const std::string*, const Value*>> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
      // std::string compares as unsigned bytes, which is the order wanted.
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : members) {
        if (!first) out.push_back(',');
        first = false;
        // The 33 is the string writer's spare 32 plus one for the colon.
        vrim_crypto::reserve_wiping(out, out.size() + 6 * key->size() + 33);
        write_string(*key, out);
        out.push_back(':');
        if (auto r = write_nested(*value, out, depth + 1); !r) return r;
      }
      out.push_back('}');
      return {};
    }
    case Value::value_t::binary:
    case Value::value_t::discarded: break;
  }
  return std::unexpected(Error::canonicalization("unsupported value"));
}

}  // namespace

std::expected<void, Error> write_canonical(const Value& v, std::string& out) { return write_nested(v, out, 0); }

// The error check comes last on purpose: a failed write can leave part of the payload in `text`,
// and that must be wiped as well. The digest of such a partial text is discarded.
std::expected<std::string, Error> payload_hash(const Value& payload) {
  std::string text;
  auto written = write_canonical(payload, text);
  auto digest = vrim_crypto::hash::sha256(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  vrim_crypto::secure_wipe(text.data(), text.size());
  if (!written) return std::unexpected(written.error());
  return vrim_crypto::base64url::encode(digest);
}

// The payload itself is absent and is represented by payload_hash; meta and sig are absent too.
// Insertion order has no effect on the signed bytes, because the canonical writer sorts the names.
Value signed_fields_object(const Envelope& env) {
  Value o = Value::object();
  o["vrim_version"] = env.vrim_version;
  o["alg"] = env.alg;
  o["enc"] = env.enc;
  o["kid"] = env.kid;
  o["recipient"] = env.recipient;
  o["ts"] = env.ts;
  o["nonce"] = env.nonce;
  o["payload_hash"] = env.payload_hash;
  if (env.ciphertext) o["ciphertext"] = *env.ciphertext;
  if (env.iv) o["iv"] = *env.iv;
  if (env.aad) o["aad"] = *env.aad;
  if (env.engine_id) o["engine_id"] = *env.engine_id;
  if (env.e2e) o["e2e"] = *env.e2e;
  return o;
}

std::expected<std::vector<uint8_t>, Error> signing_bytes(const Envelope& env) {
  std::string text;
  if (auto r = write_canonical(signed_fields_object(env), text); !r) return std::unexpected(r.error());
  return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace velmora::vrim_envelope::canonical
