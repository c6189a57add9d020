// Stands in for the image server, which cannot be built or recorded here: it takes the image
// server's command line (an argument it does not know exits 1), lists devices, answers the
// capabilities request and runs generation jobs as the image server's job interface does, with
// real PNG images of the asked size. "fake.json" in its working folder shapes it:
//   devices             lines "Name<TAB>Description" printed for --list-devices
//   devicesStderr       lines printed to standard error for --list-devices
//   devicesHang         --list-devices never ends
//   failBackend         a --backend text that makes the server exit 3 before it listens
//   exitCode            exit at once with this code
//   neverReady          listen, but never answer the capabilities request
//   capabilitiesBody    the JSON text the capabilities request answers (default an object)
//   busy                answer every submit 429
//   jobSteps            polls a job spends "running" before it ends (default 1)
//   jobOutcome          "completed" (default), "failed", "empty", "cancelled" or "never"
//   errorCode           the failed job's "error" "code"
//   runMs               how long each job runs before its outcome counts (default 0)
//   (a file "hold" in the working folder keeps every job where it is until it is removed)
//   submitRawBase64     answer a submit 202 with these raw bytes
//   grandchild          start a long-lived child in the same process group
// One job runs at a time, as in the real server: a submit while a job runs is queued.
// Each start and request (method, path, JSON body) is appended to "journal.ndjson" in the working
// folder.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import zlib from 'node:zlib';

const cwd = process.cwd();
const config = fs.existsSync(path.join(cwd, 'fake.json'))
  ? JSON.parse(fs.readFileSync(path.join(cwd, 'fake.json'), 'utf8'))
  : {};
const journalPath = path.join(cwd, 'journal.ndjson');
const journal = (entry) => fs.appendFileSync(journalPath, JSON.stringify(entry) + '\n');

const stat = fs.readFileSync('/proc/self/stat', 'utf8');
const pgid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[2]);
const argv = process.argv.slice(2);
journal({ event: 'start', argv, pid: process.pid, pgid, cwd });

// The options the image server takes: those with a value, and switches.
const valued = new Set(['--listen-ip', '--listen-port', '-m', '--diffusion-model', '--vae', '--clip_l',
  '--clip_g', '--t5xxl', '--llm', '--backend', '-t']);
const switches = new Set(['--offload-to-cpu', '--clip-on-cpu', '--vae-tiling', '--list-devices']);
const options = {};
for (let i = 0; i < argv.length; ++i) {
  const name = argv[i];
  if (switches.has(name)) {
    options[name] = true;
  } else if (valued.has(name) && i + 1 < argv.length) {
    options[name] = argv[++i];
  } else {
    process.stderr.write(`unknown argument: ${name}\n`);
    process.exit(1);
  }
}

if (options['--list-devices']) {
  if (config.devicesStderr) fs.writeSync(2, config.devicesStderr.join('\n') + '\n');
  fs.writeSync(1, (config.devices ?? []).join('\n') + '\n');
  if (!config.devicesHang) process.exit(0);
  setInterval(() => {}, 1 << 30);
  await new Promise(() => {});  // nothing below runs
}

if (config.exitCode !== undefined) process.exit(config.exitCode);
if (config.failBackend !== undefined && options['--backend'] === config.failBackend) process.exit(3);
if (!options['-m'] && !options['--diffusion-model']) {
  process.stderr.write('no model\n');
  process.exit(1);
}

if (config.grandchild) {
  const child = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1 << 30)'], { stdio: 'ignore' });
  journal({ event: 'grandchild', pid: child.pid });
}

// PNG: signature, IHDR, one IDAT of filter-0 RGB rows, IEND.
const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (bytes) => {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
const chunk = (type, data) => {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const tail = Buffer.alloc(4);
  tail.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, tail]);
};
const png = (width, height, seed) => {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;  // bit depth
  header[9] = 2;  // RGB
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; ++y) {
    const row = y * (width * 3 + 1);
    for (let x = 0; x < width; ++x) {
      rows[row + 1 + x * 3] = (x + seed) & 0xff;
      rows[row + 2 + x * 3] = (y * 3) & 0xff;
      rows[row + 3 + x * 3] = ((x ^ y) + seed * 7) & 0xff;
    }
  }
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
};

const jobs = new Map();
const queue = [];
let nextId = 1;

const startNext = () => {
  if (queue.length === 0 || [...jobs.values()].some((job) => job.status === 'running')) return;
  const job = queue.shift();
  job.status = 'running';
  job.startedAt = Date.now();
};

const advance = (job) => {
  if (job.status !== 'running' || fs.existsSync(path.join(cwd, 'hold'))) return;
  job.polls += 1;
  const outcome = config.jobOutcome ?? 'completed';
  if (outcome === 'never' || job.polls <= (config.jobSteps ?? 1)) return;
  if (Date.now() - job.startedAt < (config.runMs ?? 0)) return;
  if (outcome === 'completed') {
    const { width = 512, height = 512, seed = 0 } = job.body;
    job.status = 'completed';
    job.result = { images: [{ b64_json: png(width, height, seed < 0 ? 0 : seed).toString('base64') }] };
  } else if (outcome === 'empty') {
    job.status = 'completed';
    job.result = { images: [] };
  } else if (outcome === 'failed') {
    job.status = 'failed';
    job.error = { code: config.errorCode ?? 'generation_failed' };
  } else {
    job.status = 'cancelled';
  }
  startNext();
};

const send = (response, status, body) => {
  const text = body === undefined ? '' : typeof body === 'string' ? body : JSON.stringify(body);
  response.writeHead(status, { 'content-type': 'application/json' });
  response.end(text);
};

const server = http.createServer((request, response) => {
  const pieces = [];
  request.on('data', (piece) => pieces.push(piece));
  request.on('end', () => {
    const text = Buffer.concat(pieces).toString('utf8');
    let body = null;
    try { body = text ? JSON.parse(text) : null; } catch { body = text; }
    const url = request.url;
    journal({ event: 'request', method: request.method, path: url, body });

    if (request.method === 'GET' && url === '/sdcpp/v1/capabilities') {
      if (config.neverReady) return;  // the answer never comes
      return send(response, 200, config.capabilitiesBody ?? '{"modes":["img_gen"],"output_formats":["png"]}');
    }
    if (request.method === 'POST' && url === '/sdcpp/v1/img_gen') {
      if (config.submitRawBase64 !== undefined) {
        response.writeHead(202, { 'content-type': 'application/json' });
        return response.end(Buffer.from(config.submitRawBase64, 'base64'));
      }
      if (config.busy || queue.length >= 8) return send(response, 429, { error: { code: 'queue_full' } });
      if (!body || typeof body !== 'object') return send(response, 400, { error: { code: 'bad_request' } });
      const id = `job-${nextId++}/${process.pid}`;
      const job = { id, body, status: 'queued', polls: 0 };
      jobs.set(id, job);
      queue.push(job);
      startNext();
      return send(response, 202, { id, status: job.status });
    }
    const match = /^\/sdcpp\/v1\/jobs\/([^/]+)(\/cancel)?$/.exec(url);
    if (match) {
      const job = jobs.get(decodeURIComponent(match[1]));
      if (!job) return send(response, 404, { error: { code: 'not_found' } });
      if (match[2] && request.method === 'POST') {
        if (job.status === 'queued' || job.status === 'running') {
          queue.splice(queue.indexOf(job), queue.indexOf(job) >= 0 ? 1 : 0);
          job.status = 'cancelled';
          startNext();
        }
        return send(response, 200, { id: job.id, status: job.status });
      }
      if (request.method === 'GET') {
        advance(job);
        const answer = { id: job.id, status: job.status };
        if (job.result) answer.result = job.result;
        if (job.error) answer.error = job.error;
        return send(response, 200, answer);
      }
    }
    send(response, 404, { error: { code: 'not_found' } });
  });
});

server.listen(Number(options['--listen-port'] ?? 0), options['--listen-ip'] ?? '127.0.0.1', () => {
  journal({ event: 'listening', port: server.address().port });
});
