// The browser demo (vantle_test_host --demo, as scripts/run --demo starts it
// without a display) as an agent finds it: through the mcp-server.json in
// the demo profile, with the official MCP TypeScript SDK client, over HTTP
// and, for a client that only launches a command, through vantle-mcp-bridge
// over standard input and output. Agent access is on for reading and
// changing mail, with the real mail tools.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { call, eventually } from './seeded.mjs';

// The application's own agent port, which a demo leaves to it.
const APP_PORT = 8737;

/** A demo started as scripts/run starts it, and an SDK client on its agent server. */
async function startDemo(args = []) {
  const bin = process.env.VANTLE_TEST_HOST;
  assert.ok(bin, 'VANTLE_TEST_HOST names the test host binary');
  const folder = mkdtempSync(join(tmpdir(), 'vantle-demo-mcp-'));
  const host = spawn(bin, ['--demo', '--profile', join(folder, 'profile'), ...args], {
    stdio: ['ignore', 'pipe', 'inherit'],
    env: { ...process.env, VANTLE_LOG: process.env.VANTLE_LOG ?? 'warn' },
  });
  const demo = { folder, host, client: undefined, discovery: undefined };
  // The page's address comes once the demo is signed in and agent access is on.
  const lines = createInterface({ input: host.stdout })[Symbol.asyncIterator]();
  const first = await lines.next();
  assert.ok(!first.done && first.value.startsWith('http://'), 'the test host printed the page address');

  demo.discovery = JSON.parse(readFileSync(join(folder, 'profile', 'mcp-server.json'), 'utf8'));
  assert.match(demo.discovery.url, /^http:\/\/127\.0\.0\.1:\d+\/mcp$/);
  demo.client = new Client({ name: 'vantle-demo-test', version: '1.0.0' });
  await demo.client.connect(
    new StreamableHTTPClientTransport(new URL(demo.discovery.url), {
      requestInit: { headers: { Authorization: `Bearer ${demo.discovery.token}` } },
    }),
  );
  return demo;
}

async function stopDemo(demo) {
  if (!demo) return;
  await demo.client?.close();
  if (demo.host.exitCode === null) {
    demo.host.kill('SIGTERM');
    await once(demo.host, 'exit');
    assert.equal(demo.host.exitCode, 0, 'the test host ended cleanly');
  }
  rmSync(demo.folder, { recursive: true, force: true });
}

let demo;
let client;

before(async () => {
  demo = await startDemo();
  client = demo.client;
});

after(async () => {
  await stopDemo(demo);
});

test("the demo's agent server lists the mail tools of reading and changing, not of sending", async () => {
  const names = (await client.listTools()).tools.map((t) => t.name);
  for (const name of ['list_accounts', 'list_mailboxes', 'list_threads', 'get_thread', 'search', 'list_contacts',
    'list_calendar_events', 'mark_messages', 'move_threads', 'trash_threads'])
    assert.ok(names.includes(name), `${name} is listed: ${names}`);
  // Drafts and sending are the send family's, which the demo leaves off.
  for (const name of ['create_draft', 'send_email', 'send_draft', 'reply_to_email'])
    assert.ok(!names.includes(name), `${name} is not listed`);
});

test("list_contacts gives the demo's people, and the mail is theirs", async () => {
  const contacts = await eventually(() => call(client, 'list_contacts'), (r) => r.items.length > 30, 'the contacts');
  const names = contacts.items.map((c) => c.displayName);
  assert.ok(names.includes('Maya Okafor'), names.join(', '));
  const maya = await call(client, 'list_contacts', { query: 'okafor' });
  assert.deepEqual(maya.items.map((c) => c.displayName), ['Maya Okafor']);
  assert.deepEqual(maya.items[0].emails, ['maya.okafor@larkspur.example']);
  assert.equal(maya.items[0].org, 'Larkspur Studio');
  const found = await call(client, 'search', { query: 'from:maya.okafor@larkspur.example' });
  assert.ok(found.items.length > 0, 'mail from a contact is found');
});

test('a second demo beside the first has an agent server of its own, and neither takes the application\'s port', async () => {
  const second = await startDemo(['--emails', '40']);
  try {
    const port = (d) => Number(new URL(d.discovery.url).port);
    assert.notEqual(port(demo), APP_PORT);
    assert.notEqual(port(second), APP_PORT);
    assert.notEqual(port(second), port(demo));
    // Each agent reaches its own demo: the second's account holds 40 e-mails.
    const count = async (c) => {
      const { items } = await call(c, 'list_mailboxes', { account_id: 'demo@example.test' });
      return items.reduce((sum, m) => sum + m.totalEmails, 0);
    };
    assert.equal(await eventually(() => count(second.client), (n) => n === 40, 'the second demo\'s mail'), 40);
    assert.ok((await count(client)) > 40);
  } finally {
    await stopDemo(second);
  }
});

/** The bridge as a client that only launches commands starts it, and what it said on standard error. */
async function bridged(profile) {
  const bin = process.env.VANTLE_MCP_BRIDGE;
  assert.ok(bin, 'VANTLE_MCP_BRIDGE names the bridge binary');
  const transport = new StdioClientTransport({ command: bin, args: ['--profile', profile], stderr: 'pipe' });
  const said = [];
  transport.stderr.on('data', (chunk) => said.push(chunk.toString()));
  const c = new Client({ name: 'vantle-bridge-test', version: '1.0.0' });
  return { client: c, transport, said, connected: c.connect(transport) };
}

test('a client that only launches a command reaches the demo through vantle-mcp-bridge', async () => {
  const { client: c, said, connected } = await bridged(join(demo.folder, 'profile'));
  await connected;
  try {
    assert.deepEqual(c.getServerVersion(), { name: 'vantle', version: '0.1.0' });
    const names = (await c.listTools()).tools.map((t) => t.name);
    assert.deepEqual(names, (await client.listTools()).tools.map((t) => t.name));
    const { items } = await call(c, 'list_mailboxes', { account_id: 'demo@example.test' });
    assert.ok(items.some((m) => m.role === 'inbox'));
    // Refusals come through as the server gave them.
    const slip = await c.callTool({ name: 'list_threads', arguments: { account_id: 'demo@example.test', mailboxId: 'inbox' } });
    assert.equal(slip.isError, true);
    assert.equal(slip.content[0].text, 'unknown parameter mailboxId \u2014 did you mean mailbox_id?');
    const unknown = await c.callTool({ name: 'list_mailboxes', arguments: { account_id: 'nobody@example.test' } });
    assert.equal(unknown.content[0].text, 'unknown account_id \u2014 see list_accounts');
    // Several calls at once are answered each to its own.
    const pages = await Promise.all([1, 2, 3, 4, 5, 6].map((limit) =>
      call(c, 'search', { query: 'the', account_id: 'demo@example.test', limit })));
    assert.deepEqual(pages.map((p) => p.items.length <= 6), [true, true, true, true, true, true]);
    await c.ping();
  } finally {
    await c.close();
  }
  assert.match(said.join(''), /forwarding to http:\/\/127\.0\.0\.1:\d+\/mcp/);
});

test('the bridge says on standard error why it cannot reach vantle', () => {
  const bin = process.env.VANTLE_MCP_BRIDGE;
  const folder = mkdtempSync(join(tmpdir(), 'vantle-bridge-'));
  try {
    const run = () => spawnSync(bin, ['--profile', folder], { input: '', encoding: 'utf8' });
    let r = run();
    assert.equal(r.status, 1);
    assert.match(r.stderr, /^vantle-mcp-bridge: vantle is not running \(there is no .*mcp-server\.json\): start vantle and turn on Settings -> Agent access\n$/);
    // Agent access switched off in the settings.
    writeFileSync(join(folder, 'mcp.json'), JSON.stringify({ enabled: false }));
    r = run();
    assert.equal(r.status, 1);
    assert.equal(r.stderr, 'vantle-mcp-bridge: agent access is off in vantle: turn it on in Settings -> Agent access\n');
    assert.equal(r.stdout, '');
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});

test('an SDK client that launches the bridge with agent access off fails to connect, and the bridge says why', async () => {
  const folder = mkdtempSync(join(tmpdir(), 'vantle-bridge-'));
  try {
    writeFileSync(join(folder, 'mcp.json'), JSON.stringify({ enabled: false }));
    const { said, connected } = await bridged(folder);
    await assert.rejects(connected);
    assert.match(said.join(''), /agent access is off in vantle/);
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});
