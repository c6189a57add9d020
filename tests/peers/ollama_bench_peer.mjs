// Times streamed chats through the host's "/api/chat" (the real `ollama` client) against the same
// engine asked directly (the real `openai` client), turn about. Greedy decoding on both sides, a
// new prompt each time so that no cached prefix helps either. Reads {"api": {host, apiKey},
// "engine": {baseUrl, apiKey, model}, "rounds", "maxTokens"} on stdin; prints {"api": {ttft, tps},
// "engine": {ttft, tps}} with medians in milliseconds and tokens per second.
import { Ollama } from 'ollama';
import OpenAI from 'openai';

let input = '';
for await (const part of process.stdin) input += part;
const request = JSON.parse(input);
const ollama = new Ollama({ host: request.api.host, headers: { Authorization: `Bearer ${request.api.apiKey}` } });
const engine = new OpenAI({ baseURL: request.engine.baseUrl, apiKey: request.engine.apiKey, maxRetries: 0, timeout: 600_000 });
let prompts = 0;

function prompt() {
  prompts += 1;
  return `Story ${prompts} ${Math.random()}: tell a long tale.`;
}

async function timedOllama() {
  const start = performance.now();
  let first = 0;
  let tokens = 0;
  const stream = await ollama.chat({
    stream: true,
    messages: [{ role: 'user', content: prompt() }],
    options: { temperature: 0, num_predict: request.maxTokens },
  });
  for await (const part of stream) {
    if (part.message?.content) {
      if (!first) first = performance.now();
      tokens += 1;
    }
  }
  const end = performance.now();
  return { ttft: first - start, tps: tokens / ((end - first) / 1000) };
}

async function timedEngine() {
  const start = performance.now();
  let first = 0;
  let tokens = 0;
  const stream = await engine.chat.completions.create({
    model: request.engine.model, stream: true, temperature: 0, max_tokens: request.maxTokens,
    messages: [{ role: 'user', content: prompt() }],
  });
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
  runs.api.push(await timedOllama());
  runs.engine.push(await timedEngine());
}
const summary = (list) => ({ ttft: median(list.map((r) => r.ttft)), tps: median(list.map((r) => r.tps)) });
console.log(JSON.stringify({ api: summary(runs.api), engine: summary(runs.engine) }));
