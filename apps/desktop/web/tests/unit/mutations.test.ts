// @vitest-environment node
import { InfiniteQueryObserver, MutationObserver, QueryClient, QueryObserver, type MutationOptions } from '@tanstack/react-query';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { eventually } from './eventually';
import type { Backend } from '../../src/backend';
import { DesktopBackend } from '../../src/backend/desktop';
import type { Transport } from '../../src/backend/transport';
import type { Mailbox, ThreadDetail } from '../../src/backend/types';
import { findThreadMailboxId, type ThreadPages } from '../../src/queries/cache';
import { handleBackendEvent } from '../../src/queries/events';
import { createQueryClient } from '../../src/queries/client';
import { keys } from '../../src/queries/keys';
import {
  archiveOptions,
  markReadOptions,
  markSpamOptions,
  moveThreadsOptions,
  restoreMailboxesOptions,
  toggleFlagOptions,
  trashOptions,
} from '../../src/queries/mutations';
import { detail, mailbox, message, pages, summary } from './mailData';

type Fake = { [K in keyof Backend]: ReturnType<typeof vi.fn> };

function fakeBackend(): Fake {
  const fn = () => vi.fn(async () => undefined);
  return {
    listAccounts: fn(),
    removeAccount: fn(),
    signOut: fn(),
    getUnsentWork: fn(),
    getSignInIdentity: fn(),
    searchPlainWords: fn(),
    reconnect: fn(),
    discoverLoginMethods: fn(),
    loginPassword: fn(),
    resendMfaCode: fn(),
    verifyMfaCode: fn(),
    loginOidc: fn(),
    statDroppedFiles: fn(),
    listMailboxes: vi.fn(async () => [] as Mailbox[]),
    queryThreads: fn(),
    getThread: fn(),
    getMessageBody: fn(),
    search: fn(),
    setKeywords: fn(),
    moveThreads: fn(),
    deleteThreads: fn(),
    restoreMailboxes: fn(),
    setSpam: fn(),
    saveDraft: fn(),
    sendDraft: fn(),
    cancelSend: fn(),
    retrySend: fn(),
    getOutbox: fn(),
    listContacts: fn(),
    autocompleteRecipients: fn(),
    listEvents: fn(),
    getSyncStatus: fn(),
    getMcpStatus: fn(),
    setMcpConfig: fn(),
    regenerateMcpToken: fn(),
    onEvent: vi.fn(() => () => {}),
  };
}

const INBOX = keys.threads('a', 'inbox');
const PROJECTS = keys.threads('a', 'proj');

let client: QueryClient;
let backend: Fake;
const getBackend = () => Promise.resolve(backend as unknown as Backend);

function run<D, V, C>(options: MutationOptions<D, Error, V, C>, vars: V): Promise<D> {
  return new MutationObserver(client, options).mutate(vars);
}

const lists = () => client.getQueryData<ThreadPages>(INBOX)!;
const boxes = () =>
  Object.fromEntries(client.getQueryData<Mailbox[]>(keys.mailboxes('a'))!.map((m) => [m.id, [m.totalEmails, m.unreadEmails]]));

beforeEach(() => {
  client = createQueryClient();
  backend = fakeBackend();
  client.setQueryData(keys.mailboxes('a'), [
    mailbox('inbox', 'inbox', 10, 3),
    mailbox('arch', 'archive', 5, 0),
    mailbox('trash', 'trash', 2, 0),
    mailbox('junk', 'junk', 1, 0),
    mailbox('proj', null, 4, 1),
  ]);
  // t1 is in two lists; the inbox list has two pages.
  client.setQueryData(INBOX, pages([summary('t1', 3, 2), summary('t2', 1, 0)], [summary('t3', 2, 1)]));
  client.setQueryData(PROJECTS, pages([summary('t1', 3, 2)]));
  // m2 and m3 share the newest time: the first of them in thread order is the newest.
  client.setQueryData(
    keys.thread('a', 't1'),
    detail('t1', [message('m1', 't1', 100, false), message('m2', 't1', 200, false), message('m3', 't1', 200, true)]),
  );
  client.setQueryData(keys.thread('b', 'x'), detail('x', [message('other', 'x', 1, false)]));
});

describe('rows that leave the list', () => {
  it.each([
    ['archive', () => run(archiveOptions(client, getBackend), { accountId: 'a', threadIds: ['t1'] }), 'arch'],
    ['trash', () => run(trashOptions(client, getBackend), { accountId: 'a', threadIds: ['t1'] }), 'trash'],
    [
      'spam',
      () => run(markSpamOptions(client, getBackend), { accountId: 'a', threadIds: ['t1'], spam: true, fromMailboxId: 'inbox' }),
      'junk',
    ],
    [
      'not spam',
      () => run(markSpamOptions(client, getBackend), { accountId: 'a', threadIds: ['t1'], spam: false, fromMailboxId: 'inbox' }),
      'inbox',
    ],
    ['move', () => run(moveThreadsOptions(client, getBackend), { accountId: 'a', threadIds: ['t1'], toMailboxId: 'arch' }), 'arch'],
  ])('%s removes the thread from every cached list and moves its counts', async (_name, act, target) => {
    const untouchedPage = lists().pages[1];
    // Hold the command so the optimistic state can be seen.
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    for (const m of ['moveThreads', 'deleteThreads', 'setSpam'] as const) backend[m].mockImplementation(() => held);

    const done = act();
    await eventually(() => expect(lists().pages[0]!.items.map((s) => s.threadId)).toEqual(['t2']));
    expect(client.getQueryData<ThreadPages>(PROJECTS)!.pages[0]!.items).toEqual([]);
    expect(lists().pages[1]).toBe(untouchedPage);
    // Both removals leave their own mailbox; their sum arrives in the target.
    const expected: Record<string, [number, number]> = { inbox: [7, 1], arch: [5, 0], trash: [2, 0], junk: [1, 0], proj: [1, 0] };
    expected[target] = [expected[target]![0] + 6, expected[target]![1] + 4];
    expect(boxes()).toEqual(expected);

    release();
    await done;
    expect(client.getQueryState(INBOX)!.isInvalidated).toBe(true);
    expect(client.getQueryState(keys.mailboxes('a'))!.isInvalidated).toBe(true);
    expect(client.getQueryState(keys.thread('b', 'x'))!.isInvalidated).toBe(false);
  });

  it('sends each command with the target the core needs', async () => {
    await run(archiveOptions(client, getBackend), { accountId: 'a', threadIds: ['t1', 't3'] });
    expect(backend.moveThreads).toHaveBeenCalledWith({ accountId: 'a', threadIds: ['t1', 't3'], toMailboxId: 'arch', fromMailboxId: null });
    await run(trashOptions(client, getBackend), { accountId: 'a', threadIds: ['t2'] });
    expect(backend.deleteThreads).toHaveBeenCalledWith({ accountId: 'a', threadIds: ['t2'], fromMailboxId: null });
    await run(markSpamOptions(client, getBackend), { accountId: 'a', threadIds: ['t2'], spam: false, fromMailboxId: 'inbox' });
    expect(backend.setSpam).toHaveBeenCalledWith({ accountId: 'a', threadIds: ['t2'], spam: false, fromMailboxId: 'inbox' });
  });

  it('archiving without an archive mailbox fails, restores rows and counts, and re-reads', async () => {
    client.setQueryData(keys.mailboxes('a'), [mailbox('inbox', 'inbox', 10, 3)]);
    const before = { lists: lists(), projects: client.getQueryData(PROJECTS), boxes: client.getQueryData(keys.mailboxes('a')) };
    await expect(run(archiveOptions(client, getBackend), { accountId: 'a', threadIds: ['t1'] })).rejects.toThrow(
      'No archive mailbox for account a',
    );
    expect(backend.moveThreads).not.toHaveBeenCalled();
    expect(lists()).toEqual(before.lists);
    expect(client.getQueryData(PROJECTS)).toEqual(before.projects);
    expect(client.getQueryData(keys.mailboxes('a'))).toEqual(before.boxes);
    expect(client.getQueryState(INBOX)!.isInvalidated).toBe(true);
  });

  it('archiving reads the mailbox list when none is cached', async () => {
    client.removeQueries({ queryKey: keys.mailboxes('a') });
    backend.listMailboxes.mockResolvedValue([mailbox('arch2', 'archive', 0, 0)]);
    await run(archiveOptions(client, getBackend), { accountId: 'a', threadIds: ['t2'] });
    expect(backend.moveThreads).toHaveBeenCalledWith({ accountId: 'a', threadIds: ['t2'], toMailboxId: 'arch2', fromMailboxId: null });
  });

  it('a move names the mailbox it was made in, answers what it changed with its undo, and the undo hands that back', async () => {
    const undo = {
      emails: [
        { emailId: 'm1', mailboxIds: ['inbox'] },
        { emailId: 'm2', mailboxIds: ['inbox', 'proj'] },
      ],
    };
    const answer = { changed: 2, unchanged: [], undo };
    backend.moveThreads.mockResolvedValue(answer);
    backend.deleteThreads.mockResolvedValue({ changed: 0, unchanged: [{ threadId: 't2', reason: 'not in proj' }], undo: { emails: [] } });
    expect(await run(archiveOptions(client, getBackend), { accountId: 'a', threadIds: ['t1'], fromMailboxId: 'inbox' })).toEqual(answer);
    expect(backend.moveThreads).toHaveBeenLastCalledWith({
      accountId: 'a',
      threadIds: ['t1'],
      toMailboxId: 'arch',
      fromMailboxId: 'inbox',
    });
    expect(
      await run(moveThreadsOptions(client, getBackend), { accountId: 'a', threadIds: ['t1'], toMailboxId: 'proj', fromMailboxId: 'inbox' }),
    ).toEqual(answer);
    expect(backend.moveThreads).toHaveBeenLastCalledWith({
      accountId: 'a',
      threadIds: ['t1'],
      toMailboxId: 'proj',
      fromMailboxId: 'inbox',
    });
    await run(trashOptions(client, getBackend), { accountId: 'a', threadIds: ['t2'], fromMailboxId: 'proj' });
    expect(backend.deleteThreads).toHaveBeenLastCalledWith({ accountId: 'a', threadIds: ['t2'], fromMailboxId: 'proj' });

    await run(restoreMailboxesOptions(client, getBackend), { accountId: 'a', threadIds: ['t1'], emails: undo.emails });
    expect(backend.restoreMailboxes).toHaveBeenCalledWith({ accountId: 'a', emails: undo.emails });
    expect(backend.moveThreads).toHaveBeenCalledTimes(2);
  });

  it('a failed command writes the snapshot back', async () => {
    backend.deleteThreads.mockRejectedValue(new Error('no account is configured'));
    const before = lists();
    await expect(run(trashOptions(client, getBackend), { accountId: 'a', threadIds: ['t1'] })).rejects.toThrow('no account is configured');
    expect(lists()).toEqual(before);
    expect(boxes()).toMatchObject({ inbox: [10, 3], trash: [2, 0] });
  });

  it('counts never drop below zero', async () => {
    client.setQueryData(keys.mailboxes('a'), [
      mailbox('inbox', 'inbox', 1, 0),
      mailbox('arch', 'archive', 0, 0),
      mailbox('proj', null, 0, 0),
    ]);
    backend.moveThreads.mockImplementation(() => new Promise(() => {}));
    void run(archiveOptions(client, getBackend), { accountId: 'a', threadIds: ['t1'] });
    await eventually(() => expect(boxes()).toEqual({ inbox: [0, 0], arch: [6, 4], proj: [0, 0] }));
  });

  it('a read still in flight cannot overwrite the edit', async () => {
    let answer!: (value: unknown) => void;
    void client.fetchQuery({ queryKey: INBOX, queryFn: () => new Promise((resolve) => (answer = resolve)), staleTime: 0 });
    backend.moveThreads.mockImplementation(() => new Promise(() => {}));
    void run(moveThreadsOptions(client, getBackend), { accountId: 'a', threadIds: ['t2'], toMailboxId: 'proj' });
    await eventually(() => expect(lists().pages[0]!.items.map((s) => s.threadId)).toEqual(['t1']));
    answer(pages([summary('t1', 3, 2), summary('t2', 1, 0)]));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(lists().pages[0]!.items.map((s) => s.threadId)).toEqual(['t1']);
  });
});

describe('read and unread', () => {
  it('marking read clears the unread count, marks every message seen and sends every id', async () => {
    await run(markReadOptions(client, getBackend), { accountId: 'a', threadIds: ['t1'], read: true });
    expect(backend.setKeywords).toHaveBeenCalledWith({ accountId: 'a', emailIds: ['m1', 'm2', 'm3'], add: ['$seen'], remove: [] });
  });

  it('shows the optimistic state while the command runs', async () => {
    backend.setKeywords.mockImplementation(() => new Promise(() => {}));
    void run(markReadOptions(client, getBackend), { accountId: 'a', threadIds: ['t1'], read: true });
    await eventually(() => expect(lists().pages[0]!.items[0]!.unreadCount).toBe(0));
    expect(boxes()).toMatchObject({ inbox: [10, 1], proj: [4, 0] });
    expect(client.getQueryData<ThreadDetail>(keys.thread('a', 't1'))!.messages.every((m) => m.isSeen)).toBe(true);
  });

  it('a summary already edited to read still sends every message of the thread', async () => {
    client.setQueryData(INBOX, pages([summary('t1', 3, 0)]));
    await run(markReadOptions(client, getBackend), { accountId: 'a', threadIds: ['t1'], read: true });
    expect(backend.setKeywords).toHaveBeenCalledWith(expect.objectContaining({ emailIds: ['m1', 'm2', 'm3'] }));
  });

  it('marking unread a thread of read messages unmarks only the newest and shows one unread', async () => {
    client.setQueryData(INBOX, pages([summary('t1', 3, 0)]));
    client.setQueryData(
      keys.thread('a', 't1'),
      detail('t1', [message('m1', 't1', 100, true), message('m2', 't1', 200, true), message('m3', 't1', 200, true)]),
    );
    backend.setKeywords.mockImplementation(() => new Promise(() => {}));
    void run(markReadOptions(client, getBackend), { accountId: 'a', threadIds: ['t1'], read: false });
    await eventually(() => expect(lists().pages[0]!.items[0]!.unreadCount).toBe(1));
    expect(client.getQueryData<ThreadDetail>(keys.thread('a', 't1'))!.messages.map((m) => m.isSeen)).toEqual([true, false, true]);
    expect(backend.setKeywords).toHaveBeenCalledWith({ accountId: 'a', emailIds: ['m2'], add: [], remove: ['$seen'] });
  });

  it('reads a thread detail that is not cached, and keeps it', async () => {
    backend.getThread.mockResolvedValue(detail('t3', [message('n1', 't3', 5, false), message('n2', 't3', 9, false)]));
    await run(markReadOptions(client, getBackend), { accountId: 'a', threadIds: ['t3'], read: false });
    expect(backend.getThread).toHaveBeenCalledWith('a', 't3');
    expect(backend.setKeywords).toHaveBeenCalledWith(expect.objectContaining({ emailIds: ['n2'] }));
    expect(client.getQueryData(keys.thread('a', 't3'))).toBeDefined();
  });

  it('a thread that cannot be read fails the mutation and rolls back', async () => {
    backend.getThread.mockRejectedValue(new Error('not found'));
    const before = lists();
    await expect(run(markReadOptions(client, getBackend), { accountId: 'a', threadIds: ['t3'], read: true })).rejects.toThrow('not found');
    expect(backend.setKeywords).not.toHaveBeenCalled();
    expect(lists()).toEqual(before);
  });

  it('a failed command restores the lists, counts and details', async () => {
    backend.setKeywords.mockRejectedValue('server returned 500: boom');
    const before = client.getQueryData(keys.thread('a', 't1'));
    await expect(run(markReadOptions(client, getBackend), { accountId: 'a', threadIds: ['t1'], read: true })).rejects.toBeTruthy();
    expect(lists().pages[0]!.items[0]!.unreadCount).toBe(2);
    expect(boxes()).toMatchObject({ inbox: [10, 3] });
    expect(client.getQueryData(keys.thread('a', 't1'))).toEqual(before);
  });
});

describe('flags', () => {
  it.each([
    ['flagging marks and sends only the newest message', true, ['m2'], [false, true, false], { add: ['$flagged'], remove: [] }],
    ['unflagging clears and sends every message', false, ['m1', 'm2', 'm3'], [false, false, false], { add: [], remove: ['$flagged'] }],
  ])('%s', async (_name, flagged, ids, flags, change) => {
    client.setQueryData(
      keys.thread('a', 't1'),
      detail('t1', [message('m1', 't1', 100, true, !flagged), message('m2', 't1', 200, true), message('m3', 't1', 200, true, !flagged)]),
    );
    backend.setKeywords.mockImplementation(() => new Promise(() => {}));
    void run(toggleFlagOptions(client, getBackend), { accountId: 'a', threadIds: ['t1'], flagged });
    await eventually(() => expect(backend.setKeywords).toHaveBeenCalledWith({ accountId: 'a', emailIds: ids, ...change }));
    expect(lists().pages[0]!.items[0]!.isFlagged).toBe(flagged);
    expect(client.getQueryData<ThreadDetail>(keys.thread('a', 't1'))!.messages.map((m) => m.isFlagged)).toEqual(flags);
    expect(boxes()).toMatchObject({ inbox: [10, 3] });
  });
});

describe('actions one after another', () => {
  it('a second action made while the first still reads its thread leaves the first to go out', async () => {
    // Neither detail is cached; t2's read answers only once t3's action has begun.
    let answerT2 = () => {};
    backend.getThread.mockImplementation((_account: string, threadId: string) =>
      threadId === 't2'
        ? new Promise((resolve) => (answerT2 = () => resolve(detail('t2', [message('p1', 't2', 1, true)]))))
        : Promise.resolve(detail('t3', [message('q1', 't3', 1, true)])),
    );
    const first = run(toggleFlagOptions(client, getBackend), { accountId: 'a', threadIds: ['t2'], flagged: true });
    await eventually(() => expect(backend.getThread).toHaveBeenCalledWith('a', 't2'));
    const second = run(toggleFlagOptions(client, getBackend), { accountId: 'a', threadIds: ['t3'], flagged: true });
    await eventually(() => expect(backend.setKeywords).toHaveBeenCalledTimes(1));
    answerT2();
    const settled = await Promise.allSettled([first, second]);
    expect(settled.map((r) => r.status)).toEqual(['fulfilled', 'fulfilled']);
    expect(backend.setKeywords.mock.calls.map(([p]) => (p as { emailIds: string[] }).emailIds)).toEqual([['q1'], ['p1']]);
  });
});

describe('findThreadMailboxId', () => {
  it('names the mailbox of the first cached list that holds the thread', () => {
    expect(findThreadMailboxId(client, 'a', 't3')).toBe('inbox');
    expect(findThreadMailboxId(client, 'a', 'nope')).toBeNull();
    expect(findThreadMailboxId(client, 'b', 't1')).toBeNull();
  });
});

describe('one read per change', () => {
  // What the page shows: two lists that hold t1, the archive's, the mailbox
  // list, t1's detail and a search; each read counted by what it reads.
  let reads: Record<string, number>;
  let observers: Array<() => void>;
  const count = (what: string) => (reads[what] = (reads[what] ?? 0) + 1);
  const onePage = (ids: string[]) => ({ items: ids.map((id) => summary(id, 3, 2)), nextCursor: null });
  // What each mailbox holds on the "server", and a read of the archive's list held until let go.
  let held: Record<string, string[]>;
  let holdArchive: Promise<void> | null;

  beforeEach(async () => {
    client = createQueryClient();
    reads = {};
    held = { inbox: ['t1', 't2'], proj: ['t1'], arch: [] };
    holdArchive = null;
    const watch = <T>(observer: { subscribe(fn: () => void): () => void; getCurrentResult(): T }) =>
      observers.push(observer.subscribe(() => {}));
    observers = [];
    for (const id of Object.keys(held))
      watch(
        new InfiniteQueryObserver(client, {
          queryKey: keys.threads('a', id),
          queryFn: async () => {
            count(`list ${id}`);
            if (id === 'arch' && holdArchive) await holdArchive;
            return onePage(held[id]!);
          },
          initialPageParam: undefined as string | undefined,
          getNextPageParam: () => undefined,
        }),
      );
    watch(
      new QueryObserver(client, {
        queryKey: keys.mailboxes('a'),
        queryFn: async () => (
          count('mailboxes'),
          [mailbox('inbox', 'inbox', 10, 3), mailbox('arch', 'archive', 5, 0), mailbox('proj', null, 4, 1)]
        ),
      }),
    );
    watch(
      new QueryObserver(client, {
        queryKey: keys.thread('a', 't1'),
        queryFn: async () => (count('detail'), detail('t1', [message('m1', 't1', 1, false)])),
      }),
    );
    watch(new QueryObserver(client, { queryKey: keys.search('a', 'lunch'), queryFn: async () => (count('search'), onePage(['t1'])) }));
    await eventually(() => expect(Object.keys(reads)).toHaveLength(6));
    reads = {};
    backend = fakeBackend();
  });
  afterEach(() => observers.forEach((stop) => stop()));

  // The core announces a change before or after it answers; either way each
  // view is read once, and only the views the change can have reached.
  const announce = (mailboxIds: string[]) => handleBackendEvent(client, { kind: 'mail-changed', accountId: 'a', mailboxIds });
  /** The desktop back end over a shell that answers `cmd` alone: the action reads the answer the back end hands on. */
  const shellAnswering = (cmd: string, answer: () => unknown) => () =>
    Promise.resolve(
      new DesktopBackend({
        invoke: async (called: string) => {
          if (called !== cmd) throw new Error(`unexpected ${called}`);
          return answer();
        },
        listen: () => () => {},
      } as unknown as Transport),
    );
  const archived = { changed: 1, unchanged: [], undo: { emails: [{ emailId: 'm1', mailboxIds: ['inbox'] }] } };
  it.each([
    [
      'an archive announced before its answer',
      () => {
        backend.moveThreads.mockImplementation(async () => (announce(['arch', 'inbox']), archived));
        return run(archiveOptions(client, getBackend), { accountId: 'a', threadIds: ['t1'], fromMailboxId: 'inbox' });
      },
      // The projects list was edited (t1 left it), and is read although the move leaves it alone.
      { 'list inbox': 1, 'list arch': 1, 'list proj': 1, mailboxes: 1, detail: 1, search: 1 },
    ],
    [
      'an archive announced after its answer',
      () => {
        backend.moveThreads.mockImplementation(async () => (setTimeout(() => announce(['arch', 'inbox']), 20), archived));
        return run(archiveOptions(client, getBackend), { accountId: 'a', threadIds: ['t1'], fromMailboxId: 'inbox' });
      },
      { 'list inbox': 1, 'list arch': 1, 'list proj': 1, mailboxes: 1, detail: 1, search: 1 },
    ],
    [
      'a keyword change, which names every mailbox',
      () => {
        backend.setKeywords.mockImplementation(async () => announce(['inbox', 'arch', 'proj']));
        return run(markReadOptions(client, getBackend), { accountId: 'a', threadIds: ['t1'], read: true });
      },
      { 'list inbox': 1, 'list arch': 1, 'list proj': 1, mailboxes: 1, detail: 1, search: 1 },
    ],
    [
      'a move of one mailbox into another, which leaves the rest alone',
      () => {
        backend.moveThreads.mockImplementation(async () => (announce(['proj', 'inbox']), { ...archived, changed: 1 }));
        return run(moveThreadsOptions(client, getBackend), {
          accountId: 'a',
          threadIds: ['t2'],
          toMailboxId: 'proj',
          fromMailboxId: 'inbox',
        });
      },
      { 'list inbox': 1, 'list proj': 1, mailboxes: 1, detail: 1, search: 1 },
    ],
    [
      'a spam filing announced after its answer',
      () => {
        const answer = () => (setTimeout(() => announce(['inbox', 'junk']), 20), archived);
        return run(markSpamOptions(client, shellAnswering('set_spam', answer)), {
          accountId: 'a',
          threadIds: ['t1'],
          spam: true,
          fromMailboxId: 'inbox',
        });
      },
      { 'list inbox': 1, 'list proj': 1, mailboxes: 1, detail: 1, search: 1 },
    ],
    [
      'an undo announced after its answer',
      () => {
        const answer = () => (setTimeout(() => announce(['arch', 'inbox']), 20), { restored: 1, skipped: [] });
        return run(restoreMailboxesOptions(client, shellAnswering('restore_mailboxes', answer)), {
          accountId: 'a',
          threadIds: ['t1'],
          emails: archived.undo.emails,
        });
      },
      { 'list inbox': 1, 'list arch': 1, 'list proj': 1, mailboxes: 1, detail: 1, search: 1 },
    ],
    [
      'a move that changed nothing, which the core does not announce',
      () => {
        backend.moveThreads.mockResolvedValue({
          changed: 0,
          unchanged: [{ threadId: 't1', reason: 'already in arch' }],
          undo: { emails: [] },
        });
        return run(archiveOptions(client, getBackend), { accountId: 'a', threadIds: ['t1'], fromMailboxId: 'inbox' });
      },
      // Only what the edit changed: the rows come back, the counts with them.
      { 'list inbox': 1, 'list proj': 1, mailboxes: 1 },
    ],
    [
      'a refused change, which the core does not announce',
      () => {
        backend.moveThreads.mockRejectedValue(new Error('cannot move messages out of "inbox"'));
        return run(archiveOptions(client, getBackend), { accountId: 'a', threadIds: ['t1'], fromMailboxId: 'inbox' }).catch(() => {});
      },
      { 'list inbox': 1, 'list arch': 1, 'list proj': 1, mailboxes: 1, detail: 1, search: 1 },
    ],
  ])('%s', async (_name, act, expected) => {
    await act();
    await eventually(() => expect(reads).toEqual(expected));
    // Nothing more comes later.
    await new Promise((resolve) => setTimeout(resolve, 60));
    expect(reads).toEqual(expected);
  });

  it('a second action made while the first one’s re-read is on its way leaves that re-read to end', async () => {
    let letGo!: () => void;
    holdArchive = new Promise((resolve) => (letGo = resolve));
    // The archive's event reads the archive's list, which now holds t1; the read is slow.
    held = { inbox: ['t2'], proj: [], arch: ['t1'] };
    backend.moveThreads.mockImplementationOnce(async () => (announce(['arch', 'inbox']), archived));
    await run(archiveOptions(client, getBackend), { accountId: 'a', threadIds: ['t1'], fromMailboxId: 'inbox' });
    await eventually(() => expect(reads['list arch']).toBe(1));
    // A move between two other mailboxes, whose event does not name the archive.
    held = { inbox: [], proj: ['t2'], arch: ['t1'] };
    backend.moveThreads.mockImplementationOnce(async () => (announce(['proj', 'inbox']), archived));
    await run(moveThreadsOptions(client, getBackend), { accountId: 'a', threadIds: ['t2'], toMailboxId: 'proj', fromMailboxId: 'inbox' });
    letGo();
    const shown = (id: string) => client.getQueryData<ThreadPages>(keys.threads('a', id))?.pages[0]?.items.map((s) => s.threadId);
    await eventually(() => expect([shown('inbox'), shown('proj'), shown('arch')]).toEqual([[], ['t2'], ['t1']]));
  });

  it('an event that comes between the edit and the answer reads the edited lists once, and the change’s own event what it names', async () => {
    let answer!: () => void;
    backend.moveThreads.mockImplementation(() => new Promise((resolve) => (answer = () => resolve(archived))));
    const done = run(archiveOptions(client, getBackend), { accountId: 'a', threadIds: ['t1'], fromMailboxId: 'inbox' });
    await eventually(() => expect(backend.moveThreads).toHaveBeenCalled());
    announce(['elsewhere']);
    await eventually(() => expect(reads).toMatchObject({ 'list inbox': 1, 'list proj': 1 }));
    announce(['arch', 'inbox']);
    answer();
    await done;
    await eventually(() => expect(reads).toEqual({ 'list inbox': 2, 'list arch': 1, 'list proj': 1, mailboxes: 2, detail: 2, search: 2 }));
  });
});
