// Times streamed answers through the local API against the same engine asked directly, turn about,
// with the real `openai` client. Reads {"api": {baseUrl, apiKey}, "engine": {baseUrl, apiKey, model},
// "rounds", "maxTokens", "crowd"} on stdin; prints {"api": {ttft, tps}, "engine": {ttft, tps},
// "crowd": {completed, failed}} with medians in milliseconds and tokens per second.
import OpenAI from 'openai';

let input = '';
for await (const part of process.stdin) input += part;
const request = JSON.parse(input);
const api = new OpenAI({ baseURL: request.api.baseUrl, apiKey: request.api.apiKey, maxRetries: 0, timeout: 600_000 });
const engine = new OpenAI({ baseURL: request.engine.baseUrl, apiKey: request.engine.apiKey, maxRetries: 0, timeout: 600_000 });
let prompts = 0;

// A new prompt each time, so that no cached prefix helps either side.
function body(model) {
  prompts += 1;
  return {
    model, stream: true, max_tokens: request.maxTokens, ignore_eos: true,
    messages: [{ role: 'user', content: `Story ${prompts} ${Math.random()}: tell a long tale.` }],
  };
}

async function timed(client, model) {
  const start = performance.now();
  let first = 0;
  let tokens = 0;
  const stream = await client.chat.completions.create(body(model));
  for await (const chunk of stream) {
    if (chunk.choices[0]?.delta?.content) {
      if (!first) first = performance.now();
      tokens += 1;
    }
  }
  const end = performance.now();
  return { ttft: first - start, tps: tokens / ((end - first) / 1000) };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const runs = { api: [], engine: [] };
for (let i = 0; i < request.rounds; i++) {
  runs.api.push(await timed(api, request.engine.model));
  runs.engine.push(await timed(engine, request.engine.model));
}
const summary = (list) => ({ ttft: median(list.map((r) => r.ttft)), tps: median(list.map((r) => r.tps)) });

const crowd = await Promise.allSettled(
  Array.from({ length: request.crowd }, () => timed(api, request.engine.model)));
console.log(JSON.stringify({
  api: summary(runs.api), engine: summary(runs.engine),
  crowd: { completed: crowd.filter((r) => r.status === 'fulfilled').length, failed: crowd.filter((r) => r.status === 'rejected').length },
}));
