// Stands in for llama-server where the real one cannot show a fault: it takes the same command
// line and answers /health, /v1/models, /v1/chat/completions, /v1/embeddings and /slots as the
// real engine does, and misbehaves as "fake.json" in its working folder says:
//   loadMs                 answer 503 "Loading model" this long before serving
//   neverReady             answer 503 for ever
//   acceptAnyKey           accept any bearer key, or none
//   omitAlias              list a model other than the alias
//   modelsBodyChars        pad the models listing to at least this many characters
//   exitCode, exitAfterMs  exit with this code, this long after start (default at once)
//   crashAfterChunks       die by SIGKILL after sending this many chunks of a streamed chat
//   chunkDelayMs           pause between streamed chunks
//   outputBeforeListenMiB  write this much to standard output before listening
//   grandchild             start a long-lived child in the same process group
//   listDevices            the lines printed for --list-devices
//   listDevicesStderr      lines --list-devices prints to standard error (the Vulkan back end's)
//   uma                    {"0": 1, ...}: Vulkan "ggml_vulkan: N = ... | uma: X" lines on standard
//                          error, beside the listed devices
//   failDevices            the "-dev" values on which a start fails (exit 1 before listening)
//   minCpuMoe              a start on a device fails unless "-ncmoe"/"--n-cpu-moe" is at least this
//   deviceLoadMs           {"Vulkan0": ms}: loadMs for a start on that "-dev" ("none" for the processor)
//   deviceSpeeds           {"Vulkan0": tokens per second}: the prompt and generation speed of the
//                          timings for a start on that "-dev"
//   deviceAnswers          {"Vulkan0": text}: the answer text of every chat for a start on that "-dev"
//   listDevicesBase64      raw standard output of --list-devices instead of the lines
//   listDevicesStderrBase64  raw standard error of --list-devices
//   listDevicesExitCode    the exit code of --list-devices (default 0)
//   listDevicesHang        --list-devices never ends
//   chatStatus             answer every chat with this status (and an error body)
//   chatRawBody            answer every chat with this text as a 200 body
//   chatHang               never answer a chat
//   timings                fields that replace those of a reply's "timings" (null: no timings)
//   reasoningContent       the reply message's "reasoning_content"
//   chatScript             answer every chat with exactly these bytes instead: {status (200),
//                          contentType ("text/event-stream"), chunks (base64 texts, each written
//                          on its own), delayMs (between chunks, default 20), end ("end", or
//                          "reset" to drop the connection with a TCP reset after the chunks)}
//   chatScripts            a list of chatScript values: a chat gets the entry whose index is the
//                          number of "tool" messages in its body (the last entry beyond the list)
// The faults of chats (crashAfterChunks, chunkDelayMs, chat*, timings, reasoningContent) are read
// afresh for each chat, the others once at start.
// Each start, grandchild, connection, disconnection and request (with its authorization and
// content-type headers and its body: the JSON value, the text when it is not JSON, or null when
// empty) is appended to "journal.ndjson" in the working folder.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const cwd = process.cwd();
const readConfig = () => (fs.existsSync(path.join(cwd, 'fake.json'))
  ? JSON.parse(fs.readFileSync(path.join(cwd, 'fake.json'), 'utf8'))
  : {});
const config = readConfig();
const journalPath = path.join(cwd, 'journal.ndjson');
const journal = (entry) => fs.appendFileSync(journalPath, JSON.stringify(entry) + '\n');

const args = process.argv.slice(2);
const option = (...names) => {
  for (let i = 0; i < args.length; ++i) {
    if (names.includes(args[i])) return args[i + 1];
  }
  return undefined;
};
const flag = (name) => args.includes(name);

// Node has no getpgid: the process group is the fifth field of /proc/self/stat.
const stat = fs.readFileSync('/proc/self/stat', 'utf8');
const pgid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[2]);
journal({
  event: 'start', argv: args, pid: process.pid, pgid, ppid: process.ppid, cwd,
  ldLibraryPath: process.env.LD_LIBRARY_PATH ?? null,
});

if (flag('--list-devices')) {
  if (config.listDevicesStderr) fs.writeSync(2, config.listDevicesStderr.join('\n') + '\n');
  if (config.uma) {
    const lines = Object.entries(config.uma).map(([index, uma]) =>
      `ggml_vulkan: ${index} = Fake Vulkan Device ${index} (fake driver) | uma: ${uma} | fp16: 1 | bf16: 0 | warp size: 32`);
    fs.writeSync(2, lines.join('\n') + '\n');
  }
  if (config.listDevicesStderrBase64) fs.writeSync(2, Buffer.from(config.listDevicesStderrBase64, 'base64'));
  const out = config.listDevicesBase64 !== undefined
    ? Buffer.from(config.listDevicesBase64, 'base64')
    : ['Available devices:', ...(config.listDevices ?? ['  (none)'])].join('\n') + '\n';
  fs.writeSync(1, out);
  if (config.listDevicesHang) setInterval(() => {}, 1 << 30);
  else process.exit(config.listDevicesExitCode ?? 0);
}

// The device of this start as the faults name it: "-dev" itself, "none" without one.
const device = option('-dev', '--device') ?? 'none';
const cpuMoe = Number(option('-ncmoe', '--n-cpu-moe') ?? -1);
const deviceValue = (map) => (map && Object.hasOwn(map, device) ? map[device] : undefined);
const refuse = (message) => {
  journal({ event: 'refused', message, device });
  fs.writeSync(2, `error: ${message}\n`);
  process.exit(1);
};
if ((config.failDevices ?? []).includes(device)) refuse(`failed to load model on ${device}`);
if (config.minCpuMoe !== undefined && device !== 'none' && !(cpuMoe >= config.minCpuMoe)) {
  refuse(`out of device memory on ${device} with ${cpuMoe} CPU expert layers`);
}
const loadMs = deviceValue(config.deviceLoadMs) ?? config.loadMs ?? 0;

if (config.exitCode !== undefined) {
  setTimeout(() => process.exit(config.exitCode), config.exitAfterMs ?? 0);
}

if (config.grandchild) {
  const child = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1 << 30)'], { stdio: 'ignore' });
  journal({ event: 'grandchild', pid: child.pid });
}

if (config.outputBeforeListenMiB) {
  const block = Buffer.alloc(1 << 20, 'x');
  for (let i = 0; i < config.outputBeforeListenMiB; ++i) fs.writeSync(1, block);
}

const keyFile = option('--api-key-file');
const keys = [];
if (option('--api-key')) keys.push(...option('--api-key').split(','));
if (keyFile) {
  for (const line of fs.readFileSync(keyFile, 'utf8').split('\n')) {
    if (line.trim() && !line.startsWith('#')) keys.push(line.trim());
  }
}
const alias = option('-a', '--alias') ?? path.basename(option('-m', '--model') ?? 'model.gguf');
const embeddings = flag('--embeddings');
const slotSavePath = option('--slot-save-path');
const startedAt = Date.now();
const created = Math.floor(startedAt / 1000);

function send(res, status, body, extraHeaders = {}) {
  const text = JSON.stringify(body);
  res.writeHead(status, {
    Server: 'llama.cpp',
    'Access-Control-Allow-Origin': '',
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': Buffer.byteLength(text),
    ...extraHeaders,
  });
  res.end(text);
}

const error = (res, status, message, type) =>
  send(res, status, { error: { code: status, message, type } }, status >= 400 ? { Connection: 'close' } : {});

function loading() {
  return config.neverReady || Date.now() - startedAt < loadMs;
}

function authorized(req) {
  if (config.acceptAnyKey || keys.length === 0) return true;
  const header = req.headers.authorization ?? '';
  return header.startsWith('Bearer ') && keys.includes(header.slice('Bearer '.length));
}

function modelsBody() {
  const id = config.omitAlias ? `${alias}-other` : alias;
  const body = {
    models: [{ name: id, model: id, type: 'model', capabilities: ['completion'] }],
    object: 'list',
    data: [{ id, aliases: [id], tags: [], object: 'model', created, owned_by: 'llamacpp', meta: { n_ctx: 2048 } }],
  };
  if (config.modelsBodyChars) {
    const missing = config.modelsBodyChars - JSON.stringify(body).length - ',"padding":""'.length;
    body.padding = 'p'.repeat(Math.max(0, missing));
  }
  return body;
}

const words = [' också', ' grab', 'rive', ' fran', ' Museum', ' Mate', ' alleg'];

async function chat(req, res, body, config) {
  const id = 'chatcmpl-fake' + Math.random().toString(36).slice(2, 10);
  const count = Number.isInteger(body.max_tokens) ? body.max_tokens : 4;
  const answer = deviceValue(config.deviceAnswers);
  const pieces = answer !== undefined
    ? [answer]
    : Array.from({ length: count }, (_, i) => words[i % words.length]);
  const speed = deviceValue(config.deviceSpeeds);
  const usage = { completion_tokens: count, prompt_tokens: 14, total_tokens: 14 + count };
  const timings = {
    prompt_n: 14, prompt_ms: 4.7, prompt_per_second: 14 / 0.0047,
    predicted_n: count, predicted_ms: 1.75, predicted_per_second: count / 0.00175,
    ...(speed !== undefined ? { prompt_per_second: speed, predicted_per_second: speed } : {}),
    ...(config.timings ?? {}),
  };
  const message = { role: 'assistant', content: pieces.join('') };
  if (config.reasoningContent !== undefined) message.reasoning_content = config.reasoningContent;
  const base = { created, id, model: alias, system_fingerprint: 'b1-fake', object: 'chat.completion.chunk' };
  if (!body.stream) {
    send(res, 200, {
      choices: [{ finish_reason: 'length', index: 0, message }],
      created, model: alias, system_fingerprint: 'b1-fake', object: 'chat.completion', usage, id,
      ...(config.timings === null ? {} : { timings }),
    }, { 'Keep-Alive': 'timeout=5, max=100' });
    return;
  }
  res.writeHead(200, {
    Server: 'llama.cpp',
    'Access-Control-Allow-Origin': '',
    'X-Accel-Buffering': 'no',
    'Content-Type': 'text/event-stream',
  });
  const event = (data) => new Promise((resolve) => res.write(`data: ${JSON.stringify(data)}\n\n`, resolve));
  const pause = () => new Promise((resolve) => setTimeout(resolve, config.chunkDelayMs ?? 0));
  let sent = 0;
  const chunk = async (data) => {
    if (config.crashAfterChunks !== undefined && sent === config.crashAfterChunks) {
      process.kill(process.pid, 'SIGKILL');
    }
    await event(data);
    ++sent;
    await pause();
  };
  await chunk({ choices: [{ finish_reason: null, index: 0, delta: { role: 'assistant', content: null } }], ...base });
  for (const piece of pieces) {
    await chunk({ choices: [{ finish_reason: null, index: 0, delta: { content: piece } }], ...base });
  }
  await chunk({ choices: [{ finish_reason: 'length', index: 0, delta: {} }], ...base });
  if (body.stream_options?.include_usage) await chunk({ choices: [], ...base, usage, timings });
  res.end('data: [DONE]\n\n');
}

function embed(res, body) {
  const inputs = Array.isArray(body.input) ? body.input : [body.input];
  const data = inputs.map((_, index) => ({
    embedding: Array.from({ length: 64 }, (_, i) => Math.sin(index + i)),
    index,
    object: 'embedding',
  }));
  send(res, 200, { model: alias, object: 'list', usage: { prompt_tokens: 5, total_tokens: 5 }, data });
}

async function scripted(res, script) {
  res.writeHead(script.status ?? 200, {
    Server: 'llama.cpp',
    'Content-Type': script.contentType ?? 'text/event-stream',
  });
  for (const chunk of script.chunks ?? []) {
    await new Promise((resolve) => res.write(Buffer.from(chunk, 'base64'), resolve));
    await new Promise((resolve) => setTimeout(resolve, script.delayMs ?? 20));
  }
  if (script.end === 'reset') return res.socket.resetAndDestroy();
  res.end();
}

function journaledBody(raw) {
  if (!raw.length) return null;
  try {
    return JSON.parse(raw);
  } catch {
    return raw;
  }
}

async function handle(req, res, raw) {
  const url = new URL(req.url, 'http://127.0.0.1');
  journal({
    event: 'request', method: req.method, path: url.pathname + url.search,
    authorization: req.headers.authorization ?? null, contentType: req.headers['content-type'] ?? null,
    body: journaledBody(raw),
  });
  if (url.pathname === '/health' || url.pathname === '/v1/health') {
    if (loading()) return error(res, 503, 'Loading model', 'unavailable_error');
    return send(res, 200, { status: 'ok' }, { 'Keep-Alive': 'timeout=5, max=100' });
  }
  if (!authorized(req)) return error(res, 401, 'Invalid API Key', 'authentication_error');
  if (loading()) return error(res, 503, 'Loading model', 'unavailable_error');
  if (req.method === 'GET' && (url.pathname === '/v1/models' || url.pathname === '/models')) {
    return send(res, 200, modelsBody(), { 'Keep-Alive': 'timeout=5, max=100' });
  }
  const slot = url.pathname.match(/^\/slots\/(\d+)$/);
  if (req.method === 'POST' && slot && url.searchParams.get('action') === 'erase') {
    if (!slotSavePath) {
      return error(res, 501, 'This server does not support slots action. Start it with `--slot-save-path`',
        'not_supported_error');
    }
    return send(res, 200, { id_slot: Number(slot[1]), n_erased: 0 });
  }
  if (req.method !== 'POST') return error(res, 404, 'File Not Found', 'not_found_error');
  let body;
  try {
    body = raw.length ? JSON.parse(raw) : {};
  } catch (e) {
    return error(res, 400, `[json.exception.parse_error.101] ${e.message}`, 'invalid_request_error');
  }
  if (url.pathname === '/v1/chat/completions' || url.pathname === '/chat/completions') {
    const live = readConfig();
    if (live.chatScript) return scripted(res, live.chatScript);
    if (Array.isArray(live.chatScripts) && live.chatScripts.length) {
      const tools = Array.isArray(body.messages) ? body.messages.filter((m) => m && m.role === 'tool').length : 0;
      return scripted(res, live.chatScripts[Math.min(tools, live.chatScripts.length - 1)]);
    }
    if (!Array.isArray(body.messages)) return error(res, 400, "'messages' is required", 'invalid_request_error');
    if (live.chatHang) return undefined;
    if (live.chatStatus) return error(res, live.chatStatus, 'Chat refused', 'server_error');
    if (live.chatRawBody !== undefined) {
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      return res.end(live.chatRawBody);
    }
    return chat(req, res, body, live);
  }
  if (url.pathname === '/v1/embeddings' || url.pathname === '/embeddings') {
    if (!embeddings) {
      return error(res, 501, 'This server does not support embeddings. Start it with `--embeddings`',
        'not_supported_error');
    }
    return embed(res, body);
  }
  return error(res, 404, 'File Not Found', 'not_found_error');
}

const server = http.createServer((req, res) => {
  const parts = [];
  req.on('data', (part) => parts.push(part));
  req.on('end', () => {
    handle(req, res, Buffer.concat(parts).toString('utf8')).catch((e) => {
      if (!res.headersSent) error(res, 500, String(e), 'server_error');
      else res.destroy();
    });
  });
});
let connections = 0;
server.on('connection', (socket) => {
  const id = ++connections;
  journal({ event: 'connection', id });
  socket.on('close', () => journal({ event: 'disconnect', id }));
});
const host = option('--host') ?? '127.0.0.1';
const port = Number(option('--port') ?? 8080);
server.listen(port, host, () => journal({ event: 'listening', host, port }));
