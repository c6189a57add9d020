// The SDK's own Client, for the client's benchmark and for checks of the scripted peer:
//   node mcp_sdk_client.mjs stdio COUNT -- COMMAND [ARGUMENT...]
//   node mcp_sdk_client.mjs http COUNT URL
// Connects, calls "echo" COUNT times one after another and prints {"micros": [...]}, the time
// of each call, and {"tools": [...names]}.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [kind, countText, ...rest] = process.argv.slice(2);
const transport =
  kind === 'stdio'
    ? new StdioClientTransport({ command: rest[1], args: rest.slice(2), stderr: 'ignore' })
    : new StreamableHTTPClientTransport(new URL(rest[0]));
const client = new Client({ name: 'sdk-bench', version: '1.0.0' });
await client.connect(transport);
const { tools } = await client.listTools();
const micros = [];
for (let i = 0; i < Number(countText); i++) {
  const started = process.hrtime.bigint();
  await client.callTool({ name: 'echo', arguments: { text: `call ${i}` } });
  micros.push(Number((process.hrtime.bigint() - started) / 1000n));
}
await client.close();
process.stdout.write(JSON.stringify({ tools: tools.map((tool) => tool.name), micros }) + '\n');
