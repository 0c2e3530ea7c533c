// Drives the official MCP client against the agent socket given as the first argument and
// prints one JSON object with what it saw; the C++ test that starts the server checks it.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { AjvJsonSchemaValidator } from '@modelcontextprotocol/sdk/validation/ajv';
import { UnixSocketTransport } from './unix_socket_transport.mjs';

const transport = new UnixSocketTransport(process.argv[2]);
const client = new Client({ name: 'sdk-client-check', version: '1.0.0' });
await client.connect(transport);

// The SDK checks the listing against its own result schema; every input schema must also
// compile under the SDK's own JSON Schema validator.
const { tools } = await client.listTools();
const validator = new AjvJsonSchemaValidator();
const schemaFailures = [];
for (const tool of tools) {
  try { validator.getValidator(tool.inputSchema); } catch (e) { schemaFailures.push(`${tool.name}: ${e.message}`); }
}
const search = tools.find((tool) => tool.name === 'search');
const searchArguments = validator.getValidator(search.inputSchema);

const found = await client.callTool({ name: 'search', arguments: { query: 'x' } });
const refused = await client.callTool({ name: 'search', arguments: { extra: 1 } });
await client.close();

process.stdout.write(JSON.stringify({
  protocolVersion: transport.protocolVersion,
  serverInfo: client.getServerVersion(),
  capabilities: client.getServerCapabilities(),
  tools: tools.map((tool) => tool.name),
  schemaFailures,
  searchSchemaAccepts: { query: searchArguments({ query: 'x' }).valid, extra: searchArguments({ extra: 1 }).valid },
  found,
  refused,
}) + '\n');
