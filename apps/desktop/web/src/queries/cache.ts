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
 * Cancels the account's reads in flight (a late answer would overwrite the
 * optimistic edit), then records its lists, details and mailbox list.
 */
export async function takeMailSnapshot(client: QueryClient, accountId: string): Promise<MailSnapshot> {
  await Promise.all([
    client.cancelQueries({ queryKey: keys.accountThreads(accountId) }),
    client.cancelQueries({ queryKey: keys.accountThreadDetails(accountId) }),
    client.cancelQueries({ queryKey: keys.mailboxes(accountId) }),
  ]);
  return {
    threadLists: client.getQueriesData<ThreadPages>({ queryKey: keys.accountThreads(accountId) }),
    threadDetails: client.getQueriesData<ThreadDetail>({ queryKey: keys.accountThreadDetails(accountId) }),
    mailboxes: client.getQueryData<Mailbox[]>(keys.mailboxes(accountId)),
  };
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
