// The list of threads the user sees beside the reading pane (a mailbox's
// threads or the search results), so that an action which takes the open
// thread out of it can move the pane on to the thread that follows.
import type { ThreadSummary } from '../../backend/types';

export interface ShownList {
  /** The rows in display order, as last drawn. */
  threads(): readonly ThreadSummary[];
  /** Shows a thread in the reading pane, leaving the list's cursor where it is. */
  open(thread: ThreadSummary): void;
  /**
   * Told when an action is taking threads (ids of `accountId`) out of the
   * list, before their rows have gone; a list whose rows stay until it is
   * read again (the search results) leaves it out.
   */
  leaving?(accountId: string, threadIds: readonly string[]): void;
}

let shown: ShownList | null = null;

/** Returns an unregister function that clears the slot only if it still holds this list. */
export function registerShownList(list: ShownList): () => void {
  shown = list;
  return () => {
    if (shown === list) shown = null;
  };
}

export function shownList(): ShownList | null {
  return shown;
}

const rowKey = (accountId: string, threadId: string) => `${accountId}\u0000${threadId}`;

/**
 * The thread that takes the open thread's place when `removed` (thread ids of
 * `accountId`) leave the list: the first later row that stays; null when none
 * follows or the open thread is not in the list.
 */
export function threadAfterRemoval(
  threads: readonly ThreadSummary[],
  open: { accountId: string; threadId: string },
  accountId: string,
  removed: readonly string[],
): ThreadSummary | null {
  const gone = new Set(removed.map((id) => rowKey(accountId, id)));
  const at = threads.findIndex((t) => t.accountId === open.accountId && t.threadId === open.threadId);
  if (at < 0) return null;
  return threads.slice(at + 1).find((t) => !gone.has(rowKey(t.accountId, t.threadId))) ?? null;
}
