// Reads a streamed answer with Node's fetch for the gateway benchmarks. Reads {"url", "mode",
// "bytesPerSecond", "seconds"} on stdin and prints one JSON line:
//   mode "events": reads to the end, counting "\n\n"-ended events: {"events", "bytes", "ms"}
//   mode "slow":   reads at most bytesPerSecond for the given seconds, then stops: {"bytes", "ms"}
import http from 'node:http';

let input = '';
for await (const part of process.stdin) input += part;
const request = JSON.parse(input);
const started = performance.now();

if (request.mode === 'events') {
  const res = await fetch(request.url);
  const reader = res.body.getReader();
  let events = 0;
  let bytes = 0;
  let tail = 0;  // a "\n" that ended the previous piece
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    bytes += value.length;
    for (let i = 0; i < value.length; ++i) {
      if (value[i] === 10) {
        if (tail) { ++events; tail = 0; } else tail = 1;
      } else tail = 0;
    }
  }
  console.log(JSON.stringify({ events, bytes, ms: performance.now() - started }));
} else {
  const bytes = await new Promise((resolve) => {
    let total = 0;
    const req = http.get(request.url, (res) => {
      res.on('data', (piece) => {
        total += piece.length;
        const due = (total / request.bytesPerSecond) * 1000 - (performance.now() - started);
        if (due > 0) {
          res.pause();
          setTimeout(() => res.resume(), due);
        }
        if (performance.now() - started > request.seconds * 1000) {
          req.destroy();
          resolve(total);
        }
      });
      res.on('end', () => resolve(total));
    });
    req.on('error', () => resolve(0));
  });
  console.log(JSON.stringify({ bytes, ms: performance.now() - started }));
}
