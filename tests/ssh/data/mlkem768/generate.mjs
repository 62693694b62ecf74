// Writes vectors.txt: ML-KEM-768 known answers from an independent
// implementation, for tests/ssh/mlkem768_test.cpp. Inputs are derived from
// fixed labels, so a rerun gives the same file. See README.md for how to run.
import { createHash } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';

const hex = (b) => Buffer.from(b).toString('hex');
const derive = (label, alg) => new Uint8Array(createHash(alg).update(label).digest());

// Seeds: two derived ones plus the extremes (all zero, all 0xff).
const inputs = [
  { seed: derive('quoll mlkem768 seed 0', 'sha512'), m: derive('quoll mlkem768 message 0', 'sha256') },
  { seed: derive('quoll mlkem768 seed 1', 'sha512'), m: derive('quoll mlkem768 message 1', 'sha256') },
  { seed: new Uint8Array(64), m: new Uint8Array(32).fill(0xff) },
];

const lines = [
  '# ML-KEM-768 known answers made by @noble/post-quantum (see README.md).',
  '# seed = d || z; reject_* is the ciphertext with byte reject_index XORed',
  '# with reject_xor, and the implicit-rejection secret its decapsulation gives.',
];
inputs.forEach(({ seed, m }, i) => {
  const { publicKey: ek, secretKey: dk } = ml_kem768.keygen(seed);
  const { cipherText: ct, sharedSecret: ss } = ml_kem768.encapsulate(ek, m);
  if (hex(ml_kem768.decapsulate(ct, dk)) !== hex(ss)) throw new Error('decapsulation mismatch');
  // Spread the tampered byte over both ciphertext parts (u, then v).
  const rejectIndex = [0, 1000, ct.length - 1][i];
  const rejectXor = [0x01, 0x80, 0x10][i];
  const bad = Uint8Array.from(ct);
  bad[rejectIndex] ^= rejectXor;
  const rejectSs = ml_kem768.decapsulate(bad, dk);
  if (hex(rejectSs) === hex(ss)) throw new Error('tampered ciphertext was accepted');
  lines.push('', `count = ${i}`, `seed = ${hex(seed)}`, `ek = ${hex(ek)}`, `dk = ${hex(dk)}`,
             `m = ${hex(m)}`, `ct = ${hex(ct)}`, `ss = ${hex(ss)}`,
             `reject_index = ${rejectIndex}`, `reject_xor = ${rejectXor}`, `reject_ss = ${hex(rejectSs)}`);
});

const out = process.argv[2] ?? 'vectors.txt';
writeFileSync(out, lines.join('\n') + '\n');
console.log(`wrote ${inputs.length} vectors to ${out}`);
