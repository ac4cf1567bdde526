// The browser demo (vantle_test_host --demo, as scripts/run --demo starts it
// without a display) as an agent finds it: through the mcp-server.json in
// the demo profile, with the official MCP TypeScript SDK client. Agent
// access is on for reading and changing mail, with the real mail tools.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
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
