// A small DHT of bittorrent-dht nodes on one address that stands in for the public bootstrap
// routers: nodes on the given fixed ports, then `extra` nodes on free ports, each bootstrapping
// only from the nodes before it. One client node of the same library reads items back, checked
// with @noble/curves ed25519 apart from the code under test.
//
//   node dht_router_peer.mjs <address> <extra> <port>...
//
// First line on stdout: {"ports": [...], "client": port} once every node is ready. Then one JSON
// request per line on stdin, one JSON answer per line on stdout (byte strings as hex):
//   {"op": "get", "key": 32 bytes}  -> {"found": false} or {"found": true, "seq", "value", "sig", "valid"}
// Closing stdin ends it.
import crypto from 'node:crypto';
import DHT from 'bittorrent-dht';
import { ed25519 } from '@noble/curves/ed25519.js';
import { answerLines } from './peer_io.mjs';

const QUERY_TIMEOUT_MS = 500;
const [address, extraText, ...fixedTexts] = process.argv.slice(2);
const fixedPorts = fixedTexts.map(Number);
const extra = Number(extraText || 0);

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

function startNode(port, bootstrap) {
  return new Promise((resolve, reject) => {
    const dht = new DHT({ bootstrap: bootstrap.length ? bootstrap : false, verify, timeout: QUERY_TIMEOUT_MS });
    dht.once('error', reject);
    dht.listen(port, address);
    let listening = false;
    let ready = false;
    const done = () => listening && ready && resolve(dht);
    dht.once('listening', () => { listening = true; done(); });
    dht.once('ready', () => { ready = true; done(); });
  });
}

const nodes = [];
const known = () => nodes.map((n) => `${address}:${n.address().port}`);
for (const port of [...fixedPorts, ...Array(extra).fill(0)]) nodes.push(await startNode(port, known()));
const client = await startNode(0, known());
process.stdout.write(
  JSON.stringify({ ports: nodes.map((n) => n.address().port), client: client.address().port }) + '\n');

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

await answerLines((request) => (request.op === 'get' ? get(request) : { error: 'op' }));
await Promise.all([client, ...nodes].map((n) => new Promise((resolve) => n.destroy(resolve))));
