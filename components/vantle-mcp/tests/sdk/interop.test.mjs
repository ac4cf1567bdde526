// The agent-access server as the official MCP TypeScript SDK client sees
// it: connect, list tools, call tools, a wrong token refused, and every
// protocol version the server accepts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { McpError, SUPPORTED_PROTOCOL_VERSIONS } from '@modelcontextprotocol/sdk/types.js';

const serverBin = process.env.VANTLE_MCP_SDK_SERVER;
const token = 'a'.repeat(32) + '0'.repeat(32);
let proc;
let url;

before(async () => {
  assert.ok(serverBin, 'VANTLE_MCP_SDK_SERVER names the server binary');
  proc = spawn(serverBin, [token], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: proc.stdout });
  const [line] = await once(lines, 'line');
  url = new URL(line);
});

after(async () => {
  proc.stdin.end();
  if (proc.exitCode === null) await once(proc, 'exit');
});

async function connect(bearer) {
  const client = new Client({ name: 'vantle-sdk-test', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(url, {
    requestInit: { headers: { Authorization: `Bearer ${bearer}` } },
  });
  await client.connect(transport);
  return client;
}

test('connects, lists the tools of the enabled families and calls one', async () => {
  const client = await connect(token);
  try {
    assert.deepEqual(client.getServerVersion(), { name: 'vantle', version: '0.1.0' });
    assert.equal(client.getInstructions(), 'Fake instructions.');
    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((t) => t.name),
      ['get_thread', 'list_accounts', 'list_threads', 'mark_messages'],
    );
    const listThreads = tools.find((t) => t.name === 'list_threads');
    assert.deepEqual(listThreads.inputSchema.required, ['account_id', 'mailbox_id']);
    assert.equal(listThreads.annotations.readOnlyHint, true);

    const result = await client.callTool({
      name: 'list_threads',
      arguments: { account_id: 'A', mailbox_id: 'M', limit: 5 },
    });
    assert.equal(result.isError, false);
    assert.deepEqual(result.structuredContent, { account: 'A', items: ['M-thread'], limit: 5 });
    assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);

    const arrayResult = await client.callTool({ name: 'list_accounts' });
    assert.deepEqual(JSON.parse(arrayResult.content[0].text), [{ id: 'A1' }]);
    assert.deepEqual(arrayResult.structuredContent, { items: [{ id: 'A1' }] });

    const bad = await client.callTool({ name: 'list_threads', arguments: { account_id: 'A' } });
    assert.equal(bad.isError, true);
    assert.equal(bad.content[0].text, 'mailbox_id is required (a text)');
    // What a model can mend comes back as a result it reads, never as a
    // JSON-RPC error, which some hosts keep from it.
    for (const [args, text] of [
      [{ account_id: 'A', mailbox_id: 'M', limit: 0 }, 'limit must be a whole number from 1 to 100'],
      [{ account_id: 'A', mailbox_id: 'M', limit: '25' }, 'limit must be a whole number from 1 to 100'],
      [{ account_id: 5, mailbox_id: 'M' }, 'account_id must be a text'],
      // A parameter the schema does not name is refused, never dropped.
      [{ account_id: 'A', mailboxId: 'M' }, 'unknown parameter mailboxId \u2014 did you mean mailbox_id?'],
      [{ account_id: 'A', mailbox_id: 'M', page: 2 }, 'unknown parameter page \u2014 list_threads takes account_id, cursor, limit, mailbox_id'],
    ]) {
      const r = await client.callTool({ name: 'list_threads', arguments: args });
      assert.equal(r.isError, true, JSON.stringify(args));
      assert.deepEqual(r.content, [{ type: 'text', text }]);
    }
    const missing = await client.callTool({ name: 'get_thread', arguments: { account_id: 'A', thread_id: 'T' } });
    assert.equal(missing.isError, true);
    assert.deepEqual(missing.content, [{ type: 'text', text: 'thread not found' }]);
    // The schemas say what is enforced, in one type each.
    const limit = listThreads.inputSchema.properties.limit;
    assert.deepEqual([limit.type, limit.minimum, limit.maximum], ['integer', 1, 100]);
    for (const t of tools) assert.equal(t.inputSchema.additionalProperties, false, t.name);
    for (const t of tools) {
      for (const [key, prop] of Object.entries(t.inputSchema.properties ?? {})) {
        assert.equal(typeof prop.type, 'string', `${t.name}.${key}`);
        assert.ok(!prop.description?.includes('\n'), `${t.name}.${key}`);
      }
    }
    const mark = tools.find((t) => t.name === 'mark_messages').inputSchema.properties.email_ids;
    assert.deepEqual([mark.minItems, mark.maxItems], [1, 1000]);

    await assert.rejects(client.callTool({ name: 'send_email', arguments: {} }), (e) => {
      assert.ok(e instanceof McpError);
      assert.equal(e.code, -32602);
      assert.match(e.message, /the send scope is disabled in vantle Settings -> Agent access/);
      return true;
    });
    await client.ping();
    const prompts = await client.listPrompts();
    // Drafting replies needs the send family, which is off.
    assert.deepEqual(prompts.prompts.map((p) => p.name), ['triage_inbox']);
  } finally {
    await client.close();
  }
});

test('a wrong token is refused', async () => {
  await assert.rejects(connect('b'.repeat(64)), /401|missing or invalid bearer token/);
});

// One request by hand, its JSON as given; the answer's JSON-RPC result.
async function post(body) {
  const res = await fetch(url, {
    method: 'POST',
    headers: {
      Authorization: `Bearer ${token}`,
      'Content-Type': 'application/json',
      Accept: 'application/json, text/event-stream',
    },
    body,
  });
  assert.equal(res.status, 200, body);
  return (await res.json()).result;
}

async function initialize(protocolVersion) {
  const params = { protocolVersion, capabilities: {}, clientInfo: { name: 't', version: '1' } };
  return (await post(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params }))).protocolVersion;
}

test('answers each protocol version it speaks, and its latest one otherwise', async () => {
  for (const v of ['2024-11-05', '2025-03-26', '2025-06-18', '2025-11-25']) {
    assert.equal(await initialize(v), v);
    assert.ok(SUPPORTED_PROTOCOL_VERSIONS.includes(v), `the SDK speaks ${v}`);
  }
  assert.equal(await initialize('2026-07-28'), '2025-11-25');
  assert.equal(await initialize('1.0'), '2025-11-25');
});

test('an integral page size is a whole number, however the JSON writes it', async () => {
  // The SDK writes numbers as JavaScript does: 5.0 and 1e1 go out as typed
  // by hand.
  const limits = [];
  for (const limit of ['5.0', '1e1', '5', '5.5']) {
    const result = await post(
      '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_threads","arguments":' +
        `{"account_id":"A","mailbox_id":"M","limit":${limit}}}}`,
    );
    limits.push(result.isError ? result.content[0].text : result.structuredContent.limit);
  }
  assert.deepEqual(limits, [5, 10, 5, 'limit must be a whole number from 1 to 100']);
});
