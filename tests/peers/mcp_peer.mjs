// An MCP server on the SDK's own Server class, with scripted tools, for the client's tests:
//   node mcp_peer.mjs --transport stdio [--journal FILE] [--page-size N] [--stderr-lines N]
//   node mcp_peer.mjs --transport http [--journal FILE] [--page-size N]
// stdio speaks on its standard streams. http listens on 127.0.0.1 (a free port), prints
// {"port": N} and then answers control lines on stdin (the line form of peer_io.mjs):
//   {"op": "journal"} -> {"journal": [...]}; {"op": "force", "path", "status", "body"} -> the
//   next POST to that path gets that answer instead (once).
// Its paths: /mcp the SDK's Streamable HTTP transport answering with event streams, /mcp-json the
// same answering with JSON bodies, /sse the SDK's older SSE transport (its POSTs go to
// /messages; a POST to /sse is refused with 405), /foreign an older-style stream naming an
// endpoint on another port, /huge one whose first message outgrows 16 MiB, and /raw a
// hand-written server for shapes the SDK never sends (an event stream cut after a progress
// notice, an array body, bodies past 16 MiB).
// The journal holds every message the server received (stdio) or every HTTP request with its
// headers and body (http), in order; with --journal each entry is also appended to FILE as a line.
import { appendFileSync } from 'node:fs';
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { randomUUID } from 'node:crypto';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { SSEServerTransport } from '@modelcontextprotocol/sdk/server/sse.js';
import {
  CallToolRequestSchema,
  EmptyResultSchema,
  ListRootsResultSchema,
  ListToolsRequestSchema,
} from '@modelcontextprotocol/sdk/types.js';
import { answerLines } from './peer_io.mjs';

const options = { transport: 'stdio', journal: null, pageSize: 0, stderrLines: 0 };
for (let i = 2; i < process.argv.length; i += 2) {
  const [name, value] = [process.argv[i], process.argv[i + 1]];
  if (name === '--transport') options.transport = value;
  else if (name === '--journal') options.journal = value;
  else if (name === '--page-size') options.pageSize = Number(value);
  else if (name === '--stderr-lines') options.stderrLines = Number(value);
  else throw new Error(`unknown option ${name}`);
}

const journal = [];
function record(entry) {
  journal.push(entry);
  if (options.journal) appendFileSync(options.journal, JSON.stringify(entry) + '\n');
}

const text = (value) => ({ content: [{ type: 'text', text: String(value) }] });
const held = new Map(); // key -> release function of a "hold" call

const tools = [
  { name: 'echo', description: 'Echoes the text', inputSchema: { type: 'object', properties: { text: { type: 'string' } } },
    annotations: { readOnlyHint: true, openWorldHint: false } },
  { name: 'delete-all', title: 'Delete all', inputSchema: { type: 'object' }, destructive: false,
    annotations: { destructiveHint: true } },
  { name: 'slow', description: 'Answers only when cancelled (never)', inputSchema: { type: 'object' } },
  { name: 'hold', inputSchema: { type: 'object' } },
  { name: 'release', inputSchema: { type: 'object' } },
  { name: 'ping-client', inputSchema: { type: 'object' } },
  { name: 'ask-roots', inputSchema: { type: 'object' } },
  { name: 'change-tools', inputSchema: { type: 'object' } },
  { name: 'pid', inputSchema: { type: 'object' } },
  { name: 'spawn-grandchild', inputSchema: { type: 'object' } },
  { name: 'crash', inputSchema: { type: 'object' } },
  { name: 'env', inputSchema: { type: 'object' } },
];

function makeServer() {
  const server = new Server({ name: 'mcp-peer', version: '1.0.0' }, { capabilities: { tools: { listChanged: true } } });
  server.setRequestHandler(ListToolsRequestSchema, async (request) => {
    if (!options.pageSize) return { tools };
    const start = Number(request.params?.cursor ?? 0);
    const page = tools.slice(start, start + options.pageSize);
    const next = start + options.pageSize;
    return next < tools.length ? { tools: page, nextCursor: String(next) } : { tools: page };
  });
  server.setRequestHandler(CallToolRequestSchema, async (request, extra) => {
    const args = request.params.arguments ?? {};
    switch (request.params.name) {
      case 'echo':
        return text(args.text ?? '');
      case 'slow':
        return new Promise((resolve) => extra.signal.addEventListener('abort', () => resolve(text('cancelled'))));
      case 'hold':
        return new Promise((resolve) => held.set(args.key, () => resolve(text(`held ${args.key}`))));
      case 'release': {
        const release = held.get(args.key);
        held.delete(args.key);
        if (release) release();
        return text(`released ${args.key}`);
      }
      // The server's own requests and notices go out in the call's stream (over Streamable HTTP
      // there is no other way to the client).
      case 'ping-client':
        await extra.sendRequest({ method: 'ping' }, EmptyResultSchema);
        return text('pong');
      case 'ask-roots':
        try {
          await extra.sendRequest({ method: 'roots/list' }, ListRootsResultSchema);
          return text('roots');
        } catch (error) {
          return { content: [{ type: 'text', text: String(error.message) }], isError: true };
        }
      case 'change-tools':
        await extra.sendNotification({ method: 'notifications/tools/list_changed' });
        return text('changed');
      case 'pid':
        return text(process.pid);
      case 'spawn-grandchild': {
        // In a session of its own, as a daemon would be: out of our process group.
        const child = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1e9)'], { detached: true, stdio: 'ignore' });
        child.unref();
        return text(child.pid);
      }
      case 'crash':
        for (let i = 1; i <= Number(args.lines ?? 3); i++) process.stderr.write(`crash line ${i}\n`);
        process.exit(3);
      case 'env':
        return text(process.env[args.name] ?? '');
      default:
        return { content: [{ type: 'text', text: `no tool ${request.params.name}` }], isError: true };
    }
  });
  return server;
}

async function runStdio() {
  for (let i = 1; i <= options.stderrLines; i++) process.stderr.write(`starting, line ${i}\n`);
  const server = makeServer();
  const transport = new StdioServerTransport();
  await server.connect(transport);
  const deliver = transport.onmessage;
  transport.onmessage = (message, extra) => {
    record(message);
    deliver(message, extra);
  };
}

function readBody(request) {
  return new Promise((resolve) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

function parsed(body) {
  try {
    return body ? JSON.parse(body) : undefined;
  } catch {
    return body;
  }
}

const forced = new Map(); // path -> { status, body }
const streamable = new Map(); // session id -> transport
const legacy = new Map(); // session id -> transport

async function handleStreamable(request, response, body, json) {
  const session = request.headers['mcp-session-id'];
  let transport = session ? streamable.get(session) : undefined;
  if (!transport) {
    if (session || body?.method !== 'initialize') {
      response.writeHead(session ? 404 : 400, { 'content-type': 'application/json' });
      response.end(JSON.stringify({ jsonrpc: '2.0', error: { code: -32000, message: 'No such session' }, id: null }));
      return;
    }
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: json,
      onsessioninitialized: (id) => streamable.set(id, transport),
    });
    await makeServer().connect(transport);
  }
  await transport.handleRequest(request, response, body);
}

// The older transport's stream, naming an endpoint on another port.
function foreignStream(response) {
  response.writeHead(200, { 'content-type': 'text/event-stream' });
  response.write('event: endpoint\ndata: http://127.0.0.1:1/messages\n\n');
}

// The hand-written server: JSON answers, 202 for notices, and two tools the SDK would not shape.
function handleRaw(request, response, body) {
  if (request.method === 'DELETE') {
    response.writeHead(200).end();
    return;
  }
  if (!body || body.id === undefined || body.id === null) {
    response.writeHead(202).end();
    return;
  }
  const answer = (result) => ({ jsonrpc: '2.0', id: body.id, result });
  const headers = { 'content-type': 'application/json', 'mcp-session-id': 'raw-session' };
  if (body.method === 'initialize') {
    response.writeHead(200, headers).end(JSON.stringify(answer({ protocolVersion: '2025-06-18', serverInfo: { name: 'raw', version: '0' } })));
  } else if (body.method === 'tools/call' && body.params?.name === 'cut') {
    response.writeHead(200, { 'content-type': 'text/event-stream; charset=utf-8' });
    const progress = { jsonrpc: '2.0', method: 'notifications/progress', params: { progressToken: 1, progress: 0.5 } };
    response.end(`event: message\ndata: ${JSON.stringify(progress)}\n\n`);
  } else if (body.method === 'tools/call' && body.params?.name === 'pair') {
    const notice = { jsonrpc: '2.0', method: 'notifications/tools/list_changed' };
    response.writeHead(200, headers).end(JSON.stringify([notice, 7, answer(text('the pair'))]));
  } else if (body.method === 'tools/call' && body.params?.name === 'stream') {
    response.writeHead(200, { 'content-type': 'text/event-stream' });
    response.write(': comment\n\n');
    response.end(`data: ${JSON.stringify(answer(text('streamed')))}\n\n`);
  } else if (body.method === 'tools/call' && body.params?.name === 'huge-stream') {
    response.writeHead(200, { 'content-type': 'text/event-stream' });
    response.end(`data: ${JSON.stringify(answer(text('x'.repeat(17 << 20))))}\n\n`);
  } else if (body.method === 'tools/call' && body.params?.name === 'huge-json') {
    response.writeHead(200, headers).end(JSON.stringify(answer(text('x'.repeat(17 << 20)))));
  } else if (body.method === 'tools/call' && body.params?.name === 'not-json') {
    response.writeHead(200, headers).end('{"jsonrpc": "2.0", ');
  } else {
    response.writeHead(200, headers).end(JSON.stringify(answer({ tools: [] })));
  }
}

async function runHttp() {
  const server = createServer(async (request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    const raw = await readBody(request);
    const body = parsed(raw);
    record({ method: request.method, path: url.pathname, query: url.search, headers: request.headers, body: body ?? null });
    const force = request.method === 'POST' ? forced.get(url.pathname) : undefined;
    if (force) {
      forced.delete(url.pathname);
      response.writeHead(force.status, { 'content-type': 'text/plain' }).end(force.body ?? '');
      return;
    }
    try {
      if (url.pathname === '/mcp' || url.pathname === '/mcp-json') {
        await handleStreamable(request, response, body, url.pathname === '/mcp-json');
      } else if (url.pathname === '/sse' && request.method === 'GET') {
        const transport = new SSEServerTransport('/messages', response);
        legacy.set(transport.sessionId, transport);
        await makeServer().connect(transport);
      } else if (url.pathname === '/messages' && request.method === 'POST') {
        const transport = legacy.get(url.searchParams.get('sessionId'));
        if (!transport) response.writeHead(404).end('No such session');
        else await transport.handlePostMessage(request, response, body);
      } else if (url.pathname === '/foreign' && request.method === 'GET') {
        foreignStream(response);
      } else if (url.pathname === '/huge' && request.method === 'GET') {
        // An older-style stream whose first message never ends within 16 MiB.
        response.writeHead(200, { 'content-type': 'text/event-stream' });
        response.write('event: endpoint\ndata: /huge-post\n\n');
        response.write('data: ' + 'x'.repeat(17 << 20));
      } else if (url.pathname === '/huge-post') {
        response.writeHead(202).end();
      } else if (url.pathname === '/raw') {
        handleRaw(request, response, body);
      } else if (request.method === 'POST') {
        response.writeHead(405, { allow: 'GET' }).end('Method Not Allowed');
      } else {
        response.writeHead(404).end('Not found');
      }
    } catch (error) {
      if (!response.headersSent) response.writeHead(500).end(String(error.message));
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
  await answerLines((request) => {
    if (request.op === 'journal') return { journal };
    if (request.op === 'force') {
      forced.set(request.path, { status: request.status, body: request.body });
      return { ok: true };
    }
    return { error: `unknown op ${request.op}` };
  });
  process.exit(0);
}

if (options.transport === 'stdio') await runStdio();
else await runHttp();
