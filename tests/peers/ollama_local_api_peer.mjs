// The real `ollama` client against the host's Ollama-style routes, as a program made for Ollama
// uses it. Reads {"host", "apiKey" (null: no key header), "ops": [...]} on stdin and prints one
// JSON array with a result per op:
//   {"op":"version"} {"op":"list"} {"op":"ps"} {"op":"show","model"}   -> the client's answer
//   {"op":"chat"|"generate","body"}                                     -> the whole answer
//   {"op":"chatStream"|"generateStream","body"}                         -> {"parts": [...]}
//   {"op":"embed"|"embeddings","body"}                                  -> the client's answer
// Requests run one after another unless "parallel" is set; then all at once.
// A failure gives {"error": message, "status": status or 0}.
import { Ollama } from 'ollama';

let input = '';
for await (const part of process.stdin) input += part;
const request = JSON.parse(input);
const headers = request.apiKey ? { Authorization: `Bearer ${request.apiKey}` } : {};
const client = new Ollama({ host: request.host, headers });

async function parts(stream) {
  const all = [];
  for await (const part of stream) all.push(part);
  return { parts: all };
}

async function run(op) {
  switch (op.op) {
    case 'version':
      return await client.version();
    case 'list':
      return await client.list();
    case 'ps':
      return await client.ps();
    case 'show':
      return await client.show({ model: op.model });
    case 'chat':
      return await client.chat({ ...op.body, stream: false });
    case 'generate':
      return await client.generate({ ...op.body, stream: false });
    case 'chatStream':
      return await parts(await client.chat({ ...op.body, stream: true }));
    case 'generateStream':
      return await parts(await client.generate({ ...op.body, stream: true }));
    case 'embed':
      return await client.embed(op.body);
    case 'embeddings':
      return await client.embeddings(op.body);
    default:
      throw new Error(`unknown op ${op.op}`);
  }
}

async function attempt(op) {
  try {
    return await run(op);
  } catch (error) {
    return { error: String(error.error ?? error.message ?? error), status: error.status_code ?? 0 };
  }
}

const results = request.parallel ? await Promise.all(request.ops.map(attempt)) : [];
if (!request.parallel) for (const op of request.ops) results.push(await attempt(op));
console.log(JSON.stringify(results));
