// Remote address records written afresh as an independent peer: the day keys and the record
// key on @noble/hashes (HKDF-SHA256), the BEP 44 signature on @noble/curves (ed25519, strict
// RFC 8032 verification), ChaCha20-Poly1305 on node:crypto, and the record layout read and
// written by this script's own code.
//
//   node record_peer.mjs    stdin: JSON array of requests, stdout: JSON array of results
//
// Requests (byte strings as hex, sequences and times as decimal strings: they are i64/u64):
//   {"op": "check", "ticket", "public_key", "seq", "value", "signature"}
//       -> {"day_key", "verified", "expiry", "entries": [{"kind", "family", "ip", "port"}]}
//          day_key: this ticket's public key of the sequence's UTC day; verified: the signature
//          checks over the BEP 44 signing input; then the decrypted record, its fields as stored
//   {"op": "seal", "ticket", "seq", "expiry", "entries": [{"kind", "family", "ip", "port"}]}
//       -> {"public_key", "seq", "value", "signature"}: a record sealed and signed by this script
// A request that throws gives {"error": message} in its place.
import crypto from 'node:crypto';
import { ed25519 } from '@noble/curves/ed25519.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { answerBatch } from './peer_io.mjs';

const fromHex = (text) => Buffer.from(text, 'hex');
const toHex = (bytes) => Buffer.from(bytes).toString('hex');
const ascii = (text) => Buffer.from(text, 'latin1');

const SALT = ascii('vorblen/remote/v1');
const AAD_LABEL = ascii('vorblen/remote/record/v1');
const RECORD_SIZE = 220;
const VALUE_SIZE = 248;
const DAY = 86400n;

function u64be(value) {
  const out = Buffer.alloc(8);
  out.writeBigUInt64BE(BigInt.asUintN(64, value));
  return out;
}

// floor division, also for negative times
function dayOf(seq) {
  const q = seq / DAY;
  return seq % DAY < 0n ? q - 1n : q;
}

const derive = (ticket, ...info) => Buffer.from(hkdf(sha256, ticket, SALT, Buffer.concat(info), 32));
const daySeed = (ticket, seq) => derive(ticket, ascii('lookup-sign'), u64be(dayOf(seq)));
const sealKey = (ticket) => derive(ticket, ascii('record-seal'));
const aad = (publicKey, seq) => Buffer.concat([AAD_LABEL, publicKey, u64be(seq)]);

function signingInput(seq, value) {
  return Buffer.concat([ascii(`3:seqi${seq.toString()}e1:v${value.length}:`), value]);
}

function parseRecord(plain) {
  if (plain.length !== RECORD_SIZE || plain[0] !== 1) throw new Error('bad header');
  const expiry = plain.readBigUInt64BE(1);
  const count = plain[9];
  if (count > 8) throw new Error('bad count');
  const entries = [];
  let at = 10;
  for (let i = 0; i < count; i++) {
    const kind = plain[at];
    const family = plain[at + 1];
    const size = family === 4 ? 4 : family === 6 ? 16 : 0;
    if (size === 0) throw new Error('bad family');
    const ip = toHex(plain.subarray(at + 2, at + 2 + size));
    const port = plain.readUInt16BE(at + 2 + size);
    entries.push({ kind, family, ip, port });
    at += 4 + size;
  }
  if (plain.subarray(at).some((b) => b !== 0)) throw new Error('bytes after the entries');
  return { expiry: expiry.toString(), entries };
}

function writeRecord(expiry, entries) {
  const plain = Buffer.alloc(RECORD_SIZE);
  plain[0] = 1;
  plain.writeBigUInt64BE(BigInt(expiry), 1);
  plain[9] = entries.length;
  let at = 10;
  for (const entry of entries) {
    const ip = fromHex(entry.ip);
    plain[at] = entry.kind;
    plain[at + 1] = entry.family;
    ip.copy(plain, at + 2);
    plain.writeUInt16BE(entry.port, at + 2 + ip.length);
    at += 4 + ip.length;
  }
  return plain;
}

function check(request) {
  const ticket = fromHex(request.ticket);
  const seq = BigInt(request.seq);
  const publicKey = fromHex(request.public_key);
  const value = fromHex(request.value);
  const dayKey = Buffer.from(ed25519.getPublicKey(daySeed(ticket, seq)));
  const verified = ed25519.verify(fromHex(request.signature), signingInput(seq, value), publicKey, { zip215: false });
  if (value.length !== VALUE_SIZE) throw new Error('value not 248 bytes');
  const decipher = crypto.createDecipheriv('chacha20-poly1305', sealKey(ticket), value.subarray(0, 12), {
    authTagLength: 16,
  });
  decipher.setAAD(aad(publicKey, seq), { plaintextLength: RECORD_SIZE });
  decipher.setAuthTag(value.subarray(12 + RECORD_SIZE));
  const plain = Buffer.concat([decipher.update(value.subarray(12, 12 + RECORD_SIZE)), decipher.final()]);
  return { day_key: toHex(dayKey), verified, ...parseRecord(plain) };
}

function seal(request) {
  const ticket = fromHex(request.ticket);
  const seq = BigInt(request.seq);
  const seed = daySeed(ticket, seq);
  const publicKey = Buffer.from(ed25519.getPublicKey(seed));
  const nonce = crypto.randomBytes(12);
  const cipher = crypto.createCipheriv('chacha20-poly1305', sealKey(ticket), nonce, { authTagLength: 16 });
  cipher.setAAD(aad(publicKey, seq), { plaintextLength: RECORD_SIZE });
  const body = Buffer.concat([cipher.update(writeRecord(request.expiry, request.entries)), cipher.final()]);
  const value = Buffer.concat([nonce, body, cipher.getAuthTag()]);
  const signature = ed25519.sign(signingInput(seq, value), seed);
  return { public_key: toHex(publicKey), seq: seq.toString(), value: toHex(value), signature: toHex(signature) };
}

function answer(request) {
  switch (request.op) {
    case 'check':
      return check(request);
    case 'seal':
      return seal(request);
    default:
      throw new Error(`unknown op ${request.op}`);
  }
}

await answerBatch(answer);
