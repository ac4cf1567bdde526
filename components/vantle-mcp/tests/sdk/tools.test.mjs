// The agent tools over the real core as the official MCP TypeScript SDK
// client sees them, on a seeded account synced from the fake JMAP server:
// the published table, paging, reading with the one-time body fetch, the
// search grammar, calendar ranges, changes that reach the server, and the
// mailbox-rights refusals.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { SeededServer, call, refusal, rpcError, eventually, token } from './seeded.mjs';

let server;
let client; // of the server with the default families (read, modify)
let me;

before(async () => {
  server = await SeededServer.start();
  client = await server.connect();
  me = server.info.accountId;
});

after(async () => {
  await client?.close();
  await server?.stop();
});

const READ = { readOnlyHint: true };
const annotations = {
  list_accounts: READ,
  list_mailboxes: READ,
  list_messages: READ,
  list_threads: READ,
  get_thread: READ,
  get_message: READ,
  search: READ,
  list_contacts: READ,
  list_calendar_events: READ,
  get_outbox: READ,
  get_sync_status: READ,
  mark_messages: { destructiveHint: false, idempotentHint: true },
  move_threads: { destructiveHint: false },
  set_spam: { destructiveHint: false, idempotentHint: true },
  trash_threads: { destructiveHint: false },
  undo_move: { destructiveHint: false, idempotentHint: true },
  create_draft: { destructiveHint: false },
  send_email: { openWorldHint: true },
  send_draft: { openWorldHint: true },
  reply_to_email: { openWorldHint: true },
  cancel_send: { destructiveHint: false, idempotentHint: true },
  retry_send: { openWorldHint: true },
};
const SEND = ['create_draft', 'send_email', 'send_draft', 'reply_to_email', 'cancel_send', 'retry_send'];
const byteOrder = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

// The published schemas carry no root title.
const SCHEMA = 'https://json-schema.org/draft/2020-12/schema';
const count = { description: 'Page size, 1\u2013100 (default 25).', maximum: 100, minimum: 1, type: 'integer' };
const goldenSchemas = {
  search: {
    $schema: SCHEMA,
    additionalProperties: false,
    properties: {
      account_id: { description: 'Restrict to one account (default: all accounts).', type: 'string' },
      cursor: { description: '`nextCursor` from a previous page.', type: 'string' },
      limit: count,
      query: {
        description:
          'Free text plus operators: `from:` `to:` `in:` `is:unread` `is:flagged` `has:attachment`, quoted phrases. ' +
          'Searches the locally synced cache.',
        type: 'string',
      },
    },
    required: ['query'],
    type: 'object',
  },
  set_spam: {
    $schema: SCHEMA,
    additionalProperties: false,
    properties: {
      account_id: { description: 'Account id the threads belong to.', type: 'string' },
      from_mailbox_id: {
        description:
          'The non-junk side of the move: where the threads currently live (when marking spam) or should return to ' +
          '(when unmarking). Default: the Inbox-role mailbox.',
        type: 'string',
      },
      spam: { description: 'true: file to Junk (+`$junk` keyword). false: restore from Junk.', type: 'boolean' },
      thread_ids: {
        description: 'Thread ids to classify (1 to 1000).',
        items: { type: 'string' },
        maxItems: 1000,
        minItems: 1,
        type: 'array',
      },
    },
    required: ['account_id', 'thread_ids', 'spam'],
    type: 'object',
  },
};

test('lists the 15 tools of the default families and all 21 with send on, sorted, with their hints', async () => {
  const all = Object.keys(annotations).sort(byteOrder);
  const sendClient = await server.connect({ send: true });
  try {
    for (const [c, expected] of [
      [client, all.filter((n) => !SEND.includes(n))],
      [sendClient, all],
    ]) {
      const { tools } = await c.listTools();
      assert.deepEqual(
        tools.map((t) => t.name),
        expected,
      );
      for (const t of tools) {
        assert.deepEqual(t.annotations, annotations[t.name], t.name);
        assert.equal(t.inputSchema.type, 'object', t.name);
      }
      const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
      for (const name of ['list_accounts', 'get_outbox', 'get_sync_status'])
        assert.deepEqual(byName[name].inputSchema, { type: 'object', properties: {}, additionalProperties: false }, name);
      for (const [name, schema] of Object.entries(goldenSchemas)) assert.deepEqual(byName[name].inputSchema, schema, name);
    }
    assert.match(client.getInstructions(), /\n\nDisabled by the user in vantle Settings -> Agent access: send \(drafts\/outbox\)\. Those tools are hidden and will be rejected\.$/);
    assert.match(sendClient.getInstructions(), /\n\nAll tool families \(read, modify, send\) are enabled\.$/);
  } finally {
    await sendClient.close();
  }
});

test('the account and its mailboxes come from the first sync', async () => {
  const { items: accounts } = await call(client, 'list_accounts');
  assert.deepEqual(accounts.map((a) => [a.id, a.name, a.isPersonal]), [[me, me, true]]);
  const { items: boxes } = await call(client, 'list_mailboxes', { account_id: me });
  const team = boxes.find((b) => b.id === 'team');
  assert.equal(team.myRights.mayRemoveItems, false);
  assert.deepEqual(
    boxes.filter((b) => b.role).map((b) => [b.id, b.role]).sort(),
    [['archive', 'archive'], ['drafts', 'drafts'], ['inbox', 'inbox'], ['junk', 'junk'], ['sent', 'sent'], ['trash', 'trash']],
  );
});

test('pages 60 threads as 25, 25 and 10, in the order of one page of 60, the last cursor null', async () => {
  const whole = await call(client, 'list_threads', { account_id: me, mailbox_id: 'lists', limit: 60 });
  assert.equal(whole.items.length, 60);
  assert.equal(whole.nextCursor, null);
  assert.deepEqual(whole.items.slice(0, 2).map((t) => t.threadId), ['LT59', 'LT58']);
  for (const [tool, args] of [
    ['list_threads', { account_id: me, mailbox_id: 'lists' }],
    ['list_messages', { account_id: me, mailbox_id: 'lists' }],
    ['search', { query: 'from:news@lists.example', account_id: me }],
  ]) {
    const sizes = [];
    const ids = [];
    let cursor;
    for (;;) {
      const page = await call(client, tool, cursor ? { ...args, cursor } : args);
      sizes.push(page.items.length);
      ids.push(...page.items.map((t) => t.threadId));
      if (page.nextCursor === null) break;
      assert.equal(typeof page.nextCursor, 'string');
      cursor = page.nextCursor;
      assert.ok(sizes.length < 4, `${tool} pages on past the end`);
    }
    assert.deepEqual(sizes, [25, 25, 10], tool);
    assert.deepEqual(ids, whole.items.map((t) => t.threadId), tool);
  }
  // A cursor that cannot be read is refused, never taken as the first page.
  assert.deepEqual(await refusal(client, 'list_threads', { account_id: me, mailbox_id: 'lists', cursor: 'not a cursor' }), {
    isError: true,
    message: 'cursor: not a cursor a page of this list gave out',
  });
});

// The body fetches the server received for one e-mail.
async function bodyFetches(id) {
  const calls = await server.fake('/__fake/calls?method=Email/get');
  return calls.filter((args) => args.properties?.includes('bodyValues') && args.ids?.includes(id));
}

test('get_message fetches a body once with one Email/get, then reads it from the store, also offline', async () => {
  assert.deepEqual(await bodyFetches('G1'), []);
  const first = await call(client, 'get_message', { account_id: me, email_id: 'G1' });
  assert.equal(first.envelope.id, 'G1');
  assert.equal(first.envelope.subject, 'Meeting notes');
  assert.equal(first.body.text, 'Notes from the meeting: ship on Monday.');
  assert.equal(first.body.htmlSanitized, null);
  assert.equal(first.body.hasBlockedRemoteContent, true);
  const fetches = await bodyFetches('G1');
  assert.equal(fetches.length, 1);
  assert.deepEqual(fetches[0], {
    accountId: me,
    fetchHTMLBodyValues: true,
    fetchTextBodyValues: true,
    ids: ['G1'],
    maxBodyValueBytes: 1048576,
    properties: ['id', 'blobId', 'threadId', 'receivedAt', 'textBody', 'htmlBody', 'attachments', 'bodyValues'],
  });

  const html = await call(client, 'get_message', { account_id: me, email_id: 'G1', include_html: true });
  assert.match(html.body.htmlSanitized, /<b>ship<\/b>/);
  assert.doesNotMatch(html.body.htmlSanitized, /\ssrc="https:\/\/tracker/, 'the remote image is blocked');
  assert.equal((await bodyFetches('G1')).length, 1, 'the second read sends nothing');
  // The fetched body is in the search index.
  const found = await call(client, 'search', { query: 'monday', account_id: me });
  assert.deepEqual(found.items.map((t) => t.threadId), ['T-G1']);

  await server.command('offline');
  try {
    const offline = await call(client, 'get_message', { account_id: me, email_id: 'G1' });
    assert.equal(offline.body.text, first.body.text);
    assert.deepEqual(await refusal(client, 'get_message', { account_id: me, email_id: 'G2' }), {
      isError: true,
      message: 'vantle has no account configured yet',
    });
    assert.equal((await call(client, 'get_sync_status')).connection, 'offline');
  } finally {
    await server.command('online');
  }
  assert.deepEqual(await bodyFetches('G2'), []);
  assert.deepEqual(await refusal(client, 'get_message', { account_id: me, email_id: 'nope' }), {
    isError: true,
    message: 'not found \u2014 no such account/mailbox/thread/message id (ids are account-scoped)',
  });
});

test('get_message: an HTML-only message reads as the words of its cleaned HTML, and says when it was cut short', async () => {
  const { body } = await call(client, 'get_message', { account_id: me, email_id: 'H1', include_html: true });
  assert.equal(body.isTruncated, true);
  assert.doesNotMatch(body.text, /[<>]|steal/);
  for (const word of ['Quarterly numbers', 'Revenue grew', 'North', 'South']) assert.ok(body.text.includes(word), body.text);
  assert.doesNotMatch(body.htmlSanitized, /script|steal/);
  assert.equal((await call(client, 'get_message', { account_id: me, email_id: 'G1' })).body.isTruncated, false);
});

test('search: the grammar over the synced copy', async () => {
  // Each query with the threads it finds, newest first.
  const cases = [
    ['budget', ['T-S3', 'T-S1']],
    ['BUDGET', ['T-S3', 'T-S1']],
    ['budget report', ['T-S1']],
    ['budget rep', ['T-S1']], // the last word is a prefix
    ['rep budget', []], // only the last one
    ['"budget report"', ['T-S1']],
    ['"report budget"', []],
    ['"budget', ['T-S3', 'T-S1']], // a lone quote opens a phrase to the end
    ['"quarterly budget" approval', []],
    ['from:carol', ['T-S3', 'T-S1']],
    ['from:carol chen', ['T-S1']],
    ['from:"Carol Chen"', ['T-S1']],
    ['to:erin', ['T-S2']],
    ['to:erin@example.com lunch', ['T-S2']],
    ['is:unread budget', ['T-S1']],
    ['IS:UNREAD budget', ['T-S1']],
    ['is:flagged', ['T-S2']],
    ['has:attachment', ['T-S2']],
    ['has:pdf', []], // not an operator: an ordinary word
    ['in:archive budget', ['T-S3']],
    ['in:ARCHIVE', ['T-S3']],
    ['in:inbox budget', ['T-S1']],
    ['in:Lists from:carol', []],
    ['', []],
    ['   ', []],
    ['""', []],
  ];
  for (const [query, expected] of cases) {
    const page = await call(client, 'search', { query, account_id: me });
    assert.deepEqual(page.items.map((t) => t.threadId), expected, query);
    assert.equal(page.nextCursor, null, query);
  }
  assert.deepEqual((await call(client, 'search', { query: 'budget' })).items.map((t) => t.threadId), ['T-S3', 'T-S1']);
  const one = await call(client, 'search', { query: 'budget', limit: 1 });
  assert.equal(one.items.length, 1);
  assert.equal(typeof one.nextCursor, 'string');
  // A page size out of its range is refused, not changed.
  for (const limit of [0, 101, 1000, 2.5, 1e3, '25'])
    assert.deepEqual(await refusal(client, 'search', { query: 'budget', limit }), {
      isError: true,
      message: 'limit must be a whole number from 1 to 100',
    }, String(limit));
});

test('list_calendar_events: the range defaults, its bounds and its errors', async () => {
  const now = server.info.now;
  const iso = (secs) => new Date(secs * 1000).toISOString().replace('.000Z', 'Z');
  const titles = async (args) => (await call(client, 'list_calendar_events', args)).items.map((e) => e.title);
  assert.deepEqual(await titles({}), ['Standup'], 'the seven days from now');
  assert.deepEqual(await titles({ start: iso(now + 9 * 86400) }), ['Offsite'], 'seven days from the start');
  assert.deepEqual(await titles({ end: iso(now + 30 * 86400) }), ['Standup', 'Offsite'], 'from now to the end');
  assert.deepEqual(await titles({ start: '2031-03-10', end: '2031-03-11' }), ['Review']);
  assert.deepEqual(await titles({ start: '2031-03-09', end: '2031-03-10' }), [], 'a plain end is 00:00 of its day');
  assert.deepEqual(await titles({ start: '2031-03-10T09:59:59.9Z', end: '2031-03-11' }), ['Review'], 'overlapping its end');
  assert.deepEqual(await titles({ start: '2031-03-10T10:00:00Z', end: '2031-03-11' }), [], 'ended at the start');
  const event = (await call(client, 'list_calendar_events', { start: '2031-03-10', end: '2031-03-11' })).items[0];
  const review = Date.UTC(2031, 2, 10, 9) / 1000;
  assert.deepEqual(event, {
    accountId: me,
    calendarId: 'cal',
    endUtc: review + 3600,
    id: 'ev3',
    isAllDay: false,
    location: null,
    startUtc: review,
    title: 'Review',
  });

  const unparsable = (text) => `cannot parse '${text}' \u2014 use RFC3339 (2026-07-11T09:00:00Z) or YYYY-MM-DD (UTC)`;
  const errors = [
    [{ start: '2031-03-10', end: '2031-03-10' }, 'end must be after start'],
    [{ start: '2031-03-11', end: '2031-03-10' }, 'end must be after start'],
    // 09:00 UTC both, the offset applied and the fraction dropped.
    [{ start: '2031-03-10T11:00:00+02:00', end: '2031-03-10 09:00:00.5Z' }, 'end must be after start'],
    [{ end: '2020-01-01' }, 'end must be after start'],
    [{ start: '2031-03-10T09:00:00' }, unparsable('2031-03-10T09:00:00')],
    [{ start: 'tomorrow', end: 'later' }, unparsable('tomorrow')],
    [{ start: '2031-03-10', end: '2031-02-30' }, unparsable('2031-02-30')],
    [{ start: '2031-01-01', end: '2032-01-03' }, 'the range may span at most 366 days'],
  ];
  for (const [args, message] of errors)
    assert.deepEqual(await refusal(client, 'list_calendar_events', args), { isError: true, message }, JSON.stringify(args));
});

test('contacts: all of them, or those a filter matches', async () => {
  const names = async (args) => (await call(client, 'list_contacts', args)).items.map((c) => c.displayName);
  assert.deepEqual(await names({}), ['Carol Chen', 'Dave Diaz', 'Erin Eve']);
  assert.deepEqual(await names({ query: '  DAVE@work ' }), ['Dave Diaz']);
  assert.deepEqual(await names({ query: 'nobody' }), []);
  assert.equal((await call(client, 'list_contacts')).truncated, false);
});

// The server's copy of an e-mail.
const serverEmail = (id) => server.fake(`/__fake/object?type=Email&id=${id}`);
const boxesOf = (email) => Object.keys(email.mailboxIds).sort();

test('flag, move, trash and spam apply at once and reach the server with the next sync pass', async () => {
  assert.deepEqual(
    await call(client, 'mark_messages', { account_id: me, email_ids: ['F1', 'F1', 'nope'], read: false, flagged: true }),
    { skipped: ['nope'], updated: 1 },
  );
  // Each move answers with the messages it moved (never the threads
  // named), the threads it left as they were and why, and its undo, sealed:
  // it names no message and no mailbox.
  const moved = await call(client, 'move_threads', { account_id: me, thread_ids: ['T-V1', 'T-P3', 'gone'], to_mailbox_id: 'archive' });
  assert.deepEqual({ ...moved, undo: undefined }, {
    moved: 1,
    skipped: ['gone'],
    toMailboxId: 'archive',
    unchanged: [{ reason: 'only in Sent', threadId: 'T-P3' }],
    undo: undefined,
  });
  // Sealed: nothing but the seal's base64 letters, so no list of ids can
  // stand in it as text (a bare "V1" can, by chance, among random letters).
  assert.match(moved.undo, /^undo1\.[A-Za-z0-9+/=_-]+$/);
  for (const named of ['inbox', 'emailId', 'mailboxIds']) assert.ok(!moved.undo.includes(named), `${named} in ${moved.undo}`);
  const trashed = await call(client, 'trash_threads', { account_id: me, thread_ids: ['T-R1'], from_mailbox_id: 'inbox' });
  assert.deepEqual({ ...trashed, undo: undefined }, {
    skipped: [],
    trashMailboxId: 'trash',
    trashed: 1,
    unchanged: [],
    undo: undefined,
  });
  // T1 lies only in Team: filing from the inbox takes nothing, and says so.
  assert.deepEqual(await call(client, 'set_spam', { account_id: me, thread_ids: ['T-J1', 'T-T1'], spam: true }), {
    skipped: [],
    spam: true,
    unchanged: [{ reason: 'not in Inbox', threadId: 'T-T1' }],
    updated: 1,
  });
  // The local copy shows them at once.
  const junk = await call(client, 'list_threads', { account_id: me, mailbox_id: 'junk' });
  assert.deepEqual(junk.items.map((t) => t.threadId), ['T-J1']);
  const flagged = await call(client, 'search', { query: 'is:flagged', account_id: me });
  assert.deepEqual(flagged.items.map((t) => t.threadId), ['T-F1', 'T-S2']);

  await eventually(() => serverEmail('F1'), (e) => e.keywords.$flagged === true && !e.keywords.$seen, 'F1 flagged and unread');
  await eventually(() => serverEmail('V1'), (e) => boxesOf(e).join() === 'archive', 'V1 in archive');
  await eventually(() => serverEmail('R1'), (e) => boxesOf(e).join() === 'trash', 'R1 in trash');
  // The undo puts R1 back where it was, locally and on the server; given
  // again it restores nothing and says why.
  assert.deepEqual(await call(client, 'undo_move', { account_id: me, undo: trashed.undo }), { restored: 1, skipped: [] });
  const inbox = await call(client, 'list_threads', { account_id: me, mailbox_id: 'inbox', limit: 100 });
  assert.ok(inbox.items.some((t) => t.threadId === 'T-R1'));
  await eventually(() => serverEmail('R1'), (e) => boxesOf(e).join() === 'inbox', 'R1 back in the inbox');
  assert.deepEqual(await call(client, 'undo_move', { account_id: me, undo: trashed.undo }), {
    restored: 0,
    skipped: [{ messages: 1, reason: 'already where it was' }],
  });
  // An undo the caller wrote moves nothing, whatever it names.
  const notAnUndo = {
    isError: true,
    message:
      "undo is not the undo of a move_threads or trash_threads call of this account since vantle started; pass that call's undo text unchanged",
  };
  assert.deepEqual(await refusal(client, 'undo_move', { account_id: me, undo: 'later' }), notAnUndo);
  const invented = JSON.stringify({ emails: Array.from({ length: 50 }, (_, i) => ({ emailId: `x${i}`, mailboxIds: ['inbox'] })) });
  assert.deepEqual(await refusal(client, 'undo_move', { account_id: me, undo: invented }), notAnUndo);
  const spam = await eventually(() => serverEmail('J1'), (e) => boxesOf(e).join() === 'junk', 'J1 in junk');
  assert.equal(spam.keywords.$junk, true);

  // Ids the copy does not hold are refused when none is left.
  for (const [tool, args, field] of [
    ['mark_messages', { account_id: me, email_ids: ['x', 'y'], read: true }, 'email_ids'],
    ['move_threads', { account_id: me, thread_ids: ['x'], to_mailbox_id: 'archive' }, 'thread_ids'],
    ['trash_threads', { account_id: me, thread_ids: ['x'] }, 'thread_ids'],
    ['set_spam', { account_id: me, thread_ids: ['x'], spam: true }, 'thread_ids'],
  ])
    assert.deepEqual(await refusal(client, tool, args), {
      isError: true,
      message: `none of ${field} is in the local copy; take the ids from list_threads, list_messages, get_thread or search of this account`,
    }, tool);
});

test('a change the mailbox rights forbid is refused, naming the mailbox that holds the mail', async () => {
  const forbidden = (what) =>
    `forbidden by mailbox rights (shared mailbox): cannot ${what} "Team": no permission in this shared mailbox`;
  const cases = [
    ['mark_messages', { account_id: me, email_ids: ['T1'], read: true }, forbidden('change message flags in')],
    ['move_threads', { account_id: me, thread_ids: ['T-T1'], to_mailbox_id: 'archive' }, forbidden('move messages out of')],
    ['trash_threads', { account_id: me, thread_ids: ['T-T1'] }, forbidden('move messages out of')],
    ['move_threads', { account_id: me, thread_ids: ['T-T1'], to_mailbox_id: 'archive', from_mailbox_id: 'team' }, forbidden('move messages out of')],
    ['set_spam', { account_id: me, thread_ids: ['T-T1'], spam: true, from_mailbox_id: 'team' }, forbidden('change spam keywords in')],
  ];
  for (const [tool, args, message] of cases)
    assert.deepEqual(await refusal(client, tool, args), { isError: true, message }, `${tool} ${JSON.stringify(args)}`);
  // Filing from the inbox takes only what is in the inbox: Team's message
  // stays, and the answer says that nothing was filed.
  assert.deepEqual(await call(client, 'set_spam', { account_id: me, thread_ids: ['T-T1'], spam: true }), {
    skipped: [],
    spam: true,
    unchanged: [{ reason: 'not in Inbox', threadId: 'T-T1' }],
    updated: 0,
  });
  const t1 = await serverEmail('T1');
  assert.deepEqual(boxesOf(t1), ['team']);
  assert.deepEqual(t1.keywords, { $seen: true });
  assert.deepEqual(
    (await call(client, 'get_thread', { account_id: me, thread_id: 'T-T1' })).messages.map((m) => [m.id, m.isSeen]),
    [['T1', true]],
  );
});

test('send tools are refused while the send family is off', async () => {
  const { code, message } = await rpcError(client, 'create_draft', {
    account_id: me,
    to: ['a@example.org'],
    subject: 's',
    body_text: 'b',
  });
  assert.equal(code, -32602);
  assert.match(message, /the send scope is disabled in vantle Settings -> Agent access/);
});

test('a caller without the token is told what it may use: the read tools, no prompts', async () => {
  const open = await server.connect({ open: true, bearer: false });
  const holder = await server.connect({ open: true });
  try {
    const { tools } = await open.listTools();
    assert.deepEqual(
      tools.map((t) => t.name),
      Object.keys(annotations).filter((n) => annotations[n] === READ).sort(byteOrder),
    );
    assert.match(
      open.getInstructions(),
      /\n\nServed only to callers that send the access token, which this one did not: modify \(flags\/moves\/spam\/trash\), send \(drafts\/outbox\)\. Those tools are hidden and will be rejected\.$/,
    );
    assert.deepEqual((await open.listPrompts()).prompts, []);
    await assert.rejects(open.getPrompt({ name: 'triage_inbox', arguments: { account_id: me } }), /triage_inbox/);

    // The same server, the token sent: everything, both prompts.
    assert.equal((await holder.listTools()).tools.length, Object.keys(annotations).length);
    assert.match(holder.getInstructions(), /\n\nAll tool families \(read, modify, send\) are enabled\.$/);
    assert.deepEqual((await holder.listPrompts()).prompts.map((p) => p.name).sort(), ['draft_replies', 'triage_inbox']);
  } finally {
    await open.close();
    await holder.close();
  }
});

test('an unknown parameter is refused with the nearest known name, and nothing happens', async () => {
  const cases = [
    [
      'move_threads',
      { account_id: me, thread_ids: ['T-G2'], to_mailbox_id: 'archive', fromMailboxId: 'archive' },
      'unknown parameter fromMailboxId \u2014 did you mean from_mailbox_id?',
    ],
    [
      'list_messages',
      { account_id: me, mailbox_id: 'inbox', unreadOnly: true },
      'unknown parameter unreadOnly \u2014 did you mean unread_only?',
    ],
    ['search', { query: 'budget', acount_id: me }, 'unknown parameter acount_id \u2014 did you mean account_id?'],
    ['get_sync_status', { verbose: true }, 'unknown parameter verbose \u2014 get_sync_status takes no parameters'],
  ];
  for (const [tool, args, message] of cases)
    assert.deepEqual(await refusal(client, tool, args), { isError: true, message }, tool);
  // G2 is where it was, locally and on the server.
  const archived = await call(client, 'list_threads', { account_id: me, mailbox_id: 'archive', limit: 100 });
  assert.ok(!archived.items.some((t) => t.threadId === 'T-G2'));
  assert.deepEqual(boxesOf(await serverEmail('G2')), ['inbox']);
});

test('an integral page size is a whole number, however the JSON writes it', async () => {
  // The SDK writes numbers as JavaScript does: 5.0 and 1e1 go out as typed
  // by hand.
  const sizes = [];
  for (const limit of ['5.0', '1e1', '5']) {
    const res = await fetch(server.info.url, {
      method: 'POST',
      headers: {
        Authorization: `Bearer ${token}`,
        'Content-Type': 'application/json',
        Accept: 'application/json, text/event-stream',
      },
      body:
        '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_threads","arguments":' +
        `{"account_id":${JSON.stringify(me)},"mailbox_id":"lists","limit":${limit}}}}`,
    });
    assert.equal(res.status, 200, limit);
    const { result } = await res.json();
    assert.equal(result.isError, false, JSON.stringify(result.content));
    sizes.push(result.structuredContent.items.length);
  }
  assert.deepEqual(sizes, [5, 10, 5]);
});

test('an account list_accounts does not name is one answer from every tool', async () => {
  const message = 'unknown account_id \u2014 see list_accounts';
  const other = 'someone-else';
  const calls = [
    ['list_mailboxes', { account_id: other }],
    ['list_threads', { account_id: other, mailbox_id: 'inbox' }],
    ['list_messages', { account_id: other, mailbox_id: 'inbox' }],
    ['search', { query: 'budget', account_id: other }],
    ['get_thread', { account_id: other, thread_id: 'T-G2' }],
    ['get_message', { account_id: other, email_id: 'G2' }],
    ['mark_messages', { account_id: other, email_ids: ['G2'], read: true }],
    ['move_threads', { account_id: other, thread_ids: ['T-G2'], to_mailbox_id: 'archive' }],
    ['trash_threads', { account_id: other, thread_ids: ['T-G2'] }],
    ['set_spam', { account_id: other, thread_ids: ['T-G2'], spam: true }],
  ];
  for (const [tool, args] of calls) assert.deepEqual(await refusal(client, tool, args), { isError: true, message }, tool);
});

test('search says which terms it read as plain words and which operators there are', async () => {
  const operators = 'from: to: in: is:unread is:flagged has:attachment';
  const cases = [
    ['budget', []],
    ['-invoice NOT budget', ['-invoice', 'NOT']],
    ['budget OR lunch after:2024-01-01 subject:budget x:y', ['OR', 'after:2024-01-01', 'subject:budget', 'x:y']],
    ['is:unread budget', []],
  ];
  for (const [query, plain] of cases) {
    const page = await call(client, 'search', { query, account_id: me });
    assert.deepEqual(page.readAsPlainWords, plain, query);
    assert.equal(page.operators, operators, query);
  }
});
