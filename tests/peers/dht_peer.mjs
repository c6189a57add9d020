// A small DHT of bittorrent-dht nodes on 127.0.0.1 that bootstrap only from each other, plus one
// client node of the same library that puts and gets mutable items on request. Items are signed
// and checked with @noble/curves ed25519, independently of the code under test.
//
//   node dht_peer.mjs [count]      (default 8 nodes)
//
// First line on stdout: {"ports": [...]} once every node is ready. Then one JSON request per line
// on stdin, one JSON answer per line on stdout (byte strings as hex):
//   {"op": "put", "seed": 32 bytes, "seq": n, "value": bytes}  -> {"stored": nodes} or {"error": text}
//   {"op": "get", "key": 32 bytes}  -> {"found": false} or {"found": true, "seq", "value", "sig", "valid"}
// "valid" is our own check of the signature over the BEP 44 signing input. Closing stdin ends it.
import crypto from 'node:crypto';
import DHT from 'bittorrent-dht';
import { ed25519 } from '@noble/curves/ed25519.js';
import { answerLines } from './peer_io.mjs';

// The nodes ask only each other and all answer, late on a loaded machine but always: a long wait.
const QUERY_TIMEOUT_MS = 10000;
const count = Number(process.argv[2] || 8);

const fromHex = (text) => Buffer.from(text, 'hex');
const toHex = (bytes) => Buffer.from(bytes).toString('hex');
const verify = (sig, message, key) => {
  try {
    return ed25519.verify(sig, message, key);
  } catch {
    return false;
  }
};
const signingInput = (seq, value) =>
  Buffer.concat([Buffer.from(`3:seqi${seq}e1:v${value.length}:`), value]);

// Never the public routers: the first node has none, every later one the nodes before it.
function startNode(bootstrap) {
  return new Promise((resolve, reject) => {
    const dht = new DHT({ bootstrap: bootstrap.length ? bootstrap : false, verify, timeout: QUERY_TIMEOUT_MS });
    dht.once('error', reject);
    dht.listen(0, '127.0.0.1');
    let listening = false;
    let ready = false;
    const done = () => listening && ready && resolve(dht);
    dht.once('listening', () => { listening = true; done(); });
    dht.once('ready', () => { ready = true; done(); });
  });
}

const nodes = [];
for (let i = 0; i < count; i++) {
  nodes.push(await startNode(nodes.map((n) => `127.0.0.1:${n.address().port}`)));
}
const client = await startNode(nodes.map((n) => `127.0.0.1:${n.address().port}`));
process.stdout.write(JSON.stringify({ ports: nodes.map((n) => n.address().port) }) + '\n');

function put({ seed, seq, value }) {
  const secret = fromHex(seed);
  const k = Buffer.from(ed25519.getPublicKey(secret));
  const v = fromHex(value);
  return new Promise((resolve) => {
    client.put({ k, seq, v, sign: (message) => Buffer.from(ed25519.sign(message, secret)) }, (err, _hash, n) => {
      resolve(err ? { error: err.message } : { stored: n });
    });
  });
}

function get({ key }) {
  const k = fromHex(key);
  const target = crypto.createHash('sha1').update(k).digest();
  return new Promise((resolve) => {
    client.get(target, { verify, cache: false }, (err, res) => {
      if (err) return resolve({ error: err.message });
      if (!res) return resolve({ found: false });
      const v = Buffer.from(res.v);
      resolve({
        found: true,
        seq: res.seq,
        value: toHex(v),
        sig: toHex(res.sig),
        valid: Buffer.from(res.k).equals(k) && verify(res.sig, signingInput(res.seq, v), k),
      });
    });
  });
}

await answerLines((request) =>
  request.op === 'put' ? put(request) : request.op === 'get' ? get(request) : { error: 'op' },
);
await Promise.all([client, ...nodes].map((n) => new Promise((resolve) => n.destroy(resolve))));
