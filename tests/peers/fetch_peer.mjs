// Node's own fetch (undici) against the loopback server core. Reads {"base", "ops": [...]} on
// stdin and prints one JSON array with a result per op:
//   {"op":"sequence", "paths":[...]}  -> one kept-alive connection asked in turn: [{"status","body"}]
//   {"op":"chunked", "path", "parts":[...]} -> a body streamed in parts without a length: {"status","body"}
//   {"op":"events", "path", "ack"}    -> reads server-sent events, asking the ack path after each one
//                                        before reading on: {"events":[...]}
import http from 'node:http';

let input = '';
for await (const part of process.stdin) input += part;
const request = JSON.parse(input);

async function run(op) {
  switch (op.op) {
    case 'sequence': {
      const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
      const sockets = new Set();
      const answers = [];
      for (const path of op.paths) {
        answers.push(await new Promise((resolve, reject) => {
          const req = http.request(request.base + path, { agent, method: 'POST' }, (res) => {
            let body = '';
            res.setEncoding('utf8');
            res.on('data', (d) => (body += d));
            res.on('end', () => resolve({ status: res.statusCode, body }));
          });
          req.on('socket', (socket) => sockets.add(socket));
          req.on('error', reject);
          req.end(path);
        }));
      }
      agent.destroy();
      return { answers, connections: sockets.size };
    }
    case 'chunked': {
      const parts = op.parts;
      const body = new ReadableStream({
        start(controller) {
          for (const part of parts) controller.enqueue(new TextEncoder().encode(part));
          controller.close();
        },
      });
      const res = await fetch(request.base + op.path, { method: 'POST', body, duplex: 'half' });
      return { status: res.status, body: await res.text() };
    }
    case 'events': {
      const res = await fetch(request.base + op.path);
      const reader = res.body.getReader();
      const decoder = new TextDecoder();
      let buffer = '';
      const events = [];
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buffer += decoder.decode(value, { stream: true });
        let end;
        while ((end = buffer.indexOf('\n\n')) >= 0) {
          events.push(buffer.slice(0, end));
          buffer = buffer.slice(end + 2);
          // The server writes the next event only after this: each one came on its own.
          await (await fetch(request.base + op.ack)).text();
        }
      }
      return { events };
    }
    default:
      throw new Error(`unknown op ${op.op}`);
  }
}

const results = [];
for (const op of request.ops) {
  try {
    results.push(await run(op));
  } catch (error) {
    results.push({ error: String(error.message ?? error) });
  }
}
console.log(JSON.stringify(results));
