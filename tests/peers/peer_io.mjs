// How the peers talk to the tests, written once: everything on stdin read whole, the batch form
// (a JSON array of requests in, a JSON array with one answer each out), and the line form of the
// long-lived peers (one JSON request per line, one JSON answer per line, until stdin closes).
import { createInterface } from 'node:readline';

export async function readStdin() {
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  return Buffer.concat(chunks).toString('utf8');
}

// A request whose answer throws gets {"error": message} in its place.
export async function answerBatch(answer) {
  const requests = JSON.parse(await readStdin());
  const results = requests.map((request) => {
    try {
      return answer(request);
    } catch (error) {
      return { error: String(error.message ?? error) };
    }
  });
  process.stdout.write(JSON.stringify(results) + '\n');
}

// Blank lines are skipped; answers go out in request order.
export async function answerLines(answer) {
  for await (const line of createInterface({ input: process.stdin })) {
    if (!line.trim()) continue;
    process.stdout.write(JSON.stringify(await answer(JSON.parse(line))) + '\n');
  }
}
