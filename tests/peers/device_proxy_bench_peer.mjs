// Times long streamed answers through a device's proxy against the host's local API, turn about,
// with the real `openai` client, each prompt new. Reads {"proxy": {baseUrl, apiKey, model}, "api":
// {baseUrl, apiKey, model}, "rounds", "maxTokens"} on stdin; prints {"proxy": {firstText,
// charsPerSecond}, "api": {...}}: medians of the time to the first text (milliseconds) and of the
// characters of text per second over the whole request, from its start to its end.
import OpenAI from 'openai';

let input = '';
for await (const part of process.stdin) input += part;
const request = JSON.parse(input);
const client = (target) => new OpenAI({ baseURL: target.baseUrl, apiKey: target.apiKey, maxRetries: 0, timeout: 600_000 });
const proxy = client(request.proxy);
const api = client(request.api);
let prompts = 0;

function body(model) {
  prompts += 1;
  return {
    model, stream: true, max_tokens: request.maxTokens, ignore_eos: true,
    messages: [{ role: 'user', content: `Story ${prompts} ${Math.random()}: tell a long tale.` }],
  };
}

async function timed(target, model) {
  const start = performance.now();
  let first = 0;
  let chars = 0;
  const stream = await target.chat.completions.create(body(model));
  for await (const chunk of stream) {
    const text = chunk.choices[0]?.delta?.content ?? '';
    if (text && !first) first = performance.now();
    chars += text.length;
  }
  const end = performance.now();
  return { firstText: first - start, charsPerSecond: chars / ((end - start) / 1000) };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const runs = { proxy: [], api: [] };
for (let i = 0; i < request.rounds; i++) {
  runs.proxy.push(await timed(proxy, request.proxy.model));
  runs.api.push(await timed(api, request.api.model));
}
const summary = (list) => ({
  firstText: median(list.map((r) => r.firstText)), charsPerSecond: median(list.map((r) => r.charsPerSecond)),
});
console.log(JSON.stringify({ proxy: summary(runs.proxy), api: summary(runs.api) }));
