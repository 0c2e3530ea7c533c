// Drives the official MCP client through its own stdio transport: it starts the agent
// bridge given as the first argument, which relays to the agent socket given as the
// second. Prints one JSON object with what it saw and how the bridge ended; the C++ test
// that runs the listener checks it.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [bridge, socket] = process.argv.slice(2);
const env = { ZELTO_AGENT_SOCKET: socket, ZELTO_AGENT_NO_LAUNCH: '1' };
for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
  if (process.env[name] !== undefined) env[name] = process.env[name];
}
const transport = new StdioClientTransport({ command: bridge, args: [], env, stderr: 'pipe' });
let stderr = '';
transport.stderr.on('data', (chunk) => { stderr += chunk; });

const client = new Client({ name: 'bridge-client-check', version: '1.0.0' });
await client.connect(transport);
// The transport forgets its child at close; keep it to read the exit afterwards.
const child = transport._process;
const ended = new Promise((resolve) => child.once('close', (code, signal) => resolve({ code, signal })));

const { tools } = await client.listTools();
const found = await client.callTool({ name: 'search', arguments: { query: 'x' } });
// The client's close ends the bridge's input, as an agent client that quits does.
await client.close();
const exit = await ended;

process.stdout.write(JSON.stringify({
  serverInfo: client.getServerVersion(),
  tools: tools.map((tool) => tool.name),
  found,
  exit,
  stderr,
}) + '\n');
