// The send family through the official MCP TypeScript SDK client, over the
// real core and its send runner, delivering to the fake mail service: who a
// reply goes to, the undo window with cancel_send, a send that reaches the
// service once with its idempotency key, a send while offline, and every
// input that could smuggle header syntax refused before anything is saved.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';


import { SeededServer, call, refusal, eventually } from './seeded.mjs';

let server;
let client; // of the server with every family on
let me;

before(async () => {
  server = await SeededServer.start();
  client = await server.connect({ send: true });
  me = server.info.accountId;
});

after(async () => {
  await client?.close();
  await server?.stop();
});

const sends = () => server.fake('/__fake/sends');
const outboxEntry = async (id) => (await call(client, 'get_outbox')).items.find((e) => e.id === id);
const a = (email, name = null) => ({ email, name });

test('reply and reply-all: the sender, the recipients, never the user', async () => {
  // [message, reply_all, to, cc, subject]
  const cases = [
    ['P1', false, [a('bob@example.org', 'Bob')], [], 'Re: Plans for the trip'],
    // The user's address in any case leaves To and Cc; one in both goes to To.
    ['P1', true, [a('bob@example.org', 'Bob'), a('amy@example.org', 'Amy')], [a('carl@example.org', 'Carl')], 'Re: Plans for the trip'],
    // The user's own mail: to its recipients.
    ['P2', false, [a('dora@example.org', 'Dora')], [], 'RE: Invoice'],
    ['P2', true, [a('dora@example.org', 'Dora')], [a('ed@example.org')], 'RE: Invoice'],
    // A note to self goes back to the user.
    ['P3', false, [a(me)], [], 'Re: Note to self'],
    ['P3', true, [a(me)], [], 'Re: Note to self'],
    // Controls leave the received name and subject; a recipient that is no
    // address is dropped.
    ['P5', true, [a('mallory@example.org', 'MalloryBcc: x@evil.example')], [a('ok@example.org')], 'Re: HelloBcc: victim@example.org'],
  ];
  const queued = [];
  for (const [i, [email_id, reply_all, to, , subject]] of cases.entries()) {
    const what = `${email_id} reply_all=${reply_all}`;
    const r = await call(client, 'reply_to_email', { account_id: me, email_id, body_text: `reply ${i}`, reply_all });
    assert.deepEqual(r.to, to, what);
    assert.equal(r.subject, subject, what);
    assert.equal(r.sent, false, what);
    assert.equal(r.note, "Draft saved for user review in vantle's Drafts. Use send_draft to send it.");
    queued.push((await call(client, 'send_draft', { draft_local_id: r.draftLocalId })).outbox.id);
  }
  // What the drafts hold is what the service is asked to send.
  await server.command('advance 11');
  for (const id of queued) await eventually(() => outboxEntry(id), (e) => e.state === 'sent', `reply ${id}`);
  const requests = await sends();
  for (const [i, [email_id, reply_all, to, cc, subject]] of cases.entries()) {
    const request = requests.find((r) => r.body.body_text === `reply ${i}`);
    assert.deepEqual(
      { to: request.body.to, cc: request.body.cc ?? [], subject: request.body.subject },
      { to: to.map((x) => x.email), cc: cc.map((x) => x.email), subject },
      `${email_id} reply_all=${reply_all}`,
    );
  }
  for (const reply_all of [false, true])
    assert.deepEqual(await refusal(client, 'reply_to_email', { account_id: me, email_id: 'P4', body_text: 'x', reply_all }), {
      isError: true,
      message: 'original message has no usable reply recipients',
    });
  assert.equal((await refusal(client, 'reply_to_email', { account_id: me, email_id: 'nope', body_text: 'x' })).isError, true);
});

test('send_email is scheduled for the undo window, and cancel_send stops it for good', async () => {
  const r = await call(client, 'send_email', { account_id: me, to: ['Zed <zed@example.org>'], subject: 'Cancel me', body_text: 'No.' });
  assert.equal(r.undoWindowSeconds, 10);
  assert.equal(r.outbox.state, 'scheduled');
  assert.equal(r.outbox.subject, 'Cancel me');
  assert.equal((await outboxEntry(r.outbox.id)).state, 'scheduled');
  assert.deepEqual(await call(client, 'cancel_send', { outbox_id: r.outbox.id }), { cancelled: r.outbox.id });
  assert.equal((await outboxEntry(r.outbox.id)).state, 'cancelled');
  await server.command('advance 60');
  // Another send after the cancelled one goes out; the cancelled one never does.
  const later = await call(client, 'send_email', { account_id: me, to: ['zed@example.org'], subject: 'After it', body_text: 'Yes.' });
  await server.command('advance 11');
  await eventually(() => outboxEntry(later.outbox.id), (e) => e.state === 'sent', 'the later send');
  assert.deepEqual((await sends()).map((s) => s.body.subject).filter((s) => s === 'Cancel me'), []);
  assert.equal((await outboxEntry(r.outbox.id)).state, 'cancelled');

  const errors = [
    ['cancel_send', { outbox_id: r.outbox.id }, "cannot cancel an outbox entry in state 'cancelled'"],
    ['retry_send', { outbox_id: r.outbox.id }, "cannot retry an outbox entry in state 'cancelled'"],
    ['cancel_send', { outbox_id: later.outbox.id }, "cannot cancel an outbox entry in state 'sent'"],
    ['cancel_send', { outbox_id: 'abc' }, 'invalid outbox id `abc`'],
    ['retry_send', { outbox_id: '9223372036854775808' }, 'invalid outbox id `9223372036854775808`'],
  ];
  for (const [tool, args, message] of errors)
    assert.deepEqual(await refusal(client, tool, args), { isError: true, message }, `${tool} ${args.outbox_id}`);
  const unknown = await refusal(client, 'cancel_send', { outbox_id: '999999' });
  assert.equal(unknown.isError, true);
  assert.match(unknown.message, /999999/);
});

test('a send reaches the service once, with its idempotency key, addressed once per recipient', async () => {
  const r = await call(client, 'send_email', {
    account_id: me,
    to: ['Zed <zed@example.org>', 'ZED@example.org'],
    cc: ['zed@EXAMPLE.org', 'yan@example.org'],
    bcc: ['Yan@example.org', 'xia@example.org'],
    subject: 'Deliver me',
    body_text: 'Line one\nLine two',
  });
  assert.equal(r.outbox.state, 'scheduled');
  await server.command('advance 11');
  const sent = await eventually(() => outboxEntry(r.outbox.id), (e) => e.state === 'sent', 'the send');
  assert.equal(sent.attempts, 1);
  assert.equal(sent.lastError, null);
  const requests = (await sends()).filter((s) => s.body.subject === 'Deliver me');
  assert.equal(requests.length, 1, 'one request');
  const [request] = requests;
  assert.equal(typeof request.idempotencyKey, 'string');
  assert.ok(request.idempotencyKey.length >= 16, request.idempotencyKey);
  assert.deepEqual(
    { from: request.body.from, to: request.body.to, cc: request.body.cc, bcc: request.body.bcc, text: request.body.body_text },
    { from: me, to: ['zed@example.org'], cc: ['yan@example.org'], bcc: ['xia@example.org'], text: 'Line one\nLine two' },
  );
  // Nothing more goes out later.
  await server.command('advance 60');
  assert.equal((await sends()).filter((s) => s.body.subject === 'Deliver me').length, 1);
});

test('a send the service refuses fails with its error, and retry_send sends it', async () => {
  const res = await fetch(`${server.info.control}/__fake/refuse-next-send?status=400`, { method: 'POST', body: 'unknown recipient domain' });
  assert.equal(res.status, 200);
  const r = await call(client, 'send_email', { account_id: me, to: ['vic@example.org'], subject: 'Refused once', body_text: 'x' });
  await server.command('advance 11');
  const failed = await eventually(() => outboxEntry(r.outbox.id), (e) => e.state === 'failed', 'the refused send');
  assert.equal(failed.attempts, 1);
  assert.match(failed.lastError, /unknown recipient domain/);
  assert.deepEqual(await call(client, 'retry_send', { outbox_id: r.outbox.id }), { retried: r.outbox.id });
  const sent = await eventually(() => outboxEntry(r.outbox.id), (e) => e.state === 'sent', 'the retried send');
  assert.equal(sent.attempts, 2);
  const requests = (await sends()).filter((s) => s.body.subject === 'Refused once');
  assert.equal(requests.length, 2);
  assert.equal(requests[0].idempotencyKey, requests[1].idempotencyKey, 'a retry sends under the same key');
  assert.deepEqual(await refusal(client, 'retry_send', { outbox_id: r.outbox.id }), {
    isError: true,
    message: "cannot retry an outbox entry in state 'sent'",
  });
});

test('a send while offline keeps its draft and names it; send_draft sends that one', async () => {
  await server.command('offline');
  let draft;
  try {
    for (const [tool, args] of [
      ['send_email', { account_id: me, to: ['wen@example.org'], subject: 'Offline', body_text: 'Later.' }],
      ['reply_to_email', { account_id: me, email_id: 'P1', body_text: 'Later.', send: true }],
    ]) {
      const e = await refusal(client, tool, args);
      assert.match(e.message, /vantle has no account configured yet/, tool);
      const saved = e.structuredContent?.draftLocalId;
      assert.equal(typeof saved, 'string', tool);
      assert.ok(e.message.includes(saved), tool);
      if (tool === 'send_email') draft = saved;
    }
  } finally {
    await server.command('online');
  }
  const r = await call(client, 'send_draft', { draft_local_id: draft });
  assert.equal(r.outbox.subject, 'Offline');
  // The same draft again gets the entry already on its way.
  const again = await call(client, 'send_draft', { draft_local_id: draft });
  assert.equal(again.outbox.id, r.outbox.id);
  await server.command('advance 11');
  await eventually(() => outboxEntry(r.outbox.id), (e) => e.state === 'sent', 'the draft saved offline');
  assert.equal((await sends()).filter((s) => s.body.subject === 'Offline').length, 1);

  const replied = await call(client, 'reply_to_email', { account_id: me, email_id: 'S1', body_text: 'On it.', send: true });
  assert.equal(replied.undoWindowSeconds, 10);
  assert.equal(replied.outbox.state, 'scheduled');
  assert.equal(replied.subject, 'Re: Quarterly budget report');
  await call(client, 'cancel_send', { outbox_id: replied.outbox.id });
});

test('input that could add headers or overflow the message is refused before anything is saved', async () => {
  const base = { account_id: me, to: ['x@example.org'], subject: 'Hi', body_text: 'b' };
  const many = Array.from({ length: 101 }, (_, i) => `r${i}@example.org`);
  const cases = [
    [{ subject: 'Hi\r\nBcc: all@evil.example' }, 'subject: holds a control character'],
    [{ subject: 'Hi\u0000there' }, 'subject: holds a control character'],
    [{ subject: 'Hi\nthere' }, 'subject: holds a control character'],
    [{ subject: 's'.repeat(999) }, 'subject: longer than 998 bytes'],
    [{ body_text: 'b'.repeat(1024 * 1024 + 1) }, 'body_text: longer than 1 MiB'],
    [{ to: ['Evil\r\nBcc: a@evil.example <x@example.org>'] }, 'to: a name holds a control character'],
    [{ to: ['x@example.org, y@example.org'] }, 'to: not a plain e-mail address'],
    [{ to: ['Bob <evil@example.org> <bob@example.org>'] }, 'to: a name holds address text'],
    [{ to: ['evil@example.org <bob@example.org>'] }, 'to: a name holds address text'],
    [{ to: ['"evil@example.org" <bob@example.org>'] }, 'to: a name holds address text'],
    [{ to: ['Bob\u2028Bcc: all <x@example.org>'] }, 'to: a name holds a control character'],
    [{ subject: 'Hi\u0085there' }, 'subject: holds a control character'],
    [{ to: ['x@example.org\r\nBcc: y@evil.example'] }, 'to: not a plain e-mail address'],
    [{ to: ['nobody'] }, 'to: not a plain e-mail address'],
    [{ to: ['a@b@example.org'] }, 'to: not a plain e-mail address'],
    [{ to: [], cc: ['a b@example.org'] }, 'cc: not a plain e-mail address'],
    [{ to: [], bcc: ['"q"@example.org'] }, 'bcc: not a plain e-mail address'],
    [{ to: ['x@' + 'd'.repeat(253)] }, 'to: not a plain e-mail address'], // 255 bytes
    [{ to: many }, 'to/cc/bcc: more than 100 recipients'],
    [{ to: [' ', ''] }, 'at least one recipient is required across to/cc/bcc'],
  ];
  const before = (await call(client, 'get_outbox')).items.length;
  for (const tool of ['create_draft', 'send_email'])
    for (const [change, message] of cases)
      assert.deepEqual(await refusal(client, tool, { ...base, ...change }), { isError: true, message }, `${tool} ${message}`);
  assert.equal((await call(client, 'get_outbox')).items.length, before, 'nothing was queued');
  // Up to 100 recipients and a 998-byte subject are fine.
  const made = await call(client, 'create_draft', { ...base, to: many.slice(0, 100), subject: 's'.repeat(998) });
  assert.deepEqual(made.from, { email: me, name: null });
  assert.equal(typeof made.draftLocalId, 'string');
});
