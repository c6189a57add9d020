// ML-KEM-1024 of @noble/post-quantum as an independent peer.
//
//   node mlkem_peer.mjs            stdin: JSON array of requests, stdout: JSON array of results
//   node mlkem_peer.mjs bench N    stdout: {"keygen": ops/s, "encapsulate": ops/s, "decapsulate": ops/s}
//
// Requests (byte strings as hex; seed and msg may be left out for fresh randomness):
//   {"op": "keygen", "seed": d||z}            -> {"ek", "dk"}
//   {"op": "encapsulate", "ek", "msg"}        -> {"ct", "ss"}
//   {"op": "decapsulate", "dk", "ct"}         -> {"ss"}
// A request that throws gives {"error": message} in its place.
import { ml_kem1024 } from '@noble/post-quantum/ml-kem.js';
import { answerBatch } from './peer_io.mjs';

const fromHex = (text) => Uint8Array.from(Buffer.from(text, 'hex'));
const toHex = (bytes) => Buffer.from(bytes).toString('hex');

function answer(request) {
  switch (request.op) {
    case 'keygen': {
      const { publicKey, secretKey } = ml_kem1024.keygen(request.seed ? fromHex(request.seed) : undefined);
      return { ek: toHex(publicKey), dk: toHex(secretKey) };
    }
    case 'encapsulate': {
      const msg = request.msg ? fromHex(request.msg) : undefined;
      const { cipherText, sharedSecret } = ml_kem1024.encapsulate(fromHex(request.ek), msg);
      return { ct: toHex(cipherText), ss: toHex(sharedSecret) };
    }
    case 'decapsulate':
      return { ss: toHex(ml_kem1024.decapsulate(fromHex(request.ct), fromHex(request.dk))) };
    default:
      throw new Error(`unknown op ${request.op}`);
  }
}

function opsPerSecond(n, op) {
  op();  // warm up the JIT
  const start = process.hrtime.bigint();
  for (let i = 0; i < n; i++) op();
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  return n / seconds;
}

function bench(n) {
  const { publicKey, secretKey } = ml_kem1024.keygen();
  const { cipherText } = ml_kem1024.encapsulate(publicKey);
  return {
    keygen: opsPerSecond(n, () => ml_kem1024.keygen()),
    encapsulate: opsPerSecond(n, () => ml_kem1024.encapsulate(publicKey)),
    decapsulate: opsPerSecond(n, () => ml_kem1024.decapsulate(cipherText, secretKey)),
  };
}

if (process.argv[2] === 'bench') {
  process.stdout.write(JSON.stringify(bench(Number(process.argv[3] ?? 200))) + '\n');
} else {
  await answerBatch(answer);
}
