// An independent reading of the link's sealing layers, channel keys, ticket proof and remote
// ticket derivations, on node:crypto only. Reads one JSON request on stdin, answers one JSON
// object on stdout. Byte strings are hex; stream ids and times are decimal strings (u64, i64).
import crypto from 'node:crypto';
import { readStdin } from './peer_io.mjs';

const hex = (b) => Buffer.from(b).toString('hex');
const bytes = (h) => Buffer.from(h, 'hex');
const ascii = (s) => Buffer.from(s, 'latin1');
const MiB = 1 << 20;

function bucket(len) {
  const d = len + 8;
  if (d > MiB) return Math.ceil(d / MiB) * MiB;
  let b = 1024;
  while (b < d) b *= 2;
  return b;
}

// Channel keys: one HKDF per direction; the caller picks the direction it seals or opens.
function channelKey(keys, layer, direction) {
  const [label, salt, ikm] =
    layer === 'inner' ? ['vorblen pq v2', keys.pq_salt, keys.shared_secret] : ['vorblen ticket v1', keys.ticket_salt, keys.psk];
  const info = Buffer.concat([ascii(label), ascii(direction), bytes(keys.host), bytes(keys.device)]);
  return Buffer.from(crypto.hkdfSync('sha256', bytes(ikm), bytes(salt), info, 32));
}

function nonce(stream, counter) {
  const n = Buffer.alloc(12);
  n.writeBigUInt64BE(BigInt(stream), 0);
  n.writeUInt32BE(counter, 8);
  return n;
}

const layers = [
  { name: 'inner', cipher: 'chacha20-poly1305', aad: ascii('vorblen/3') },
  { name: 'outer', cipher: 'aes-256-gcm', aad: ascii('vorblen/3+ticket') },
];

function aeadSeal(layer, key, iv, data) {
  const c = crypto.createCipheriv(layer.cipher, key, iv, { authTagLength: 16 });
  c.setAAD(layer.aad);
  return Buffer.concat([c.update(data), c.final(), c.getAuthTag()]);
}

function aeadOpen(layer, key, iv, data) {
  if (data.length < 16) throw new Error('short');
  const d = crypto.createDecipheriv(layer.cipher, key, iv, { authTagLength: 16 });
  d.setAAD(layer.aad);
  d.setAuthTag(data.subarray(data.length - 16));
  return Buffer.concat([d.update(data.subarray(0, data.length - 16)), d.final()]);
}

// Seals as the host would (host->device); pad_to makes a longer plaintext than the rule asks.
function seal(keys, { layers: n, stream, counter, payload, pad_to }) {
  const p = bytes(payload);
  const plain = Buffer.alloc(pad_to ?? bucket(p.length + 4 + 16 * n) - 8 - 16 * n);
  plain.writeUInt32BE(p.length, 0);
  p.copy(plain, 4);
  const iv = nonce(stream, counter);
  let out = plain;
  for (const layer of layers.slice(0, n)) out = aeadSeal(layer, channelKey(keys, layer.name, 'host->device'), iv, out);
  return hex(out);
}

// Opens as the host would (device->host) and insists on the exact padding rule.
function open(keys, { layers: n, stream, counter, sealed }) {
  const iv = nonce(stream, counter);
  let plain = bytes(sealed);
  for (const layer of layers.slice(0, n).reverse()) plain = aeadOpen(layer, channelKey(keys, layer.name, 'device->host'), iv, plain);
  const len = plain.readUInt32BE(0);
  if (plain.subarray(4 + len).some((b) => b !== 0)) throw new Error('non-zero padding');
  if (bytes(sealed).length !== bucket(len + 4 + 16 * n) - 8) throw new Error('sealed length off the bucket rule');
  return hex(plain.subarray(4, 4 + len));
}

function proof({ psk, exporter, host, device }) {
  const mac = crypto.createHmac('sha256', bytes(psk));
  for (const part of [ascii('vorblen ticket proof v1'), bytes(exporter), bytes(host), bytes(device)]) mac.update(part);
  return hex(mac.digest());
}

const remote = (ikm, ...info) => Buffer.from(crypto.hkdfSync('sha256', ikm, ascii('vorblen/remote/v1'), Buffer.concat(info), 32));

function lookupKey(ticket, day) {
  const d = Buffer.alloc(8);
  d.writeBigUInt64BE(BigInt.asUintN(64, day));
  const seed = remote(ticket, ascii('lookup-sign'), d);
  const pkcs8 = Buffer.concat([bytes('302e020100300506032b657004220420'), seed]);
  const spki = crypto.createPublicKey(crypto.createPrivateKey({ key: pkcs8, format: 'der', type: 'pkcs8' }));
  return hex(spki.export({ format: 'der', type: 'spki' }).subarray(12));
}

function derive({ master, host, device, now }) {
  const ticket = remote(bytes(master), ascii('ticket'), bytes(host), bytes(device));
  const t = BigInt(now);
  const today = t >= 0n || t % 86400n === 0n ? t / 86400n : t / 86400n - 1n;  // BigInt division truncates
  return {
    ticket: hex(ticket),
    session_psk: hex(remote(ticket, ascii('session-psk'))),
    record_seal: hex(remote(ticket, ascii('record-seal'))),
    veil_device_host: hex(remote(ticket, ascii('veil'), ascii('device->host'))),
    veil_host_device: hex(remote(ticket, ascii('veil'), ascii('host->device'))),
    lookup_today: lookupKey(ticket, today),
    lookup_yesterday: lookupKey(ticket, today - 1n),
  };
}

const attempt = (f) => {
  try {
    return f();
  } catch (e) {
    return { error: e.message };
  }
};

const request = JSON.parse(await readStdin());
process.stdout.write(
  JSON.stringify({
    opened: (request.open ?? []).map((c) => attempt(() => open(request.keys, c))),
    sealed: (request.seal ?? []).map((c) => seal(request.keys, c)),
    proofs: (request.proof ?? []).map(proof),
    derived: (request.derive ?? []).map(derive),
  }),
);
