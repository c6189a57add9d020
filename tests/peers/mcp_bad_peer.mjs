// A stdio MCP server that writes raw lines, for the faults the SDK never makes:
//   node mcp_bad_peer.mjs MODE [--journal FILE] [--answers FILE]
// Every mode answers initialize (version 2025-06-18) and tools/list; what it does with a
// tools/call is the mode's:
//   crash     writes three lines to its error output and exits with status 1
//   stderr20  writes 20 error lines of 400 characters each, then exits
//   hang      never answers (a cancellation notice reaches the journal)
//   noise     first writes a text line, a JSON array, a number, an answer to an id nobody asked
//             for and a line of 1,000,000 "[", then the answer
//   endless   writes one line that never ends
//   scripted  answers each method with the next of its entries in the --answers file, a JSON
//             object of method -> list of answers ({"result": ...} or {"error": ...}; the last
//             one repeats), as written, keys and all
// Each line received goes to the journal file (one JSON text per line).
import { appendFileSync, readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';

const mode = process.argv[2];
let journalFile = null;
let answers = {};
for (let i = 3; i < process.argv.length; i += 2) {
  if (process.argv[i] === '--journal') journalFile = process.argv[i + 1];
  else if (process.argv[i] === '--answers') answers = JSON.parse(readFileSync(process.argv[i + 1], 'utf8'));
}
const served = {};

function write(line) {
  return new Promise((resolve) => {
    if (process.stdout.write(line + '\n')) resolve();
    else process.stdout.once('drain', resolve);
  });
}
const answer = (id, result) => write(JSON.stringify({ jsonrpc: '2.0', id, result }));

async function endlessLine() {
  const piece = 'a'.repeat(64 * 1024);
  for (;;) {
    await new Promise((resolve) => (process.stdout.write(piece) ? setImmediate(resolve) : process.stdout.once('drain', resolve)));
  }
}

async function scripted(message) {
  const list = answers[message.method];
  if (!list || message.id === undefined) return;
  const index = Math.min(served[message.method] ?? 0, list.length - 1);
  served[message.method] = index + 1;
  await write(JSON.stringify({ jsonrpc: '2.0', id: message.id, ...list[index] }));
}

async function call(message) {
  switch (mode) {
    case 'crash':
      process.stderr.write('fatal: the tool broke\nat step two\nat step three\n');
      process.exit(1);
    case 'stderr20':
      for (let i = 1; i <= 20; i++) process.stderr.write(`${String(i).padStart(2, '0')} ` + 'e'.repeat(397) + '\n');
      process.exit(2);
    case 'hang':
      return;
    case 'noise':
      await write('this is not JSON');
      await write('[1, 2, 3]');
      await write('42');
      await write(JSON.stringify({ jsonrpc: '2.0', id: 987654, result: { content: [] } }));
      await write('['.repeat(1_000_000));
      await answer(message.id, { content: [{ type: 'text', text: 'after the noise' }] });
      return;
    case 'endless':
      await endlessLine();
      return;
    default:
      await answer(message.id, { content: [{ type: 'text', text: 'ok' }] });
  }
}

for await (const line of createInterface({ input: process.stdin })) {
  if (!line.trim()) continue;
  if (journalFile) appendFileSync(journalFile, line + '\n');
  const message = JSON.parse(line);
  if (mode === 'scripted') {
    await scripted(message);
  } else if (message.method === 'initialize') {
    await answer(message.id, { protocolVersion: '2025-06-18', serverInfo: { name: 'bad', version: mode } });
  } else if (message.method === 'tools/list') {
    await answer(message.id, { tools: [{ name: 'call' }] });
  } else if (message.method === 'tools/call') {
    call(message);
  }
}
