// The real `openai` client against the host's local API, as a local program uses it. Reads
// {"baseUrl", "apiKey", "ops": [...]} on stdin and prints one JSON array with a result per op:
//   {"op":"models"}                         -> {"data": [model objects]}
//   {"op":"chat", "body"}                   -> the whole answer
//   {"op":"stream", "body"}                 -> {"chunks": [...], "content"}
//   {"op":"completion", "body"}             -> the whole answer
//   {"op":"completionStream", "body"}       -> {"chunks": [...], "text"}
//   {"op":"embeddings", "body"}             -> {"widths": [...], "model"}
//   {"op":"images", "body"}                 -> {"count", "lengths"}
//   {"op":"abortStream", "body", "after"}   -> {"received"}: aborts after that many chunks
//   {"op":"raw", "path", "body"}            -> the decoded answer
// Requests run one after another unless "parallel" is set; then all at once.
// A failure gives {"error": message, "status": status or 0, "type": error type or null}.
import OpenAI from 'openai';

let input = '';
for await (const part of process.stdin) input += part;
const request = JSON.parse(input);
// Sixteen streams queued behind one slot outlast two minutes on a loaded machine; a hang still
// ends at the test's own timeout.
const client = new OpenAI({ baseURL: request.baseUrl, apiKey: request.apiKey, maxRetries: 0, timeout: 600_000 });

async function run(op) {
  switch (op.op) {
    case 'models': {
      const data = [];
      for await (const model of client.models.list()) data.push(model);
      return { data };
    }
    case 'chat':
      return await client.chat.completions.create(op.body);
    case 'stream': {
      const stream = await client.chat.completions.create({ ...op.body, stream: true });
      const chunks = [];
      let content = '';
      for await (const chunk of stream) {
        chunks.push(chunk);
        content += chunk.choices[0]?.delta?.content ?? '';
      }
      return { chunks, content };
    }
    case 'completion':
      return await client.completions.create(op.body);
    case 'completionStream': {
      const stream = await client.completions.create({ ...op.body, stream: true });
      const chunks = [];
      let text = '';
      for await (const chunk of stream) {
        chunks.push(chunk);
        text += chunk.choices[0]?.text ?? '';
      }
      return { chunks, text };
    }
    case 'embeddings': {
      const answer = await client.embeddings.create(op.body);
      return { widths: answer.data.map((item) => item.embedding.length), model: answer.model };
    }
    case 'images': {
      const answer = await client.images.generate(op.body);
      return { count: answer.data.length, lengths: answer.data.map((item) => item.b64_json.length) };
    }
    case 'abortStream': {
      const stream = await client.chat.completions.create({ ...op.body, stream: true });
      let received = 0;
      for await (const chunk of stream) {
        if (++received >= op.after) {
          stream.controller.abort();
          break;
        }
      }
      return { received };
    }
    case 'raw':
      return await client.post(op.path, { body: op.body });
    default:
      throw new Error(`unknown op ${op.op}`);
  }
}

async function attempt(op) {
  try {
    return await run(op);
  } catch (error) {
    return { error: String(error.error?.message ?? error.message ?? error), status: error.status ?? 0, type: error.error?.type ?? null };
  }
}

const results = request.parallel ? await Promise.all(request.ops.map(attempt)) : [];
if (!request.parallel) for (const op of request.ops) results.push(await attempt(op));
console.log(JSON.stringify(results));
