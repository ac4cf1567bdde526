// The six mail actions. Each edits the cache at once and sends its command.
// The core's state wins once, by the read that follows: the event that
// announces the change, or, when the command fails (the snapshot is written
// back and the account read again) or its answer says nothing changed (no
// event follows), the command's end.
import { useMutation, useQueryClient, type QueryClient, type UseMutationOptions } from '@tanstack/react-query';
import type { Backend } from '../backend';
import type { Mailbox, MailboxRole, PriorMailboxes, Restored, ThreadDetail, ThreadsChanged } from '../backend/types';
import { backendClient } from './backendClient';
import {
  addDelta,
  adjustMailboxCounts,
  dropPendingEdit,
  invalidateAccountMail,
  newestMessage,
  notePendingEdit,
  restoreMailSnapshot,
  resumeInterruptedReads,
  settlePendingEdit,
  takeMailSnapshot,
  updateThreadDetails,
  updateThreadLists,
  type MailboxDelta,
  type MailSnapshot,
  type PendingEdit,
} from './cache';
import { keys } from './keys';

export interface ThreadsTarget {
  accountId: string;
  threadIds: string[];
}
export interface MarkReadVars extends ThreadsTarget {
  read: boolean;
}
export interface ToggleFlagVars extends ThreadsTarget {
  flagged: boolean;
}
export interface MarkSpamVars extends ThreadsTarget {
  spam: boolean;
  fromMailboxId: string;
}
/** A move out of the mailbox the threads are shown in: the core takes only their messages there (a reply stays in Sent). */
export interface FromMailbox {
  /** Null when not known (search): the core then takes all but what lies in Sent, Drafts, Trash or Junk. */
  fromMailboxId?: string | null;
}
export interface MoveThreadsVars extends ThreadsTarget, FromMailbox {
  toMailboxId: string;
}
export type ArchiveVars = ThreadsTarget & FromMailbox;
export type TrashVars = ThreadsTarget & FromMailbox;
/** The undo of a move: each e-mail back into exactly the mailboxes it was in. */
export interface RestoreVars extends ThreadsTarget {
  emails: PriorMailboxes[];
}

export type GetBackend = () => Promise<Backend>;
interface EditContext {
  snapshot: MailSnapshot;
  edit: PendingEdit;
}
type Options<V, D = void> = UseMutationOptions<D, Error, V, EditContext>;

interface MailAction<V extends ThreadsTarget, D = void> {
  /** The optimistic edit, made after the snapshot. */
  edit(client: QueryClient, vars: V): void;
  /** The command (or commands). */
  run(backend: Backend, client: QueryClient, vars: V): Promise<D>;
  /** Whether the answer says the core changed something, which it then announces; by default a count of changes above 0. */
  announced?(answer: D): boolean;
}

function optimistic<V extends ThreadsTarget, D = void>(client: QueryClient, backend: GetBackend, action: MailAction<V, D>): Options<V, D> {
  return {
    onMutate: async (vars) => {
      const snapshot = await takeMailSnapshot(client, vars.accountId);
      action.edit(client, vars);
      const edit = notePendingEdit(client, vars.accountId, snapshot);
      void resumeInterruptedReads(client, snapshot);
      return { snapshot, edit };
    },
    mutationFn: async (vars) => action.run(await backend(), client, vars),
    onError: (_error, vars, context) => {
      if (!context) return;
      restoreMailSnapshot(client, vars.accountId, context.snapshot);
      dropPendingEdit(client, context.edit);
    },
    onSuccess: (data, _vars, context) =>
      settlePendingEdit(client, context.edit, (action.announced ?? countsChanges)(data) ? 'announced' : 'quiet'),
    // No event follows a refused change; one whose announcement failed is
    // stored all the same: either way the account is read again.
    onSettled: (_data, error, vars) => (error ? invalidateAccountMail(client, vars.accountId) : undefined),
  };
}

/**
 * A move, delete or spam answers how many e-mails it changed, an undo how
 * many it restored; nothing is announced for 0, nor known of an answer
 * without a count.
 */
function countsChanges(answer: unknown): boolean {
  if (typeof answer !== 'object' || answer === null) return false;
  const count = 'changed' in answer ? answer.changed : 'restored' in answer ? answer.restored : undefined;
  return typeof count === 'number' && count > 0;
}

/** The core announces every keyword change it is sent, even one that finds the keywords as asked. */
const keywordsSent = (sent: boolean) => sent;

function cachedRoleMailbox(client: QueryClient, accountId: string, role: MailboxRole): Mailbox | undefined {
  return client.getQueryData<Mailbox[]>(keys.mailboxes(accountId))?.find((m) => m.role === role);
}

/**
 * Rows leave every cached list of the account; each removal leaves its list's
 * mailbox, and their sum arrives in the target when it is known. The rows are
 * not added to the target's list: they appear when it is read again.
 */
function removeRows(client: QueryClient, { accountId, threadIds }: ThreadsTarget, targetMailboxId: string | null | undefined): void {
  const deltas = new Map<string, MailboxDelta>();
  const moved: MailboxDelta = { total: 0, unread: 0 };
  for (const change of updateThreadLists(client, accountId, threadIds, () => null)) {
    const { emailCount, unreadCount } = change.before;
    addDelta(deltas, change.mailboxId, { total: -emailCount, unread: -unreadCount });
    moved.total += emailCount;
    moved.unread += unreadCount;
  }
  if (targetMailboxId) addDelta(deltas, targetMailboxId, moved);
  adjustMailboxCounts(client, accountId, deltas);
}

/**
 * The thread's detail from the cache, else read (and cached). The read goes
 * past the query cache: the next action's snapshot cancels the account's
 * reads in flight, and would cancel this one with them, dropping the action
 * (two quick flags on two threads sent one).
 */
async function threadDetail(client: QueryClient, backend: Backend, accountId: string, threadId: string): Promise<ThreadDetail> {
  const key = keys.thread(accountId, threadId);
  const cached = client.getQueryData<ThreadDetail>(key);
  if (cached) return cached;
  const read = await backend.getThread(accountId, threadId);
  if (client.getQueryData(key) === undefined) client.setQueryData(key, read);
  return read;
}

function withNewest(detail: ThreadDetail, change: (m: ThreadDetail['messages'][number]) => ThreadDetail['messages'][number]): ThreadDetail {
  const newest = newestMessage(detail);
  return newest ? { ...detail, messages: detail.messages.map((m) => (m === newest ? change(m) : m)) } : detail;
}

export function markReadOptions(client: QueryClient, backend: GetBackend = backendClient): Options<MarkReadVars, boolean> {
  return optimistic<MarkReadVars, boolean>(client, backend, {
    edit(c, { accountId, threadIds, read }) {
      const deltas = new Map<string, MailboxDelta>();
      const changes = updateThreadLists(c, accountId, threadIds, (s) => ({
        ...s,
        unreadCount: read ? 0 : Math.max(1, s.unreadCount),
      }));
      for (const { mailboxId, before, after } of changes) {
        addDelta(deltas, mailboxId, { total: 0, unread: (after?.unreadCount ?? 0) - before.unreadCount });
      }
      adjustMailboxCounts(c, accountId, deltas);
      updateThreadDetails(c, accountId, threadIds, (d) =>
        read
          ? { ...d, messages: d.messages.map((m) => (m.isSeen ? m : { ...m, isSeen: true })) }
          : withNewest(d, (m) => ({ ...m, isSeen: false })),
      );
    },
    // The ids come from the whole thread, never from the edited flags (the
    // edit has already run), so the request is the same whatever the cache says.
    async run(b, c, { accountId, threadIds, read }) {
      const emailIds: string[] = [];
      for (const threadId of threadIds) {
        const detail = await threadDetail(c, b, accountId, threadId);
        if (read) emailIds.push(...detail.messages.map((m) => m.id));
        else {
          const newest = newestMessage(detail);
          if (newest) emailIds.push(newest.id);
        }
      }
      if (!emailIds.length) return false;
      await b.setKeywords({ accountId, emailIds, add: read ? ['$seen'] : [], remove: read ? [] : ['$seen'] });
      return true;
    },
    announced: keywordsSent,
  });
}

export function toggleFlagOptions(client: QueryClient, backend: GetBackend = backendClient): Options<ToggleFlagVars, boolean> {
  return optimistic<ToggleFlagVars, boolean>(client, backend, {
    edit(c, { accountId, threadIds, flagged }) {
      updateThreadLists(c, accountId, threadIds, (s) => ({ ...s, isFlagged: flagged }));
      updateThreadDetails(c, accountId, threadIds, (d) =>
        flagged
          ? withNewest(d, (m) => ({ ...m, isFlagged: true }))
          : { ...d, messages: d.messages.map((m) => (m.isFlagged ? { ...m, isFlagged: false } : m)) },
      );
    },
    async run(b, c, { accountId, threadIds, flagged }) {
      const emailIds: string[] = [];
      for (const threadId of threadIds) {
        const detail = await threadDetail(c, b, accountId, threadId);
        if (flagged) {
          const newest = newestMessage(detail);
          if (newest) emailIds.push(newest.id);
        } else emailIds.push(...detail.messages.map((m) => m.id));
      }
      if (!emailIds.length) return false;
      await b.setKeywords({ accountId, emailIds, add: flagged ? ['$flagged'] : [], remove: flagged ? [] : ['$flagged'] });
      return true;
    },
    announced: keywordsSent,
  });
}

export function archiveOptions(client: QueryClient, backend: GetBackend = backendClient): Options<ArchiveVars, ThreadsChanged> {
  return optimistic<ArchiveVars, ThreadsChanged>(client, backend, {
    edit(c, vars) {
      removeRows(c, vars, cachedRoleMailbox(c, vars.accountId, 'archive')?.id);
    },
    async run(b, c, { accountId, threadIds, fromMailboxId }) {
      const mailboxes = await c.ensureQueryData({
        queryKey: keys.mailboxes(accountId),
        queryFn: () => b.listMailboxes(accountId),
      });
      const archive = mailboxes.find((m) => m.role === 'archive');
      if (!archive) throw new Error(`No archive mailbox for account ${accountId}`);
      return b.moveThreads({ accountId, threadIds, toMailboxId: archive.id, fromMailboxId: fromMailboxId ?? null });
    },
  });
}

export function trashOptions(client: QueryClient, backend: GetBackend = backendClient): Options<TrashVars, ThreadsChanged> {
  return optimistic<TrashVars, ThreadsChanged>(client, backend, {
    edit(c, vars) {
      removeRows(c, vars, cachedRoleMailbox(c, vars.accountId, 'trash')?.id);
    },
    run: (b, _c, { accountId, threadIds, fromMailboxId }) =>
      b.deleteThreads({ accountId, threadIds, fromMailboxId: fromMailboxId ?? null }),
  });
}

export function markSpamOptions(client: QueryClient, backend: GetBackend = backendClient): Options<MarkSpamVars, ThreadsChanged> {
  return optimistic<MarkSpamVars, ThreadsChanged>(client, backend, {
    edit(c, vars) {
      removeRows(c, vars, vars.spam ? cachedRoleMailbox(c, vars.accountId, 'junk')?.id : vars.fromMailboxId);
    },
    run: (b, _c, { accountId, threadIds, spam, fromMailboxId }) => b.setSpam({ accountId, threadIds, spam, fromMailboxId }),
  });
}

export function moveThreadsOptions(client: QueryClient, backend: GetBackend = backendClient): Options<MoveThreadsVars, ThreadsChanged> {
  return optimistic<MoveThreadsVars, ThreadsChanged>(client, backend, {
    edit(c, vars) {
      removeRows(c, vars, vars.toMailboxId);
    },
    run: (b, _c, { accountId, threadIds, toMailboxId, fromMailboxId }) =>
      b.moveThreads({ accountId, threadIds, toMailboxId, fromMailboxId: fromMailboxId ?? null }),
  });
}

/**
 * The rows leave the lists they were moved into; they come back into the
 * source's list when it is read again, with what the core put back.
 */
export function restoreMailboxesOptions(client: QueryClient, backend: GetBackend = backendClient): Options<RestoreVars, Restored> {
  return optimistic<RestoreVars, Restored>(client, backend, {
    edit(c, vars) {
      removeRows(c, vars, null);
    },
    run: (b, _c, { accountId, emails }) => b.restoreMailboxes({ accountId, emails }),
  });
}

export const useMarkRead = () => useMutation(markReadOptions(useQueryClient()));
export const useToggleFlag = () => useMutation(toggleFlagOptions(useQueryClient()));
export const useArchive = () => useMutation(archiveOptions(useQueryClient()));
export const useTrash = () => useMutation(trashOptions(useQueryClient()));
export const useMarkSpam = () => useMutation(markSpamOptions(useQueryClient()));
export const useMoveThreads = () => useMutation(moveThreadsOptions(useQueryClient()));
/** The undo of archive, delete and move. */
export const useRestoreMailboxes = () => useMutation(restoreMailboxesOptions(useQueryClient()));
