/*
 * Carries the reason a key agreement step failed, as a kind with the details that kind needs,
 * which the factories fill in and `to_string` puts into words.
 */
#pragma once
#include <cstddef>
#include <string>

namespace velmora::vrim_transport::error {

class Error {
 public:
  enum class Kind { InvalidShareLength, MlKem, X25519 };

  // Also used for encapsulation keys of a wrong length; (1120, 1000) reads "expected 1120, got
  // 1000".
  static Error invalid_share_length(size_t expected, size_t got) {
    Error e(Kind::InvalidShareLength);
    e.expected_ = expected;
    e.got_ = got;
    return e;
  }
  static Error ml_kem(std::string text) {
    Error e(Kind::MlKem);
    e.text_ = std::move(text);
    return e;
  }
  static Error x25519() { return Error(Kind::X25519); }

  Kind kind() const { return kind_; }
  std::string to_string() const {
    switch (kind_) {
      case Kind::InvalidShareLength:
        return "invalid share length: expected " + std::to_string(expected_) + ", got " + std::to_string(got_);
      case Kind::MlKem: return "ml-kem error: " + text_;
      case Kind::X25519: return "x25519 error";
    }
    // Reached only if `kind_` holds a value outside the enumeration.
    return text_;
  }

 private:
  explicit Error(Kind k) : kind_(k) {}
  Kind kind_;
  // Meaningful only for `InvalidShareLength`; zero for the other kinds.
  size_t expected_ = 0, got_ = 0;
  std::string text_;
};

}  // namespace velmora::vrim_transport::error
