// @vitest-environment node
// The fixture back end stands in for the shell in the browser tests, so it
// must refuse what the shell refuses and behave where the page relies on it.
import { readFileSync } from 'node:fs';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type {
  EventName,
  Mailbox,
  MailboxRights,
  OutboxEntry,
  OutboxState,
  Page,
  Restored,
  ThreadsChanged,
  ThreadSummary,
} from '../../src/backend/types';
import { COMMAND_KEYS, readCommandArgs } from '../../src/fixture/args';
import { FixtureServer } from '../../src/fixture/server';
import type { FxMessage, World } from '../../src/fixture/world';

/** The tables of thread actions and of rights the core runs too (mailboxes by the ids it gives them). */
interface ActionCase {
  name: string;
  action: 'read' | 'flag' | 'move' | 'delete' | 'spam' | 'unspam';
  from: string | null;
  to?: string;
  thread: string[];
}
interface TakenCase extends ActionCase {
  after: string[];
  changed: number;
  unchanged: string | null;
}
interface RightsCase extends ActionCase {
  restricted: string;
  take: keyof MailboxRights;
  refusal: string | null;
}
const table = <C>(file: string) =>
  (JSON.parse(readFileSync(new URL(`../../../../../components/vantle-core/tests/data/${file}`, import.meta.url), 'utf8')) as { cases: C[] })
    .cases;
const actionCases = table<TakenCase>('thread_action_cases.json');
const rightsCases = table<RightsCase>('rights_cases.json');
/** What the unsent work counts, as the core's table has it. */
interface UnsentCase {
  name: string;
  queued: number;
  inFlight: number;
  drafts: number;
  outbox: OutboxState[];
  pendingChanges: number;
  unsentMessages: number;
  failedMessages: number;
}
const unsentCases = table<UnsentCase>('unsent_cases.json');
/** An outbox entry's states from send to its end, and what cancel and retry leave of each state, as the send runner's table has them. */
interface OutboxCases {
  paths: Array<{
    name: string;
    path: 'send' | 'cancel' | 'refuse' | 'retry';
    states: OutboxState[];
    attempts: number;
    lastError: string | null;
  }>;
  actions: Array<{ state: OutboxState } & Record<'cancel' | 'retry', { to?: OutboxState; refusal?: string }>>;
}
const outboxCases = JSON.parse(
  readFileSync(new URL('../../../../../components/vantle-core/tests/data/outbox_cases.json', import.meta.url), 'utf8'),
) as OutboxCases;
const cursorCases = JSON.parse(
  readFileSync(new URL('../../../../../components/vantle-core/tests/data/cursor_cases.json', import.meta.url), 'utf8'),
) as { refusal: string; listings: Array<{ command: 'query_threads' | 'search'; query?: string }>; cursors: string[] };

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
    // The answer counts what moved, and its undo names only what was in the inbox.
    const { changed, unchanged, undo } = (await move) as ThreadsChanged;
    await settle();
    expect(undo.emails.length).toBeGreaterThan(0);
    expect(changed).toBe(undo.emails.length);
    expect(unchanged).toEqual([]);
    expect(undo.emails.every((e) => e.mailboxIds.join() === 'Ma-inbox')).toBe(true);
    expect(events.map(([name]) => name)).toContain('mail://changed');
    const after = box('Ma-archive');
    await settle();
    expect((await after).totalEmails).toBe(archiveTotal + undo.emails.length);
  });

  /** An inbox thread of three messages or more, its first ones put in the Trash and in Junk, as after a delete and a spam filing of one message each. */
  const spreadThread = () => {
    const world = (server as unknown as { world: World }).world;
    const byThread = new Map<string, FxMessage[]>();
    for (const m of world.messages.values()) {
      if (m.accountId === 'A7f3k' && m.mailboxId === 'Ma-inbox') byThread.set(m.threadId, [...(byThread.get(m.threadId) ?? []), m]);
    }
    const [threadId, messages] = [...byThread].find(([, ms]) => ms.length >= 3)!;
    messages[0]!.mailboxId = 'Ma-trash';
    messages[1]!.mailboxId = 'Ma-junk';
    return { threadId, messages, where: () => messages.map((m) => (world.messages.has(m.id) ? m.mailboxId : '(gone)')) };
  };

  it('a delete from a search result destroys nothing: the rest of the thread joins the Trash, and its undo says from where', async () => {
    const { threadId, messages, where } = spreadThread();
    const deleted = call<ThreadsChanged>('delete_threads', { p: { accountId: 'A7f3k', threadIds: [threadId], fromMailboxId: null } });
    await settle();
    const { changed, unchanged, undo } = await deleted;
    // What lay in Junk stays there too: a search takes nothing out of Trash or Junk.
    expect(where()).toEqual(['Ma-trash', 'Ma-junk', ...messages.slice(2).map(() => 'Ma-trash')]);
    expect(changed).toBe(messages.length - 2);
    expect(unchanged).toEqual([]);
    expect(undo.emails).toEqual(messages.slice(2).map((m) => ({ emailId: m.id, mailboxIds: ['Ma-inbox'] })));
  });

  it('only a delete in the Trash itself destroys, and only what lies there', async () => {
    const { threadId, messages, where } = spreadThread();
    const deleted = call<ThreadsChanged>('delete_threads', { p: { accountId: 'A7f3k', threadIds: [threadId], fromMailboxId: 'Ma-trash' } });
    await settle();
    expect(await deleted).toEqual({ changed: 1, unchanged: [], undo: { emails: [] } });
    expect(where()).toEqual(['(gone)', 'Ma-junk', ...messages.slice(2).map(() => 'Ma-inbox')]);
  });

  it('a move from a search result leaves what lies in Trash and Junk, and a thread with nothing to move says why', async () => {
    const { threadId, messages, where } = spreadThread();
    const draftsOnly = [...(server as unknown as { world: World }).world.messages.values()].find(
      (m) => m.accountId === 'A7f3k' && m.mailboxId === 'Ma-drafts',
    )!.threadId;
    const moved = call<ThreadsChanged>('move_threads', {
      p: { accountId: 'A7f3k', threadIds: [threadId, draftsOnly, 'T-invented'], toMailboxId: 'Ma-archive', fromMailboxId: null },
    });
    await settle();
    const { changed, unchanged, undo } = await moved;
    expect(where()).toEqual(['Ma-trash', 'Ma-junk', ...messages.slice(2).map(() => 'Ma-archive')]);
    expect(changed).toBe(messages.length - 2);
    expect(unchanged).toEqual([
      { threadId: draftsOnly, reason: 'only in Drafts' },
      { threadId: 'T-invented', reason: 'not in the local copy' },
    ]);
    // Its undo puts back what moved; entries it cannot carry out are counted apart, with their reasons.
    const restored = call<Restored>('restore_mailboxes', {
      p: { accountId: 'A7f3k', emails: [...undo.emails, { emailId: 'M-invented', mailboxIds: ['Ma-inbox'] }, undo.emails[0]] },
    });
    await settle();
    expect(await restored).toEqual({
      restored: undo.emails.length,
      skipped: [
        { emailId: 'M-invented', reason: 'not in the local copy' },
        { emailId: undo.emails[0]!.emailId, reason: 'named more than once' },
      ],
    });
    expect(where()).toEqual(['Ma-trash', 'Ma-junk', ...messages.slice(2).map(() => 'Ma-inbox')]);
  });

  // Each case a thread of its own, made of copies of one of the fixture's messages.
  const caseBox = (id: string) => `Ma-${id}`;
  const caseThread = (c: ActionCase) => {
    const world = (server as unknown as { world: World }).world;
    const template = [...world.messages.values()].find((m) => m.accountId === 'A7f3k')!;
    const messages = c.thread.map((at, j) => ({ ...template, id: `M-case-${j}`, threadId: 'T-case', mailboxId: caseBox(at) }));
    for (const m of messages) world.messages.set(m.id, m);
    const where = () => messages.map((m) => (world.messages.has(m.id) ? m.mailboxId : 'gone'));
    return { world, messages, where };
  };
  const act = async (c: ActionCase, messages: FxMessage[]) => {
    const p = { accountId: 'A7f3k', threadIds: ['T-case'], fromMailboxId: c.from === null ? null : caseBox(c.from) };
    const answer =
      c.action === 'read' || c.action === 'flag'
        ? call('set_keywords', {
            p: { accountId: 'A7f3k', emailIds: [messages[0]!.id], add: [c.action === 'read' ? '$seen' : '$flagged'], remove: [] },
          })
        : c.action === 'move'
          ? call<ThreadsChanged>('move_threads', { p: { ...p, toMailboxId: caseBox(c.to!) } })
          : c.action === 'delete'
            ? call<ThreadsChanged>('delete_threads', { p })
            : call<ThreadsChanged>('set_spam', { p: { ...p, spam: c.action === 'spam' } });
    const outcome = answer.then(
      (value) => ({ value, error: null }),
      (e: unknown) => ({ value: null, error: e instanceof Error ? e.message : String(e) }),
    );
    await settle();
    return outcome;
  };

  it.each(actionCases.map((c) => [c.name, c] as const))('%s, as the core does', async (_name, c) => {
    const { messages, where } = caseThread(c);
    const { value, error } = await act(c, messages);
    expect(error).toBeNull();
    const { changed, unchanged } = value as ThreadsChanged;
    expect(changed).toBe(c.changed);
    expect(unchanged).toEqual(c.unchanged === null ? [] : [{ threadId: 'T-case', reason: c.unchanged }]);
    expect(where()).toEqual(c.after.map((at) => (at === 'gone' ? at : caseBox(at))));
  });

  it.each(rightsCases.map((c) => [c.name, c] as const))('%s, as the core does', async (_name, c) => {
    const { world, messages, where } = caseThread(c);
    const box = world.mailboxes.find((b) => b.id === caseBox(c.restricted))!;
    box.myRights = { ...box.myRights, [c.take]: false };
    const before = where();
    const { error } = await act(c, messages);
    expect(error).toBe(c.refusal);
    if (c.refusal !== null) expect(where()).toEqual(before);
  });

  it.each(cursorCases.listings.map((l) => [[l.command, l.query].join(' '), l] as const))(
    'refuses a cursor no page gave out, as the core does: %s',
    async (_name, listing) => {
      const q =
        listing.command === 'query_threads'
          ? { accountId: 'A7f3k', mailboxId: 'Ma-inbox', limit: 5 }
          : { query: listing.query!, accountId: 'A7f3k', limit: 5 };
      for (const cursor of cursorCases.cursors) {
        const listed = call(listing.command, { q: { ...q, cursor } });
        const refused = expect(listed, JSON.stringify(cursor)).rejects.toThrow(cursorCases.refusal);
        await settle();
        await refused;
      }
    },
  );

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

  describe('the outbox, as the send runner takes it', () => {
    const world = () => (server as unknown as { world: World }).world;
    const published = (id: string) =>
      events.filter(([name, e]) => name === 'outbox://changed' && (e as OutboxEntry).id === id).map(([, e]) => (e as OutboxEntry).state);
    const send = async (email: string) => {
      const saved = call<{ localId: string }>('save_draft', {
        d: { accountId: 'A7f3k', to: [{ name: null, email }], subject: 's', textBody: '' },
      });
      await settle();
      const sent = call<{ outboxId: string }>('send_draft', { localId: (await saved).localId });
      await settle();
      return (await sent).outboxId;
    };
    // The whole of an undo window and both send steps.
    const toTheEnd = () => settle(1000 + 100 + 100 + 10);

    it('publishes the states of each path, with the attempts and last error at its end', async () => {
      let refused = '';
      for (const c of outboxCases.paths) {
        let id: string;
        if (c.path === 'retry') {
          id = refused;
          // The "service" takes it this time.
          world().outbox.find((e) => e.id === id)!.to = [{ name: null, email: 'legal@cedar.example' }];
          events = [];
          const retried = call('retry_send', { outboxId: id });
          await settle();
          await retried;
        } else {
          id = await send(c.path === 'refuse' ? 'legal@cedar.invalid' : 'jonas@example.com');
          if (c.path === 'cancel') {
            const cancel = call('cancel_send', { outboxId: id });
            await settle();
            await cancel;
          }
        }
        await toTheEnd();
        expect(published(id), c.name).toEqual(c.states);
        const entry = world().outbox.find((e) => e.id === id)!;
        expect([entry.attempts, entry.lastError], c.name).toEqual([c.attempts, c.lastError]);
        if (c.path === 'refuse') refused = id;
      }
    });

    it.each(outboxCases.actions.map((c) => [c.state, c] as const))('cancel and retry from %s', async (state, c) => {
      for (const action of ['cancel', 'retry'] as const) {
        const id = String(world().outbox.length + 100);
        world().outbox.push({
          id,
          accountId: 'A7f3k',
          subject: 's',
          to: [{ name: null, email: 'jonas@example.com' }],
          state,
          attempts: 0,
          lastError: null,
          createdAt: 0,
        });
        const answer = call(`${action}_send`, { outboxId: id }).then(
          () => null,
          (e: unknown) => (e instanceof Error ? e.message : String(e)),
        );
        await settle();
        const want = c[action];
        expect(await answer, action).toBe(want.refusal ?? null);
        expect(world().outbox.find((e) => e.id === id)!.state, action).toBe(want.to ?? state);
      }
    });

    it('refuses an outbox id that is not a number', async () => {
      const bad = call('cancel_send', { outboxId: '12a' });
      const invalid = expect(bad).rejects.toThrow('invalid outbox id `12a`');
      await settle();
      await invalid;
    });
  });

  it.each(unsentCases.map((c) => [c.name, c] as const))('counts the unsent work as the core does: %s', async (_name, c) => {
    const world = (server as unknown as { world: World }).world;
    // Changes queue while offline and are on their way online: one table row holds one or the other here.
    expect(c.queued && c.inFlight).toBe(0);
    const emails = [...world.messages.values()].filter((m) => m.accountId === 'A7f3k').map((m) => m.id);
    if (c.queued) server.setConnection('offline');
    for (let i = 0; i < c.queued + c.inFlight; i++) {
      const changed = call('set_keywords', { p: { accountId: 'A7f3k', emailIds: [emails[i]], add: ['$flagged'], remove: [] } });
      await settle();
      await changed;
    }
    for (let i = 0; i < c.drafts; i++) {
      const saved = call('save_draft', { d: { accountId: 'A7f3k', to: [], subject: `draft ${i}`, textBody: '' } });
      await settle();
      await saved;
    }
    world.outbox.splice(0, world.outbox.length);
    for (const [i, state] of c.outbox.entries()) {
      world.outbox.push({
        id: String(100 + i),
        accountId: 'A7f3k',
        subject: 's',
        to: [],
        state,
        attempts: 0,
        lastError: null,
        createdAt: 0,
      });
    }
    const counted = call('get_unsent_work');
    await settle();
    expect(await counted).toEqual({ pendingChanges: c.pendingChanges, unsentMessages: c.unsentMessages, failedMessages: c.failedMessages });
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
