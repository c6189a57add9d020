// The real `openai` client against an OpenAI-style loopback endpoint, as a local program uses it.
// Reads {"baseUrl", "apiKey", "ops": [...]} on stdin and prints one JSON array with a result per op:
//   {"op":"models"}                  -> {"ids": [...]}
//   {"op":"chat", "body": {...}}     -> {"content", "finish", "reasoning"}
//   {"op":"stream", "body": {...}}   -> {"chunks": [chunk objects], "content"}
//   {"op":"raw", "path", "body"}     -> the decoded answer
//   {"op":"leave", "body", "untilFile"} -> {"left": error message}: a program that gives up on an
//                                       answer (streamed when the body says so) and goes away once
//                                       the file `untilFile` exists
// A failure gives {"error": message, "status": status or 0}.
import fs from 'node:fs';
import path from 'node:path';
import OpenAI from 'openai';

let input = '';
for await (const part of process.stdin) input += part;
const request = JSON.parse(input);
const client = new OpenAI({ baseURL: request.baseUrl, apiKey: request.apiKey, maxRetries: 0, timeout: 60_000 });

async function run(op) {
  switch (op.op) {
    case 'models': {
      const ids = [];
      for await (const model of client.models.list()) ids.push(model.id);
      return { ids };
    }
    case 'chat': {
      const answer = await client.chat.completions.create(op.body);
      const message = answer.choices[0].message;
      return { content: message.content, finish: answer.choices[0].finish_reason, reasoning: message.reasoning_content ?? null };
    }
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
    case 'leave': {
      // The test makes the file once the request has reached the host, however long that takes.
      const leaving = new AbortController();
      const watcher = fs.watch(path.dirname(op.untilFile), () => {
        if (fs.existsSync(op.untilFile)) leaving.abort();
      });
      if (fs.existsSync(op.untilFile)) leaving.abort();
      try {
        const answer = await client.chat.completions.create(op.body, { signal: leaving.signal });
        if (op.body.stream) for await (const chunk of answer) void chunk;
        return { answered: true };
      } catch (error) {
        return { left: String(error.message ?? error) };
      } finally {
        watcher.close();
      }
    }
    case 'raw':
      return await client.post(op.path, { body: op.body });
    default:
      throw new Error(`unknown op ${op.op}`);
  }
}

const results = [];
for (const op of request.ops) {
  try {
    results.push(await run(op));
  } catch (error) {
    results.push({ error: String(error.message ?? error), status: error.status ?? 0 });
  }
}
console.log(JSON.stringify(results));
