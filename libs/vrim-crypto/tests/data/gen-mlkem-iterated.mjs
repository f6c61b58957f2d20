// Writes mlkem768-iterated.json: ML-KEM-768 run 10,000 times by the noble implementation
// (web/node_modules), every output folded into one running hash. Run from anywhere:
//   node libs/vrim-crypto/tests/data/gen-mlkem-iterated.mjs [rounds]
// Each round, with `rand` one SHAKE128 stream of the empty input and `acc` a second SHAKE128
// that absorbs everything the round produces:
//   d || z = rand(64); (ek, dk) = KeyGen(d || z);     acc <- ek, dk
//   m = rand(32);      (c, K) = Encaps(ek, m);        acc <- c, K   (Decaps(dk, c) must be K)
//   c' = rand(1088);   K' = Decaps(dk, c');           acc <- K'     (implicit rejection)
// and the value is the first 32 bytes squeezed from `acc` after the last round.
import { writeFileSync } from 'node:fs';
import * as E from '../../../../tests/fakes/vrim-engine.mjs';

const nm = new URL('../../../../web/node_modules/', import.meta.url);
const { shake128 } = await import(new URL('@noble/hashes/sha3.js', nm).href);

const rounds = Number(process.argv[2] ?? 10000);
const rand = shake128.create({});
const acc = shake128.create({});
for (let i = 0; i < rounds; i++) {
  const { publicKey: ek, secretKey: dk } = E.ml_kem768.keygen(rand.xof(64));
  acc.update(ek).update(dk);
  const { cipherText, sharedSecret } = E.ml_kem768.encapsulate(ek, rand.xof(32));
  if (E.hex(E.ml_kem768.decapsulate(cipherText, dk)) !== E.hex(sharedSecret)) throw new Error(`round ${i}: decaps`);
  acc.update(cipherText).update(sharedSecret);
  acc.update(E.ml_kem768.decapsulate(rand.xof(1088), dk));
}
const value = { rounds, shake128: E.hex(acc.xof(32)) };
if (rounds === 10000) writeFileSync(new URL('mlkem768-iterated.json', import.meta.url), JSON.stringify(value, null, 1) + '\n');
console.log(JSON.stringify(value));
