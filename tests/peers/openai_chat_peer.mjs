// A chat through the real `openai` client, as a local program would make it. Reads one JSON
// request on stdin: {"baseUrl", "apiKey", "model", "stream", "maxTokens"}; prints one JSON line:
// {"content", "chunks", "finish"} or {"error", "status"}.
import OpenAI from 'openai';

let input = '';
for await (const part of process.stdin) input += part;
const request = JSON.parse(input);
const client = new OpenAI({ baseURL: request.baseUrl, apiKey: request.apiKey, maxRetries: 0, timeout: 60_000 });
const body = {
  model: request.model,
  messages: [{ role: 'user', content: 'Say hi' }],
  max_tokens: request.maxTokens ?? 8,
  temperature: 0,
};
try {
  if (request.stream) {
    const stream = await client.chat.completions.create({ ...body, stream: true });
    let content = '';
    let chunks = 0;
    let finish = null;
    for await (const chunk of stream) {
      ++chunks;
      content += chunk.choices[0]?.delta?.content ?? '';
      finish = chunk.choices[0]?.finish_reason ?? finish;
    }
    console.log(JSON.stringify({ content, chunks, finish }));
  } else {
    const answer = await client.chat.completions.create(body);
    console.log(JSON.stringify({ content: answer.choices[0].message.content, chunks: 0, finish: answer.choices[0].finish_reason }));
  }
} catch (error) {
  console.log(JSON.stringify({ error: String(error.message ?? error), status: error.status ?? 0 }));
}
