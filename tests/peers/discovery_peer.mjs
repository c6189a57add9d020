// LAN discovery datagrams written afresh as an independent peer: the tags on @noble/hashes
// (HMAC-SHA256), the layout by this script's own code.
//
//   node discovery_peer.mjs    stdin: JSON array of requests, stdout: JSON array of results
//
// Request (byte strings as hex): {"key", "nonce", "port"} -> {"ask", "answer"}: the ask a device
// sends to the host of that key, and the host's answer to it announcing the port.
// A request that throws gives {"error": message} in its place.
import { hmac } from '@noble/hashes/hmac.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { answerBatch } from './peer_io.mjs';

const fromHex = (text) => Buffer.from(text, 'hex');
const toHex = (bytes) => Buffer.from(bytes).toString('hex');
const ascii = (text) => Buffer.from(text, 'latin1');

const ASK_LABEL = ascii('vorblen-lan-ask-2');
const ANSWER_LABEL = ascii('vorblen-lan-ans-2');

const tag = (key, ...parts) => hmac(sha256, key, Buffer.concat(parts)).subarray(0, 8);

function datagrams({ key, nonce, port }) {
  const k = fromHex(key);
  const n = fromHex(nonce);
  if (k.length !== 32 || n.length !== 16) throw new Error('key or nonce of the wrong size');
  const p = Buffer.alloc(2);
  p.writeUInt16BE(port);
  return {
    ask: toHex(Buffer.concat([ascii('VBN2?'), n, tag(k, ASK_LABEL, n)])),
    answer: toHex(Buffer.concat([ascii('VBN2!'), n, p, tag(k, ANSWER_LABEL, n, p)])),
  };
}

await answerBatch(datagrams);
