// An independent reading of the sealed-file formats and key derivations, on node:crypto only.
// Reads one JSON request on stdin, answers one JSON object on stdout. Byte strings are hex.
import crypto from 'node:crypto';
import { readStdin } from './peer_io.mjs';

const hex = (b) => Buffer.from(b).toString('hex');
const bytes = (h) => Buffer.from(h, 'hex');
const utf8 = (s) => Buffer.from(s, 'utf8');

function fileKey(storageKey, salt, label) {
  const info = Buffer.concat([utf8('vorblen/file/v2'), Buffer.from([0]), utf8(label)]);
  return Buffer.from(crypto.hkdfSync('sha256', storageKey, salt, info, 32));
}

function gcmSeal(key, nonce, aad, content) {
  const c = crypto.createCipheriv('aes-256-gcm', key, nonce);
  c.setAAD(aad);
  return Buffer.concat([c.update(content), c.final(), c.getAuthTag()]);
}

function gcmOpen(key, nonce, aad, body) {
  const d = crypto.createDecipheriv('aes-256-gcm', key, nonce);
  d.setAAD(aad);
  d.setAuthTag(body.subarray(body.length - 16));
  return Buffer.concat([d.update(body.subarray(0, body.length - 16)), d.final()]);
}

function seal({ key, label, content, version }) {
  const k = bytes(key);
  const nonce = crypto.randomBytes(12);
  if (version === 1) {
    const magic = utf8('VBN1');
    return Buffer.concat([magic, nonce, gcmSeal(k, nonce, magic, bytes(content))]);
  }
  const magic = utf8('VBN2');
  const salt = crypto.randomBytes(32);
  const aad = Buffer.concat([magic, utf8(label)]);
  return Buffer.concat([magic, salt, nonce, gcmSeal(fileKey(k, salt, label), nonce, aad, bytes(content))]);
}

function open({ key, label, file }) {
  const k = bytes(key);
  const f = bytes(file);
  const magic = f.subarray(0, 4).toString('latin1');
  if (f.length >= 32 && magic === 'VBN1') {
    return gcmOpen(k, f.subarray(4, 16), utf8('VBN1'), f.subarray(16));
  }
  if (f.length >= 64 && magic === 'VBN2') {
    const salt = f.subarray(4, 36);
    return gcmOpen(fileKey(k, salt, label), f.subarray(36, 48), Buffer.concat([utf8('VBN2'), utf8(label)]), f.subarray(48));
  }
  throw new Error('not a sealed file');
}

function deriveKey({ secret, salt, label }) {
  const info = Buffer.concat([utf8('vorblen/derive/v1'), Buffer.from([0]), utf8(label)]);
  return Buffer.from(crypto.hkdfSync('sha256', bytes(secret), bytes(salt), info, 32));
}

function passwordKey({ password, salt, iterations }) {
  return crypto.pbkdf2Sync(utf8(password), bytes(salt), iterations === 0 ? 1 : iterations, 32, 'sha256');
}

const request = JSON.parse(await readStdin());
const answer = {
  opened: (request.open ?? []).map((c) => hex(open(c))),
  sealed: (request.seal ?? []).map((c) => hex(seal(c))),
  derived: (request.derive ?? []).map((c) => hex(deriveKey(c))),
  passwords: (request.password ?? []).map((c) => hex(passwordKey(c))),
};
process.stdout.write(JSON.stringify(answer));
