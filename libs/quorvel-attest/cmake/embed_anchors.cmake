# Writes the pinned attestation roots as a C++ source.
# Inputs: ANCHORS (the resources/trust-anchors folder), OUT (the source to write).
set(entries
  "amd_milan_ark:amd/milan/ark.pem" "amd_milan_ask:amd/milan/ask.pem"
  "amd_genoa_ark:amd/genoa/ark.pem" "amd_genoa_ask:amd/genoa/ask.pem"
  "amd_turin_ark:amd/turin/ark.pem" "amd_turin_ask:amd/turin/ask.pem"
  "intel_sgx_root:intel/sgx-root-ca.pem")
set(body "")
foreach(entry IN LISTS entries)
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 file)
  file(READ "${ANCHORS}/${file}" text)
  string(REGEX MATCH "-----BEGIN CERTIFICATE-----[A-Za-z0-9+/=\r\n]+-----END CERTIFICATE-----" pem "${text}")
  if(NOT pem)
    message(FATAL_ERROR "${ANCHORS}/${file} holds no PEM certificate")
  endif()
  string(REPLACE "\r" "" pem "${pem}")
  string(APPEND body "std::string_view ${name}_pem() {\n  static constexpr char k[] = R\"PEM(${pem}\n)PEM\";\n  return {k, sizeof(k) - 1};\n}\n\n")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated at build time from resources/trust-anchors. Do not edit.\n"
  "#include \"velmora/quorvel-attest/trust_anchors.hpp\"\n\n"
  "namespace velmora::quorvel_attest::pinned {\n\n${body}}  // namespace velmora::quorvel_attest::pinned\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
