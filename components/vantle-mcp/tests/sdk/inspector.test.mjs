// The MCP Inspector's command line lists the tools of the running server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { promisify } from 'node:util';

import { SeededServer, token } from './seeded.mjs';

let server;
before(async () => {
  server = await SeededServer.start();
});
after(async () => {
  await server?.stop();
});

test('the inspector lists the tools of the default families', async () => {
  const require = createRequire(import.meta.url);
  const pkg = dirname(require.resolve('@modelcontextprotocol/inspector-cli/package.json'));
  const { bin } = require('@modelcontextprotocol/inspector-cli/package.json');
  // The inspector reads its own package.json relative to the working folder.
  const { stdout } = await promisify(execFile)(
    process.execPath,
    [join(pkg, bin['mcp-inspector-cli']), '--cli', server.info.url, '--transport', 'http', '--method', 'tools/list',
      '--header', `Authorization: Bearer ${token}`],
    { cwd: join(pkg, 'build'), timeout: 60_000 },
  );
  const { tools } = JSON.parse(stdout);
  assert.deepEqual(tools.map((t) => t.name), [
    'get_message', 'get_outbox', 'get_sync_status', 'get_thread', 'list_accounts', 'list_calendar_events',
    'list_contacts', 'list_mailboxes', 'list_messages', 'list_threads', 'mark_messages', 'move_threads', 'search',
    'set_spam', 'trash_threads', 'undo_move',
  ]);
  assert.deepEqual(tools.find((t) => t.name === 'search').annotations, { readOnlyHint: true });
});
