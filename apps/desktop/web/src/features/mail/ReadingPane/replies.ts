// The drafts that the reading pane hands to the composer.
import type { Account, EmailAddress, MessageBody, ThreadDetail } from '../../../backend/types';
import type { DraftPrefill } from '../../../stores/navigation';
import { accountAddress, forwardSubject, replySubject } from '../lib/address';

export const FORWARD_SEPARATOR = '---------- Forwarded message ----------';

const latest = (thread: ThreadDetail) => thread.messages[thread.messages.length - 1];

/** To: the latest message's from and to, without the user and without repeats; Cc: its cc without the user. */
export function replyAllDraft(thread: ThreadDetail, account: Account | undefined): DraftPrefill {
  const last = latest(thread);
  const own = account ? accountAddress(account).email : null;
  const taken = new Set<string>();
  const to: EmailAddress[] = [];
  for (const a of [...(last?.from ?? []), ...(last?.to ?? [])]) {
    if (a.email === own || taken.has(a.email)) continue;
    taken.add(a.email);
    to.push(a);
  }
  const cc = (last?.cc ?? []).filter((a) => a.email !== own);
  return {
    accountId: thread.accountId,
    to,
    cc,
    subject: replySubject(thread.subject),
    inReplyTo: last?.id ?? null,
  };
}

/** The latest body's text when it is cached; otherwise an empty body. */
export function forwardDraft(thread: ThreadDetail, latestBody: MessageBody | undefined): DraftPrefill {
  return {
    accountId: thread.accountId,
    to: [],
    subject: forwardSubject(thread.subject),
    textBody: latestBody ? `\n\n${FORWARD_SEPARATOR}\n${latestBody.text}` : '',
  };
}
