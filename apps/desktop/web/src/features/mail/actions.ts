// The mail actions with their toasts and undo, shared by the thread list and
// the reading pane. Each checks its right first (a denied action never
// reaches the core), shows its toast beside the optimistic mutation, and a
// failure toast if the command fails; the cache rollback is the mutation's.
import { useMemo } from 'react';
import type { Mailbox, ThreadsChanged } from '../../backend/types';
import { useToast, type ToastApi } from '../../components/Toast';
import {
  useArchive,
  useMarkRead,
  useMarkSpam,
  useMoveThreads,
  useRestoreMailboxes,
  useToggleFlag,
  useTrash,
} from '../../queries/mutations';
import { NO_PERMISSION_MESSAGE, type MailboxActionPermissions } from '../../queries/rights';
import { useStableCallback } from '../../lib/useStable';
import { useNavigation } from '../../stores/navigation';
import { useSelection } from '../../stores/selection';
import { shownList, threadAfterRemoval } from './shownList';

export interface ActionTarget {
  accountId: string;
  threadIds: string[];
  /** The mailbox shown when the action ran: the undo target. Null when not known. */
  sourceMailboxId: string | null;
  /** The account's cached mailboxes, for roles and names. */
  mailboxes: readonly Mailbox[] | undefined;
  can: MailboxActionPermissions;
}

const counted = (n: number, one: string, many: string) => (n > 1 ? `${n} ${many}` : one);

/**
 * The toasts of an account's mail actions, whose Undo a refusal of the
 * server makes wrong: the core has already put back what it refused. The
 * refusal does not say which change it was, so it takes them all.
 */
export const mailActionGroup = (accountId: string) => `mail-action:${accountId}`;

/** Shows the permission toast and says whether to stop. */
function denied(toast: ToastApi, allowed: boolean): boolean {
  if (!allowed) toast.show({ message: NO_PERMISSION_MESSAGE });
  return !allowed;
}

/** The account of the thread the reading pane shows: the search result's in search, else the mail view's. */
function openThreadAccount(): string | null {
  const { view, searchThreadAccount } = useNavigation.getState();
  if (view.kind === 'search') return searchThreadAccount;
  return view.kind === 'mail' ? view.accountId : null;
}

/**
 * When an action takes the open thread out of the list, the reading pane
 * moves on to the thread that followed it, or closes at the end: it never
 * keeps showing a thread that has gone (a second Archive would send a second
 * move, with nothing left to undo). The list is told too, so its cursor
 * leaves them as well. Runs before the rows leave the list.
 */
export function moveOnFrom(accountId: string, threadIds: readonly string[]): void {
  const list = shownList();
  list?.leaving?.(accountId, threadIds);
  const { openThreadId, openThread } = useSelection.getState();
  if (openThreadId === null || !threadIds.includes(openThreadId) || openThreadAccount() !== accountId) return;
  const next = list ? threadAfterRemoval(list.threads(), { accountId, threadId: openThreadId }, accountId, threadIds) : null;
  if (next && list) list.open(next);
  else openThread(null);
}

export function useMailActions() {
  const toast = useToast();
  const archive = useArchive();
  const trash = useTrash();
  const spam = useMarkSpam();
  const move = useMoveThreads();
  const markRead = useMarkRead();
  const flag = useToggleFlag();

  const restore = useRestoreMailboxes();

  /**
   * The Undo of a move: once the core has answered the move, every e-mail it
   * changed goes back into exactly the mailboxes it was in (a reply the user
   * sent stays in Sent, and one that was in two mailboxes is in both again).
   * A move that failed was rolled back and leaves nothing to undo. Offered in
   * a search result too: the core's answer says what moved, wherever from.
   */
  const moveBack = (accountId: string, threadIds: string[], moved: Promise<ThreadsChanged | undefined>) => () => {
    useSelection.getState().wishCursor(threadIds[0] ?? null);
    void moved.then((r) => {
      if (!r?.undo.emails.length) return;
      restore.mutate(
        { accountId, threadIds, emails: r.undo.emails },
        { onError: () => toast.show({ message: 'Move failed', tone: 'danger' }) },
      );
    });
  };

  /** A change that took nothing takes back its toast and says why, with the core's reason. */
  const sayIfNothing = (changed: Promise<ThreadsChanged | undefined>, shown: string, what: string) => {
    void changed.then((r) => {
      const why = r?.changed === 0 ? r.unchanged[0]?.reason : undefined;
      if (why === undefined) return;
      toast.dismiss(shown);
      toast.show({ message: `Nothing ${what} \u2014 ${why}` });
    });
  };

  const doArchive = useStableCallback((t: ActionTarget) => {
    if (denied(toast, t.can.archive) || !t.threadIds.length) return false;
    const { accountId, threadIds, sourceMailboxId } = t;
    moveOnFrom(accountId, threadIds);
    const moved = archive
      .mutateAsync(
        { accountId, threadIds, fromMailboxId: sourceMailboxId },
        { onError: () => toast.show({ message: 'Archive failed', tone: 'danger' }) },
      )
      .catch(() => undefined);
    const shown = toast.show({
      group: mailActionGroup(accountId),
      message: counted(threadIds.length, 'Archived', 'threads archived'),
      action: { label: 'Undo', onClick: moveBack(accountId, threadIds, moved) },
    });
    sayIfNothing(moved, shown, 'archived');
    return true;
  });

  const doTrash = useStableCallback((t: ActionTarget) => {
    if (denied(toast, t.can.trash) || !t.threadIds.length) return false;
    const { accountId, threadIds, sourceMailboxId } = t;
    const inTrash = t.mailboxes?.find((m) => m.id === sourceMailboxId)?.role === 'trash';
    moveOnFrom(accountId, threadIds);
    const moved = trash
      .mutateAsync(
        { accountId, threadIds, fromMailboxId: sourceMailboxId },
        { onError: () => toast.show({ message: 'Delete failed', tone: 'danger' }) },
      )
      .catch(() => undefined);
    // Only a delete in the Trash itself destroys; anywhere else, a search
    // result included, it is a move into the Trash, and undone as one.
    const shown = inTrash
      ? toast.show({ message: 'Deleted forever' })
      : toast.show({
          group: mailActionGroup(accountId),
          message: counted(threadIds.length, 'Deleted', 'threads deleted'),
          action: { label: 'Undo', onClick: moveBack(accountId, threadIds, moved) },
        });
    sayIfNothing(moved, shown, 'deleted');
    return true;
  });

  /** Spam outside junk; "not spam" back to the inbox inside it. */
  const doSpam = useStableCallback((t: ActionTarget) => {
    if (denied(toast, t.can.spam) || !t.threadIds.length) return false;
    const { accountId, threadIds, sourceMailboxId, mailboxes } = t;
    const inJunk = mailboxes?.find((m) => m.id === sourceMailboxId)?.role === 'junk';
    const fromMailboxId = inJunk ? mailboxes?.find((m) => m.role === 'inbox')?.id : sourceMailboxId;
    if (!fromMailboxId) return false;
    const flip = (isSpam: boolean) =>
      spam.mutate(
        { accountId, threadIds, spam: isSpam, fromMailboxId },
        { onError: () => toast.show({ message: isSpam ? 'Mark as spam failed' : 'Not spam failed', tone: 'danger' }) },
      );
    moveOnFrom(accountId, threadIds);
    flip(!inJunk);
    toast.show({
      group: mailActionGroup(accountId),
      message: inJunk
        ? counted(threadIds.length, 'Marked not spam', 'threads marked not spam')
        : counted(threadIds.length, 'Marked as spam', 'threads marked as spam'),
      action: { label: 'Undo', onClick: () => flip(inJunk) },
    });
    return true;
  });

  const doMove = useStableCallback((t: ActionTarget, toMailboxId: string) => {
    if (denied(toast, t.can.move) || !t.threadIds.length) return false;
    const { accountId, threadIds, sourceMailboxId } = t;
    const name = t.mailboxes?.find((m) => m.id === toMailboxId)?.name ?? 'folder';
    moveOnFrom(accountId, threadIds);
    const moved = move
      .mutateAsync(
        { accountId, threadIds, toMailboxId, fromMailboxId: sourceMailboxId },
        { onError: () => toast.show({ message: 'Move failed', tone: 'danger' }) },
      )
      .catch(() => undefined);
    const shown = toast.show({
      group: mailActionGroup(accountId),
      message: `Moved to ${name}`,
      action: { label: 'Undo', onClick: moveBack(accountId, threadIds, moved) },
    });
    sayIfNothing(moved, shown, 'moved');
    return true;
  });

  /** Read when any target has unread mail, else unread; no toast. */
  const doMarkRead = useStableCallback((t: ActionTarget, read: boolean) => {
    if (denied(toast, t.can.markRead) || !t.threadIds.length) return false;
    markRead.mutate({ accountId: t.accountId, threadIds: t.threadIds, read });
    return true;
  });

  const doFlag = useStableCallback((t: ActionTarget, flagged: boolean) => {
    if (denied(toast, t.can.flag) || !t.threadIds.length) return false;
    flag.mutate({ accountId: t.accountId, threadIds: t.threadIds, flagged });
    return true;
  });

  return useMemo(
    () => ({ archive: doArchive, trash: doTrash, spam: doSpam, move: doMove, markRead: doMarkRead, flag: doFlag }),
    [doArchive, doTrash, doSpam, doMove, doMarkRead, doFlag],
  );
}

export type MailActions = ReturnType<typeof useMailActions>;
