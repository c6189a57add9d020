// Pairing's SPAKE2, transcript and MACs, written afresh on @noble/curves (ed25519) and
// node:crypto, as an independent peer.
//
//   node spake2_peer.mjs    stdin: JSON array of requests, stdout: JSON array of results
//
// Requests (byte strings as hex, the password as the already canonical text):
//   {"op": "spake2", "password", "scalar", "peer"?}  -> {"message", "key"?}
//       scalar: x, 32 bytes little-endian; with a peer message the key is derived too
//   {"op": "mac", "key", "exporter", "host_key", "device_key"}  -> {"transcript", "host", "device"}
// A request that throws gives {"error": message} in its place.
import { createHash, createHmac } from 'node:crypto';
import { ed25519 } from '@noble/curves/ed25519.js';
import { answerBatch } from './peer_io.mjs';

const Point = ed25519.Point;
const L = Point.Fn.ORDER;

const PAIRING_LABEL = Buffer.from('vorblen-pair-v1', 'ascii');
const ELEMENT_SEED = Buffer.from('vorblen-pair-v1 element S', 'ascii');
const SIDE = 0x53;

const fromHex = (text) => Buffer.from(text, 'hex');
const toHex = (bytes) => Buffer.from(bytes).toString('hex');
const sha256 = (...parts) => parts.reduce((h, p) => h.update(p), createHash('sha256')).digest();
const sha512 = (...parts) => parts.reduce((h, p) => h.update(p), createHash('sha512')).digest();

function lengthPrefixed(bytes) {
  const length = Buffer.alloc(8);
  length.writeBigUInt64BE(BigInt(bytes.length));
  return Buffer.concat([length, bytes]);
}

const littleEndianToBigInt = (bytes) => BigInt('0x' + (toHex(Buffer.from(bytes).reverse()) || '0'));
function bigIntToLittleEndian(n, size) {
  return Buffer.from(n.toString(16).padStart(size * 2, '0'), 'hex').reverse();
}

// A strict decode: canonical y, on the curve, in the prime-order subgroup and not of small order.
function decodeSubgroupPoint(bytes) {
  const point = Point.fromBytes(Uint8Array.from(bytes), false);
  if (point.isSmallOrder() || !point.isTorsionFree()) throw new Error('not in the prime-order subgroup');
  return point;
}

function elementS() {
  for (let counter = 0; ; counter++) {
    const counterBytes = Buffer.alloc(4);
    counterBytes.writeUInt32BE(counter);
    try {
      return decodeSubgroupPoint(sha256(ELEMENT_SEED, counterBytes));
    } catch {
      // not a point of the group: try the next counter
    }
  }
}
const S = elementS();

const passwordScalar = (password) =>
  littleEndianToBigInt(sha512(lengthPrefixed(PAIRING_LABEL), lengthPrefixed(Buffer.from(password, 'utf8')))) % L;

function spake2(request) {
  const x = littleEndianToBigInt(fromHex(request.scalar));
  const w = passwordScalar(request.password);
  const own = Buffer.concat([Buffer.from([SIDE]), Point.BASE.multiply(x).add(S.multiply(w)).toBytes()]);
  const result = { message: toHex(own) };
  if (request.peer !== undefined) {
    const peer = fromHex(request.peer);
    if (peer.length !== 33 || peer[0] !== SIDE) throw new Error('bad message');
    const k = decodeSubgroupPoint(peer.subarray(1)).subtract(S.multiply(w)).multiply(x);
    const [lower, higher] = Buffer.compare(own, peer) < 0 ? [own, peer] : [peer, own];
    result.key = toHex(sha256(lengthPrefixed(PAIRING_LABEL), lengthPrefixed(lower), lengthPrefixed(higher),
      lengthPrefixed(Buffer.from(k.toBytes())), lengthPrefixed(bigIntToLittleEndian(w, 32))));
  }
  return result;
}

function mac(request) {
  const transcript = Buffer.concat([PAIRING_LABEL, fromHex(request.exporter), fromHex(request.host_key),
    fromHex(request.device_key)]);
  const key = fromHex(request.key);
  const hmac = (label) => createHmac('sha256', key).update(label).update(transcript).digest();
  return { transcript: toHex(transcript), host: toHex(hmac('host')), device: toHex(hmac('device')) };
}

function answer(request) {
  switch (request.op) {
    case 'spake2':
      return spake2(request);
    case 'mac':
      return mac(request);
    default:
      throw new Error(`unknown op ${request.op}`);
  }
}

await answerBatch(answer);
