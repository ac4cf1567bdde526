// What the current mailbox's JMAP rights allow the mail actions to do. The
// core checks again and refuses; checking here first keeps denied actions
// from ever reaching it.
import type { Mailbox, MailboxRights } from '../backend/types';

export interface MailboxActionPermissions {
  archive: boolean;
  move: boolean;
  trash: boolean;
  spam: boolean;
  markRead: boolean;
  flag: boolean;
}

export const NO_PERMISSION_MESSAGE = 'No permission in this shared mailbox';

export const ALL_RIGHTS: MailboxRights = {
  mayReadItems: true,
  mayAddItems: true,
  mayRemoveItems: true,
  maySetSeen: true,
  maySetKeywords: true,
  mayCreateChild: true,
  mayRename: true,
  mayDelete: true,
  maySubmit: true,
};

/** All rights when the id is null, the list is not loaded or the mailbox is not in it. */
export function mailboxRights(mailboxes: readonly Mailbox[] | undefined, mailboxId: string | null): MailboxRights {
  if (!mailboxId || !mailboxes) return ALL_RIGHTS;
  return mailboxes.find((m) => m.id === mailboxId)?.myRights ?? ALL_RIGHTS;
}

export function actionPermissions(rights: MailboxRights): MailboxActionPermissions {
  return {
    archive: rights.mayRemoveItems,
    move: rights.mayRemoveItems,
    trash: rights.mayRemoveItems,
    spam: rights.mayRemoveItems && rights.maySetKeywords,
    markRead: rights.maySetSeen,
    flag: rights.maySetKeywords,
  };
}
