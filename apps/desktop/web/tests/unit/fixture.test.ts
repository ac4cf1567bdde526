// @vitest-environment node
// The fixture back end stands in for the shell in the browser tests, so it
// must refuse what the shell refuses and behave where the page relies on it.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { EventName, Mailbox, OutboxEntry, Page, ThreadSummary } from '../../src/backend/types';
import { COMMAND_KEYS, readCommandArgs } from '../../src/fixture/args';
import { FixtureServer } from '../../src/fixture/server';

describe('argument reading', () => {
  it.each<[string, string, unknown, string | Record<string, unknown>]>([
    [
      'first page',
      'query_threads',
      { q: { accountId: 'a', mailboxId: 'm', limit: 50 } },
      { q: { accountId: 'a', mailboxId: 'm', limit: 50 } },
    ],
    [
      'a null cursor is no cursor',
      'query_threads',
      { q: { accountId: 'a', mailboxId: 'm', limit: 50, cursor: null } },
      { q: { accountId: 'a', mailboxId: 'm', limit: 50 } },
    ],
    [
      'a missing field',
      'query_threads',
      { q: { accountId: 'a', mailboxId: 'm' } },
      'invalid args `q` for command `query_threads`: missing field `limit`',
    ],
    [
      'a fraction',
      'query_threads',
      { q: { accountId: 'a', mailboxId: 'm', limit: 1.5 } },
      'invalid args `q` for command `query_threads`: invalid type: floating point `1.5`, expected u32',
    ],
    [
      'a negative integer',
      'query_threads',
      { q: { accountId: 'a', mailboxId: 'm', limit: -1 } },
      'invalid args `q` for command `query_threads`: invalid value: integer `-1`, expected u32',
    ],
    [
      'a missing key',
      'get_thread',
      { accountId: 'a' },
      'invalid args `threadId` for command `get_thread`: command get_thread missing required key threadId',
    ],
    [
      'null text',
      'get_thread',
      { accountId: 'a', threadId: null },
      'invalid args `threadId` for command `get_thread`: invalid type: unit value, expected a string',
    ],
    ['contacts without q', 'list_contacts', {}, {}],
    [
      'contacts with a string q',
      'list_contacts',
      { q: 'x' },
      'invalid args `q` for command `list_contacts`: invalid type: string "x", expected struct ContactsQuery',
    ],
    [
      'keywords without remove',
      'set_keywords',
      { p: { accountId: 'a', emailIds: [], add: [] } },
      'invalid args `p` for command `set_keywords`: missing field `remove`',
    ],
    [
      'a string for a boolean',
      'set_spam',
      { p: { accountId: 'a', threadIds: [], spam: 'true', fromMailboxId: 'm' } },
      'invalid args `p` for command `set_spam`: invalid type: string "true", expected a boolean',
    ],
    [
      'scopes half given',
      'mcp_set_config',
      { u: { scopes: { read: true } } },
      'invalid args `u` for command `mcp_set_config`: missing field `modify`',
    ],
    [
      'a port too large',
      'mcp_set_config',
      { u: { port: 70000 } },
      'invalid args `u` for command `mcp_set_config`: invalid value: integer `70000`, expected u16',
    ],
    ['the positional form', 'login_password', { args: ['h', 'e', 'p'] }, { args: { host: 'h', email: 'e', password: 'p' } }],
    [
      'a short array',
      'login_password',
      { args: ['h', 'e'] },
      'invalid args `args` for command `login_password`: invalid length 2, expected struct LoginPasswordArgs with 3 elements',
    ],
    ['a draft without d', 'save_draft', {}, 'invalid args `d` for command `save_draft`: command save_draft missing required key d'],
    ['unknown keys are ignored', 'list_mailboxes', { accountId: 'a', extra: 1 }, { accountId: 'a' }],
    ['an unknown command', 'list_accountz', {}, 'Command list_accountz not found'],
    ['a name every object has', 'toString', {}, 'Command toString not found'],
  ])('%s', (_name, cmd, payload, expected) => {
    if (typeof expected === 'string') expect(() => readCommandArgs(cmd, payload)).toThrow(new Error(expected));
    else expect(readCommandArgs(cmd, payload)).toEqual(expected);
  });
});

describe('the fixture back end', () => {
  let server: FixtureServer;
  let events: Array<[EventName, unknown]>;
  const call = <T>(cmd: string, args: unknown = {}) => server.invoke(cmd, args) as Promise<T>;
  const inbox = async () =>
    (await call<Page<ThreadSummary>>('query_threads', { q: { accountId: 'A7f3k', mailboxId: 'Ma-inbox', limit: 500 } })).items;
  const box = async (id: string) => (await call<Mailbox[]>('list_mailboxes', { accountId: 'A7f3k' })).find((m) => m.id === id)!;

  beforeEach(() => {
    vi.useFakeTimers();
    events = [];
    server = new FixtureServer((name, payload) => events.push([name, payload]), {
      latencyMs: 0,
      undoWindowMs: 1000,
      sendStepMs: 100,
      rejectAfterMs: 50,
    });
  });
  afterEach(() => vi.useRealTimers());
  // A timer set while timers run waits at least 1 ms under fake timers.
  const settle = (ms = 5) => vi.advanceTimersByTimeAsync(ms);

  // The argument table is typed by the page's command list (tsc holds the
  // two equal); each command it reads must also be answered.
  it('answers every command the page types', async () => {
    const run = (server as unknown as { run(cmd: string, a: Record<string, unknown>): Promise<unknown> }).run.bind(server);
    for (const cmd of Object.keys(COMMAND_KEYS)) {
      const answered = run(cmd, {}).then(
        () => null,
        (e: unknown) => (e instanceof Error ? e.message : String(e)),
      );
      await settle(2000);
      expect(await answered, cmd).not.toBe(`Command ${cmd} not found`);
    }
  });

  it('pages a mailbox newest first, continuing where the last page ended, until a null cursor', async () => {
    const seen: ThreadSummary[] = [];
    let cursor: string | null | undefined;
    do {
      const p = call<Page<ThreadSummary>>('query_threads', {
        q: { accountId: 'A7f3k', mailboxId: 'Ma-inbox', limit: 50, ...(cursor ? { cursor } : {}) },
      });
      await settle();
      const page = await p;
      seen.push(...page.items);
      cursor = page.nextCursor;
    } while (cursor);
    expect(seen.length).toBeGreaterThan(100);
    expect(new Set(seen.map((s) => s.threadId)).size).toBe(seen.length);
    expect(seen.every((s, i) => i === 0 || seen[i - 1]!.newestAt >= s.newestAt)).toBe(true);
  });

  it('archives locally, announces it, and updates the counts', async () => {
    const p = inbox();
    await settle();
    const [first] = await p;
    const before = box('Ma-archive');
    await settle();
    const archiveTotal = (await before).totalEmails;
    const move = call('move_threads', {
      p: { accountId: 'A7f3k', threadIds: [first!.threadId], toMailboxId: 'Ma-archive', fromMailboxId: 'Ma-inbox' },
    });
    await settle();
    // The answer is the undo: only what was in the inbox moved.
    const undo = (await move) as { emails: Array<{ emailId: string; mailboxIds: string[] }> };
    await settle();
    expect(undo.emails.length).toBeGreaterThan(0);
    expect(undo.emails.every((e) => e.mailboxIds.join() === 'Ma-inbox')).toBe(true);
    expect(events.map(([name]) => name)).toContain('mail://changed');
    const after = box('Ma-archive');
    await settle();
    expect((await after).totalEmails).toBe(archiveTotal + undo.emails.length);
  });

  it('refuses to move mail out of a read-only shared folder, with the core’s text', async () => {
    const list = call<Page<ThreadSummary>>('query_threads', { q: { accountId: 'B2q9m', mailboxId: 'Mb-escalations', limit: 1 } });
    await settle();
    const [thread] = (await list).items;
    const move = call('move_threads', { p: { accountId: 'B2q9m', threadIds: [thread!.threadId], toMailboxId: 'Mb-inbox' } });
    const check = expect(move).rejects.toThrow('cannot move messages out of "Escalations": no permission in this shared mailbox');
    await settle();
    await check;
  });

  it('a scripted rejection reverts the change, then says so and announces the revert', async () => {
    const p = inbox();
    await settle();
    const [first] = await p;
    server.rejectNextChange('The server refused to archive “x”');
    const move = call('move_threads', { p: { accountId: 'A7f3k', threadIds: [first!.threadId], toMailboxId: 'Ma-archive' } });
    await settle();
    await move;
    await settle(50);
    expect(events.map(([name]) => name)).toEqual(['mail://changed', 'op://rejected', 'mail://changed']);
    expect(events[1]![1]).toEqual({ accountId: 'A7f3k', description: 'The server refused to archive “x”' });
    const again = inbox();
    await settle();
    expect((await again).map((s) => s.threadId)).toContain(first!.threadId);
  });

  it('keeps a draft’s local id, and takes a sent draft through the outbox states', async () => {
    const draft = {
      localId: null,
      accountId: 'A7f3k',
      from: { name: null, email: 'ada@lindqvist.example' },
      to: [{ name: null, email: 'jonas@example.com' }],
      cc: [],
      bcc: [],
      subject: 'Hello',
      textBody: 'Hi',
      inReplyTo: null,
    };
    const saved = call<{ localId: string }>('save_draft', { d: draft });
    await settle();
    const { localId } = await saved;
    const resaved = call<{ localId: string }>('save_draft', { d: { ...draft, localId } });
    await settle();
    expect((await resaved).localId).toBe(localId);
    const sent = call<{ outboxId: string }>('send_draft', { localId });
    await settle();
    const { outboxId } = await sent;
    await settle(1000 + 100 + 100);
    const states = events.filter(([name]) => name === 'outbox://changed').map(([, e]) => (e as OutboxEntry).state);
    expect(states).toEqual(['scheduled', 'queued', 'sending', 'sent']);
    const cancel = call('cancel_send', { outboxId });
    const refused = expect(cancel).rejects.toThrow("cannot cancel an outbox entry in state 'sent'");
    await settle();
    await refused;
  });

  it('cancels a send within the undo window', async () => {
    const saved = call<{ localId: string }>('save_draft', { d: { accountId: 'A7f3k', to: [], subject: 's', textBody: '' } });
    await settle();
    const sent = call<{ outboxId: string }>('send_draft', { localId: (await saved).localId });
    await settle();
    const cancel = call('cancel_send', { outboxId: ` ${(await sent).outboxId} ` });
    await settle();
    await cancel;
    await settle(2000);
    const states = events.filter(([name]) => name === 'outbox://changed').map(([, e]) => (e as OutboxEntry).state);
    expect(states).toEqual(['scheduled', 'cancelled']);
  });

  it('retries a failed send, and refuses to retry one that is not failed', async () => {
    const retry = call('retry_send', { outboxId: '43' });
    await settle();
    await retry;
    await settle(300);
    const states = events.filter(([name]) => name === 'outbox://changed').map(([, e]) => (e as OutboxEntry).state);
    expect(states).toEqual(['queued', 'sending', 'sent']);
    const again = call('retry_send', { outboxId: '41' });
    const refused = expect(again).rejects.toThrow("cannot retry an outbox entry in state 'sent'");
    await settle();
    await refused;
    const bad = call('cancel_send', { outboxId: '12a' });
    const invalid = expect(bad).rejects.toThrow('invalid outbox id `12a`');
    await settle();
    await invalid;
  });

  it('searches with operators', async () => {
    const found = call<Page<ThreadSummary>>('search', { q: { query: 'is:unread in:inbox', limit: 500 } });
    await settle();
    const page = await found;
    expect(page.items.length).toBeGreaterThan(0);
    expect(page.items.every((s) => s.unreadCount > 0)).toBe(true);
    const blank = call<Page<ThreadSummary>>('search', { q: { query: '  "  ', limit: 50 } });
    await settle();
    expect(await blank).toEqual({ items: [], nextCursor: null });
  });
});
