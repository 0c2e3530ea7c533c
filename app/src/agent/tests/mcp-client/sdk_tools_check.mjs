// Drives the official MCP client through a list of tool calls against the agent socket and
// prints one JSON object with each call's result as the SDK handed it over (after its own
// result validation), or the text of what the SDK threw.
//
//   node sdk_tools_check.mjs <socket> <calls.json>
//
// calls.json is an array of {"name", "arguments"}. An argument text of the form
// "<from N field>" is replaced by member `field` of call N's structured content, so a call
// can name what an earlier write created.
import fs from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { CallToolResultSchema } from '@modelcontextprotocol/sdk/types.js';
import { UnixSocketTransport } from './unix_socket_transport.mjs';

const earlier = /^<from (\d+) (\w+)>$/;

function resolveArguments(value, results) {
  if (typeof value === 'string') {
    const match = earlier.exec(value);
    return match ? results[Number(match[1])]?.structuredContent?.[match[2]] : value;
  }
  if (Array.isArray(value)) return value.map((item) => resolveArguments(item, results));
  if (value !== null && typeof value === 'object') {
    return Object.fromEntries(Object.entries(value).map(([key, item]) => [key, resolveArguments(item, results)]));
  }
  return value;
}

const calls = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
const transport = new UnixSocketTransport(process.argv[2]);
const client = new Client({ name: 'sdk-tools-check', version: '2.0.0' });
await client.connect(transport);
// Listed first, as a client does: the SDK keeps what the listing says of each tool for
// the validation of its results.
await client.listTools();

const results = [];
for (const call of calls) {
  try {
    const result = await client.callTool({ name: call.name, arguments: resolveArguments(call.arguments, results) },
      CallToolResultSchema);
    results.push(result);
  } catch (e) {
    results.push({ thrown: String(e?.message ?? e) });
  }
}
await client.close();

process.stdout.write(JSON.stringify({ results }) + '\n');
