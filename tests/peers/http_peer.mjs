// A real HTTP/1.1 server on loopback (HTTPS when given a certificate), driven by JSON lines on
// stdin: each line is one command, answered by one JSON line on stdout. The first line out is
// {"port": N}.
//
//   node http_peer.mjs [--cert FILE --key FILE] [--hosts 127.0.0.1,127.0.0.2,...] [--tunnel-to HOST]
//
// With --hosts the same routes answer on each of those addresses, all on one port; each request's
// journal entry names the address it came in on ("host"). The server is also a CONNECT proxy: a
// tunnel request is recorded in the journal (method "CONNECT", url "name:port") and joined to that
// port on HOST (--tunnel-to) or else on the name it asks for.
//
// Commands:
//   {"op":"route","path":"/p", "status":200, "headers":{...}, then one body form:
//      "body":"text" | "base64":"..." | "file":"/path" | "parts":["a","b"] (each part after the
//      first waits for a "release" of the path) | "hold":true (never answers) | "echo":true
//      (answers a JSON description of the request) | "endless":true (a chunked body that never
//      ends, sent as fast as the client reads) | "trickle":"x" (a chunked body of that text sent
//      every "everyMs" milliseconds, never ending)}
//   {"op":"release","path":"/p"}   lets held parts of that path go on
//   {"op":"hits","path":"/p"}       → {"hits":N}
//   {"op":"requests"}               → {"requests":[{method,url,headers,bodyLength,remotePort,host}]}
//   {"op":"connections"}            → {"opened":N,"closed":M}
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import readline from 'node:readline';

const args = process.argv.slice(2);
const option = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};

const routes = new Map();
const hits = new Map();
const requests = [];
const gates = new Map();  // path → list of functions that send the next part
let opened = 0;
let closed = 0;

function handle(req, res) {
  const path = req.url.split('?')[0];
  let bodyLength = 0;
  const chunks = [];
  req.on('data', (chunk) => {
    bodyLength += chunk.length;
    if (bodyLength <= 65536) chunks.push(chunk);
  });
  req.on('end', () => {
    hits.set(path, (hits.get(path) || 0) + 1);
    const body = Buffer.concat(chunks);
    requests.push({
      method: req.method, url: req.url, headers: req.headers, bodyLength,
      remotePort: req.socket.remotePort, host: req.socket.localAddress,
    });
    const route = routes.get(path);
    if (!route) {
      res.writeHead(404, {'content-type': 'text/plain'});
      res.end('no route');
      return;
    }
    respond(route, req, res, body, bodyLength);
  });
}

function respond(route, req, res, body, bodyLength) {
  const path = req.url.split('?')[0];
  if (route.hold) return;  // the client gives up or aborts
  const headers = route.headers || {};
  const status = route.status || 200;
  if (route.echo) {
    res.writeHead(status, {'content-type': 'application/json', ...headers});
    res.end(JSON.stringify({
      method: req.method, url: req.url, headers: req.headers, bodyLength,
      body: body.toString('utf8'), chunked: req.headers['transfer-encoding'] === 'chunked',
    }));
    return;
  }
  if (route.file !== undefined) {
    const size = fs.statSync(route.file).size;
    res.writeHead(status, {'content-length': String(size), ...headers});
    fs.createReadStream(route.file).pipe(res);
    return;
  }
  if (route.endless) {
    res.writeHead(status, headers);
    const chunk = Buffer.alloc(64 * 1024, 'e');
    const pump = () => {
      while (!res.destroyed && res.write(chunk)) { /* until the socket's buffer is full */ }
      if (!res.destroyed) res.once('drain', pump);
    };
    pump();
    return;
  }
  if (route.trickle !== undefined) {
    res.writeHead(status, headers);
    const timer = setInterval(() => res.write(route.trickle), route.everyMs || 50);
    res.on('close', () => clearInterval(timer));
    return;
  }
  if (route.parts !== undefined) {
    res.writeHead(status, headers);
    const parts = route.parts.slice();
    res.write(parts.shift());
    const next = () => {
      if (parts.length === 0) return;
      res.write(parts.shift());
      if (parts.length === 0) {
        res.end();
      } else {
        queue(path, next);
      }
    };
    if (parts.length === 0) {
      res.end();
    } else {
      queue(path, next);
    }
    return;
  }
  const payload = route.base64 !== undefined ? Buffer.from(route.base64, 'base64') : Buffer.from(route.body || '');
  res.writeHead(status, {'content-length': String(payload.length), ...headers});
  res.end(req.method === 'HEAD' ? undefined : payload);
}

function tunnel(req, client, head) {
  requests.push({
    method: req.method, url: req.url, headers: req.headers, bodyLength: 0,
    remotePort: req.socket.remotePort, host: req.socket.localAddress,
  });
  const colon = req.url.lastIndexOf(':');
  const name = req.url.slice(0, colon).replace(/^\[|\]$/g, '');
  const target = net.connect(Number(req.url.slice(colon + 1)), option('--tunnel-to') || name, () => {
    client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    if (head.length > 0) target.write(head);
    target.pipe(client);
    client.pipe(target);
  });
  const end = () => { client.destroy(); target.destroy(); };
  target.on('error', end);
  client.on('error', end);
}

function queue(path, send) {
  if (!gates.has(path)) gates.set(path, []);
  gates.get(path).push(send);
}

const cert = option('--cert');
const hosts = (option('--hosts') || '127.0.0.1').split(',');
const makeServer = () => {
  const server = cert
    ? https.createServer({cert: fs.readFileSync(cert), key: fs.readFileSync(option('--key'))}, handle)
    : http.createServer(handle);
  server.keepAliveTimeout = 60000;
  server.on(cert ? 'secureConnection' : 'connection', (socket) => {
    opened += 1;
    socket.on('close', () => { closed += 1; });
  });
  server.on('tlsClientError', () => {});
  server.on('connect', tunnel);
  return server;
};
const servers = hosts.map(makeServer);

function answer(command) {
  switch (command.op) {
    case 'route':
      routes.set(command.path, command);
      return {ok: true};
    case 'release': {
      const waiting = gates.get(command.path) || [];
      gates.set(command.path, []);
      for (const send of waiting) send();
      return {released: waiting.length};
    }
    case 'hits':
      return {hits: hits.get(command.path) || 0};
    case 'requests':
      return {requests};
    case 'connections':
      return {opened, closed};
    default:
      return {error: 'unknown op ' + command.op};
  }
}

function listen(server, port, host) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => resolve(server.address().port));
  });
}

const port = await listen(servers[0], 0, hosts[0]);
for (let i = 1; i < servers.length; i += 1) await listen(servers[i], port, hosts[i]);
process.stdout.write(JSON.stringify({port}) + '\n');
const lines = readline.createInterface({input: process.stdin});
lines.on('line', (line) => {
  let reply;
  try {
    reply = answer(JSON.parse(line));
  } catch (e) {
    reply = {error: String(e)};
  }
  process.stdout.write(JSON.stringify(reply) + '\n');
});
lines.on('close', () => process.exit(0));
