#!/usr/bin/env bash
# Vrim crypto side by side in one run: our ML-KEM-768, request encryption and chunk decryption
# against the noble libraries (JavaScript), and chunk decryption against OpenSSL's raw
# ChaCha20-Poly1305 (`openssl speed -evp chacha20-poly1305 -bytes 1024`, and the same complete
# message in-process). The command's own overhead (argument JSON, records, base64url, session
# lookup) is reported apart. ML-KEM is compared from key bytes on both sides (the JavaScript
# library parses its keys on every call); ours on keys parsed beforehand is shown apart. Targets:
# ML-KEM at least 20x the JavaScript rate; chunk decryption within 1.2x of OpenSSL's time per
# 1 KB. Either side failing a check of its results ends the script without figures.
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=build/test/bench/vrim/bench_vrim
[ -x "$bin" ] || { echo "build first: cmake --preset test && cmake --build --preset test" >&2; exit 1; }
[ -d web/node_modules/@noble/post-quantum ] || { echo "install the web packages first: (cd web && npm ci)" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$bin" --benchmark_format=json --benchmark_min_time=1 >"$tmp/native.json" 2>/dev/null
node bench/vrim/noble-bench.mjs 2 >"$tmp/noble.json"
openssl speed -mr -elapsed -seconds 3 -bytes 1024 -evp chacha20-poly1305 2>/dev/null >"$tmp/speed.txt"

node - "$tmp" <<'JS'
const fs = require('node:fs');
const dir = process.argv[2];
const native = {};
for (const b of JSON.parse(fs.readFileSync(`${dir}/native.json`, 'utf8')).benchmarks)
  native[b.name.replace(/^BM_/, '')] = 1e9 / b.real_time;  // operations per second (times are in ns)
const noble = JSON.parse(fs.readFileSync(`${dir}/noble.json`, 'utf8'));
// Machine-readable `openssl speed` line: +F:<n>:<name>:<bytes per second for each size>
const f = fs.readFileSync(`${dir}/speed.txt`, 'utf8').split('\n').find((l) => l.startsWith('+F:'));
const speed = Number(f.split(':').pop()) / 1024;  // 1 KB messages per second

const fmt = (x) => (x >= 100 ? Math.round(x).toLocaleString('en') : x.toFixed(1));
const rows = [
  ['ML-KEM-768 key generation, to key bytes', native.MlKemKeygen, noble.mlkem_keygen, 'noble'],
  ['ML-KEM-768 encapsulation, from key bytes', native.MlKemEncaps, noble.mlkem_encaps, 'noble'],
  ['ML-KEM-768 decapsulation, from key bytes', native.MlKemDecaps, noble.mlkem_decaps, 'noble'],
  ['ML-KEM-768 encapsulation, key parsed beforehand (ours only)', native.MlKemEncapsParsed, noble.mlkem_encaps, 'noble, from bytes'],
  ['ML-KEM-768 decapsulation, key parsed beforehand (ours only)', native.MlKemDecapsParsed, noble.mlkem_decaps, 'noble, from bytes'],
  ['encrypt_request, 4 KB payload', native.EncryptRequest4K, noble.encrypt_request_4k, 'noble'],
  ['1 KB chunk decryption (bytes)', native.ChunkDecryptBytes1K, noble.chunk_decrypt_bytes_1k, 'noble'],
  ['1 KB chunk decryption (base64url text)', native.ChunkDecrypt1K, noble.chunk_decrypt_1k, 'noble'],
  ['1 KB chunk decryption (bytes)', native.ChunkDecryptBytes1K, speed, 'openssl speed'],
  ['1 KB chunk decryption (bytes)', native.ChunkDecryptBytes1K, native.OpenSslChaChaPoly1K, 'libcrypto, one message'],
];
console.log('| Subject | Ours (per second) | Baseline (per second) | Baseline | Speed-up |');
console.log('|---|---|---|---|---|');
for (const [name, ours, base, what] of rows)
  console.log(`| ${name} | ${fmt(ours)} | ${fmt(base)} | ${what} | ${(ours / base).toFixed(2)}x |`);
const us = (rate) => 1e6 / rate;
console.log();
console.log(`chunk decryption time / openssl speed time: ${(speed / native.ChunkDecryptBytes1K).toFixed(2)} (target at most 1.2)`);
console.log(`chunk decryption time / libcrypto one-message time: ${(native.OpenSslChaChaPoly1K / native.ChunkDecryptBytes1K).toFixed(2)}`);
console.log(`response chunk with its per-chunk key agreement (library): ${us(native.ResponseChunk1K).toFixed(1)} us`);
console.log(`the same through the decrypt command: ${us(native.DecryptCommand1K).toFixed(1)} us; ` +
            `command overhead ${(us(native.DecryptCommand1K) - us(native.ResponseChunk1K)).toFixed(1)} us`);
JS
