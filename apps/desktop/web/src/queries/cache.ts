// Edits of the cached mail that the optimistic mutations make, and the
// account-wide invalidation that follows every change. Every edit is
// immutable: a changed list, page, summary or detail is a new value and
// unchanged pages keep their identity, so a snapshot keeps the old values.
import type { InfiniteData, QueryClient, QueryKey } from '@tanstack/react-query';
import type { Mailbox, MessageEnvelope, Page, ThreadDetail, ThreadSummary } from '../backend/types';
import { keys } from './keys';

export type ThreadPages = InfiniteData<Page<ThreadSummary>, string | undefined>;

export interface MailSnapshot {
  threadLists: Array<[QueryKey, ThreadPages | undefined]>;
  threadDetails: Array<[QueryKey, ThreadDetail | undefined]>;
  mailboxes: Mailbox[] | undefined;
  /** The reads the snapshot cancelled, another change's re-read among them, with the value each left. */
  interrupted: Array<[QueryKey, unknown]>;
}

export interface ThreadChange {
  /** The mailbox of the list the row was in. */
  mailboxId: string;
  before: ThreadSummary;
  /** Null when the row left the list. */
  after: ThreadSummary | null;
}

/** Signed changes of one mailbox's counts. */
export interface MailboxDelta {
  total: number;
  unread: number;
}

/** Drops the account's lists, details and mailboxes and every search, so the core's state replaces the page's. */
export function invalidateAccountMail(client: QueryClient, accountId: string): Promise<void> {
  return Promise.all([
    client.invalidateQueries({ queryKey: keys.accountThreads(accountId) }),
    client.invalidateQueries({ queryKey: keys.accountThreadDetails(accountId) }),
    client.invalidateQueries({ queryKey: keys.mailboxes(accountId) }),
    client.invalidateQueries({ queryKey: keys.allSearches() }),
  ]).then(() => undefined);
}

/**
 * The lists, mailbox counts and details an optimistic edit changed, until
 * the core's word on them arrives: the first event of the account after the
 * edit, or the failure or the answer of the command when no event follows.
 */
export interface PendingEdit {
  readonly accountId: string;
  /** The mailboxes whose cached lists the edit changed. */
  readonly lists: ReadonlySet<string>;
  readonly mailboxes: boolean;
  readonly details: boolean;
  /** An event of the account has arrived since the edit, and what the edit changed was read again with it. */
  heard: boolean;
  /** The command answered that it changed something: its event is on its way. */
  awaitingEvent: boolean;
}

const pendingEdits = new WeakMap<QueryClient, Set<PendingEdit>>();

/** Records what the edit after `snapshot` changed: the values whose identity is no longer the snapshot's. */
export function notePendingEdit(client: QueryClient, accountId: string, snapshot: MailSnapshot): PendingEdit {
  const lists = new Set<string>();
  for (const [key, data] of snapshot.threadLists) if (client.getQueryData(key) !== data) lists.add(String(key[2]));
  const edit: PendingEdit = {
    accountId,
    lists,
    mailboxes: client.getQueryData(keys.mailboxes(accountId)) !== snapshot.mailboxes,
    details: snapshot.threadDetails.some(([key, data]) => client.getQueryData(key) !== data),
    heard: false,
    awaitingEvent: false,
  };
  const set = pendingEdits.get(client) ?? new Set<PendingEdit>();
  set.add(edit);
  pendingEdits.set(client, set);
  return edit;
}

/**
 * How the command behind an edit ended: `announced` when its answer says it
 * changed something (the core announces every such change, and that event
 * reads the edit's lists again), `quiet` when no event may follow (what the
 * edit changed and no event has read since is read now).
 */
export function settlePendingEdit(client: QueryClient, edit: PendingEdit, outcome: 'announced' | 'quiet'): Promise<void> {
  if (edit.heard) {
    pendingEdits.get(client)?.delete(edit);
    return Promise.resolve();
  }
  if (outcome === 'announced') {
    edit.awaitingEvent = true;
    return Promise.resolve();
  }
  pendingEdits.get(client)?.delete(edit);
  const reads: Promise<void>[] = [invalidateLists(client, edit.accountId, edit.lists)];
  if (edit.mailboxes) reads.push(client.invalidateQueries({ queryKey: keys.mailboxes(edit.accountId) }));
  if (edit.details) reads.push(client.invalidateQueries({ queryKey: keys.accountThreadDetails(edit.accountId) }));
  return Promise.all(reads).then(() => undefined);
}

/** Forgets an edit whose command failed: the account is read again whole. */
export function dropPendingEdit(client: QueryClient, edit: PendingEdit): void {
  pendingEdits.get(client)?.delete(edit);
}

function invalidateLists(client: QueryClient, accountId: string, mailboxIds: ReadonlySet<string>): Promise<void> {
  if (!mailboxIds.size) return Promise.resolve();
  return client.invalidateQueries({
    queryKey: keys.accountThreads(accountId),
    predicate: (q) => mailboxIds.has(String(q.queryKey[2])),
  });
}

/**
 * What a change the core announces makes the page read again, once: the
 * lists of the mailboxes it names (every list of the account when it names
 * none), the account's mailbox list and details (a detail does not say where
 * its messages lie), the searches that can hold the account's mail, and the
 * lists that an optimistic edit of the account changed and no event has
 * named yet (an edit can reach a list whose mailbox the change leaves alone:
 * the row comes back from there).
 */
export function invalidateAnnouncedMail(client: QueryClient, accountId: string, mailboxIds: readonly string[]): Promise<void> {
  const reads: Promise<void>[] = [
    client.invalidateQueries({ queryKey: keys.accountThreadDetails(accountId) }),
    client.invalidateQueries({ queryKey: keys.mailboxes(accountId) }),
    client.invalidateQueries({
      queryKey: keys.allSearches(),
      predicate: (q) => q.queryKey[1] === accountId || q.queryKey[1] === 'all',
    }),
  ];
  // Read after the edit, an edited list the change leaves alone is right
  // whenever it is read; one the change names is read again with its event.
  const pending = pendingEdits.get(client);
  const lists = new Set(mailboxIds);
  for (const edit of pending ?? []) {
    if (edit.accountId !== accountId || edit.heard) continue;
    edit.heard = true;
    for (const id of edit.lists) lists.add(id);
    if (edit.awaitingEvent) pending?.delete(edit);
  }
  reads.push(
    mailboxIds.length ? invalidateLists(client, accountId, lists) : client.invalidateQueries({ queryKey: keys.accountThreads(accountId) }),
  );
  return Promise.all(reads).then(() => undefined);
}

/**
 * Cancels the account's reads in flight (a late answer would overwrite the
 * optimistic edit), then records its lists, details and mailbox list.
 */
export async function takeMailSnapshot(client: QueryClient, accountId: string): Promise<MailSnapshot> {
  const scopes = [keys.accountThreads(accountId), keys.accountThreadDetails(accountId), keys.mailboxes(accountId)];
  const fetching = scopes.flatMap((queryKey) => client.getQueryCache().findAll({ queryKey, fetchStatus: 'fetching' }));
  await Promise.all(scopes.map((queryKey) => client.cancelQueries({ queryKey })));
  return {
    threadLists: client.getQueriesData<ThreadPages>({ queryKey: keys.accountThreads(accountId) }),
    threadDetails: client.getQueriesData<ThreadDetail>({ queryKey: keys.accountThreadDetails(accountId) }),
    mailboxes: client.getQueryData<Mailbox[]>(keys.mailboxes(accountId)),
    interrupted: fetching.map((q) => [q.queryKey, q.state.data]),
  };
}

/**
 * After the edit: the cancelled reads the edit left alone are made again (one
 * was perhaps the re-read of an earlier change, which nothing else repeats).
 * An edited value is read with the edit's own word from the core.
 */
export function resumeInterruptedReads(client: QueryClient, snapshot: MailSnapshot): Promise<void> {
  const reads = snapshot.interrupted
    .filter(([queryKey, data]) => client.getQueryData(queryKey) === data)
    .map(([queryKey]) => client.invalidateQueries({ queryKey, exact: true }));
  return Promise.all(reads).then(() => undefined);
}

export function restoreMailSnapshot(client: QueryClient, accountId: string, snapshot: MailSnapshot): void {
  for (const [key, data] of snapshot.threadLists) client.setQueryData(key, data);
  for (const [key, data] of snapshot.threadDetails) client.setQueryData(key, data);
  if (snapshot.mailboxes !== undefined) client.setQueryData(keys.mailboxes(accountId), snapshot.mailboxes);
}

/** Replaces (or, when `update` gives null, removes) the summaries of the threads in every cached list of the account. */
export function updateThreadLists(
  client: QueryClient,
  accountId: string,
  threadIds: readonly string[],
  update: (summary: ThreadSummary) => ThreadSummary | null,
): ThreadChange[] {
  const ids = new Set(threadIds);
  const changes: ThreadChange[] = [];
  for (const [key, data] of client.getQueriesData<ThreadPages>({ queryKey: keys.accountThreads(accountId) })) {
    if (!data) continue;
    const mailboxId = String(key[2]);
    let touched = false;
    const pages = data.pages.map((page) => {
      if (!page.items.some((s) => ids.has(s.threadId))) return page;
      touched = true;
      const items: ThreadSummary[] = [];
      for (const summary of page.items) {
        if (!ids.has(summary.threadId)) {
          items.push(summary);
          continue;
        }
        const after = update(summary);
        changes.push({ mailboxId, before: summary, after });
        if (after) items.push(after);
      }
      return { ...page, items };
    });
    if (touched) client.setQueryData<ThreadPages>(key, { ...data, pages });
  }
  return changes;
}

export function addDelta(deltas: Map<string, MailboxDelta>, mailboxId: string, delta: MailboxDelta): void {
  const current = deltas.get(mailboxId) ?? { total: 0, unread: 0 };
  deltas.set(mailboxId, { total: current.total + delta.total, unread: current.unread + delta.unread });
}

/** Applies the deltas to the account's cached mailbox list, when there is one; counts never drop below 0. */
export function adjustMailboxCounts(client: QueryClient, accountId: string, deltas: Map<string, MailboxDelta>): void {
  if (!deltas.size) return;
  client.setQueryData<Mailbox[]>(keys.mailboxes(accountId), (list) =>
    list?.map((m) => {
      const d = deltas.get(m.id);
      if (!d) return m;
      return {
        ...m,
        totalEmails: Math.max(0, m.totalEmails + d.total),
        unreadEmails: Math.max(0, m.unreadEmails + d.unread),
      };
    }),
  );
}

export function updateThreadDetails(
  client: QueryClient,
  accountId: string,
  threadIds: readonly string[],
  update: (detail: ThreadDetail) => ThreadDetail,
): void {
  const ids = new Set(threadIds);
  for (const [key, data] of client.getQueriesData<ThreadDetail>({ queryKey: keys.accountThreadDetails(accountId) })) {
    if (data && ids.has(data.threadId)) client.setQueryData<ThreadDetail>(key, update(data));
  }
}

/** The mailbox of the first cached list of the account that holds the thread, or null. */
export function findThreadMailboxId(client: QueryClient, accountId: string, threadId: string): string | null {
  for (const [key, data] of client.getQueriesData<ThreadPages>({ queryKey: keys.accountThreads(accountId) })) {
    if (data?.pages.some((p) => p.items.some((s) => s.threadId === threadId))) return String(key[2]);
  }
  return null;
}

/** The message with the greatest receivedAt; among equal times the first in the thread's order. */
export function newestMessage(detail: ThreadDetail): MessageEnvelope | undefined {
  let newest: MessageEnvelope | undefined;
  for (const m of detail.messages) if (!newest || m.receivedAt > newest.receivedAt) newest = m;
  return newest;
}
