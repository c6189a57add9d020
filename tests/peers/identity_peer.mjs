// Identity documents through node:crypto (OpenSSL's PKCS#8 reader and Ed25519) as an
// independent peer.
//
// OpenSSL 3.0 reads only version 1 PKCS#8 (no public key field), so this script walks a
// version 2 document with a generic DER reader of its own, checks every element, and hands
// OpenSSL the same key re-encoded as version 1. The public key OpenSSL derives from the seed can
// then be compared with the one the document carries.
//
//   node identity_peer.mjs    stdin: JSON array of requests, stdout: JSON array of results
//
// Requests (byte strings as hex):
//   {"op": "read", "document", "message"}
//       -> {"type", "carried", "spki", "signature"}: the key type OpenSSL sees, the public key the
//          document carries, the SPKI (DER) of the key OpenSSL derives, its signature of message
//   {"op": "write", "message"}
//       -> {"document", "public_key", "signature"}: a fresh Ed25519 key as a version 2 document
//          of this script's own encoding, its public key and its signature of message
//   {"op": "generate", "type"}  -> {"pkcs8"}: a fresh key of that type as node writes it
// A request that throws gives {"error": message} in its place.
import { createPrivateKey, createPublicKey, generateKeyPairSync, sign } from 'node:crypto';
import { answerBatch } from './peer_io.mjs';

const fromHex = (text) => Buffer.from(text, 'hex');
const toHex = (bytes) => Buffer.from(bytes).toString('hex');

const ED25519_OID = Buffer.from('06032b6570', 'hex');

// One DER element at offset: tag, content and where the next element starts.
function readElement(buffer, offset) {
  if (offset + 2 > buffer.length) throw new Error('truncated element');
  const tag = buffer[offset];
  let length = buffer[offset + 1];
  let start = offset + 2;
  if (length & 0x80) {
    const count = length & 0x7f;
    if (count === 0 || count > 2 || start + count > buffer.length) throw new Error('bad length');
    length = buffer.readUIntBE(start, count);
    if (length < (count === 1 ? 0x80 : 0x100)) throw new Error('length not minimal');
    start += count;
  }
  if (start + length > buffer.length) throw new Error('element overruns');
  return { tag, content: buffer.subarray(start, start + length), end: start + length };
}

function readAll(buffer) {
  const elements = [];
  for (let offset = 0; offset < buffer.length; ) {
    const element = readElement(buffer, offset);
    elements.push(element);
    offset = element.end;
  }
  return elements;
}

function encodeElement(tag, content) {
  const length = content.length < 0x80 ? Buffer.from([content.length]) : Buffer.from([0x81, content.length]);
  return Buffer.concat([Buffer.from([tag]), length, content]);
}

// RFC 5958 OneAsymmetricKey, version 2, of an Ed25519 key (RFC 8410), without attributes.
function readVersion2(document) {
  const outer = readElement(document, 0);
  if (outer.tag !== 0x30 || outer.end !== document.length) throw new Error('not one SEQUENCE');
  const [version, algorithm, privateKey, publicKey, ...rest] = readAll(outer.content);
  if (rest.length !== 0 || publicKey === undefined) throw new Error('wrong number of elements');
  if (version.tag !== 0x02 || toHex(version.content) !== '01') throw new Error('not version 2');
  if (algorithm.tag !== 0x30 || !algorithm.content.equals(ED25519_OID)) throw new Error('not Ed25519');
  if (privateKey.tag !== 0x04) throw new Error('privateKey not an OCTET STRING');
  const seed = readElement(privateKey.content, 0);
  if (seed.tag !== 0x04 || seed.end !== privateKey.content.length || seed.content.length !== 32) {
    throw new Error('CurvePrivateKey not an OCTET STRING of 32');
  }
  if (publicKey.tag !== 0x81 || publicKey.content.length !== 33 || publicKey.content[0] !== 0) {
    throw new Error('publicKey not [1] BIT STRING of 32 bytes');
  }
  return { seed: seed.content, carried: publicKey.content.subarray(1) };
}

function version1(seed) {
  return encodeElement(0x30, Buffer.concat([
    encodeElement(0x02, Buffer.from([0])),
    encodeElement(0x30, ED25519_OID),
    encodeElement(0x04, encodeElement(0x04, seed)),
  ]));
}

function read(request) {
  const { seed, carried } = readVersion2(fromHex(request.document));
  const key = createPrivateKey({ key: version1(seed), format: 'der', type: 'pkcs8' });
  return {
    type: key.asymmetricKeyType,
    carried: toHex(carried),
    spki: toHex(createPublicKey(key).export({ format: 'der', type: 'spki' })),
    signature: toHex(sign(null, fromHex(request.message), key)),
  };
}

function write(request) {
  const { privateKey, publicKey } = generateKeyPairSync('ed25519');
  // node writes version 1: SEQUENCE { version, algorithm, OCTET STRING { OCTET STRING seed } }
  const written = readElement(privateKey.export({ format: 'der', type: 'pkcs8' }), 0);
  const seed = readElement(readAll(written.content)[2].content, 0).content;
  const raw = publicKey.export({ format: 'der', type: 'spki' }).subarray(12);
  const document = encodeElement(0x30, Buffer.concat([
    encodeElement(0x02, Buffer.from([1])),
    encodeElement(0x30, ED25519_OID),
    encodeElement(0x04, encodeElement(0x04, seed)),
    encodeElement(0x81, Buffer.concat([Buffer.from([0]), raw])),
  ]));
  return {
    document: toHex(document),
    public_key: toHex(raw),
    signature: toHex(sign(null, fromHex(request.message), privateKey)),
  };
}

function generate(request) {
  const { privateKey } = generateKeyPairSync(request.type, request.type === 'ec' ? { namedCurve: 'P-256' } : {});
  return { pkcs8: toHex(privateKey.export({ format: 'der', type: 'pkcs8' })) };
}

function answer(request) {
  switch (request.op) {
    case 'read':
      return read(request);
    case 'write':
      return write(request);
    case 'generate':
      return generate(request);
    default:
      throw new Error(`unknown op ${request.op}`);
  }
}

await answerBatch(answer);
