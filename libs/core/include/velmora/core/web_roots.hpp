#pragma once
// The built-in copy of the public web root certificates that the native HTTPS clients trust
// (never the system store at run time). Taken from Debian's Mozilla CA set when the program
// is built; locally added authorities are not part of it.
#include <cstddef>
#include <string_view>

namespace velmora::core {

// Every root as PEM text, one certificate after another (usable with CURLOPT_CAINFO_BLOB or
// PEM_read_bio_X509 in a loop).
std::string_view web_roots_pem();

// The number of certificates in web_roots_pem().
size_t web_roots_count();

}  // namespace velmora::core
