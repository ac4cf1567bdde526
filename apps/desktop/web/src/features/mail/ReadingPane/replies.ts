// The drafts that the reading pane hands to the composer, and who a reply
// goes to. The recipients follow the core's rule (its reply_recipients):
// both answer one table of cases, so the pane and an agent's reply agree.
import type { Account, EmailAddress, MessageBody, MessageEnvelope, ThreadDetail } from '../../../backend/types';
import type { DraftPrefill } from '../../../stores/navigation';
import { accountAddress, forwardSubject, replySubject } from '../lib/address';

export const FORWARD_SEPARATOR = '---------- Forwarded message ----------';

const latest = (thread: ThreadDetail) => thread.messages[thread.messages.length - 1];

/** ASCII letters lower-cased, the rest as it is: how addresses are compared. */
const lowerAscii = (s: string) => s.replace(/[A-Z]/g, (c) => c.toLowerCase());

// C0 controls but the tab, DEL, C1 controls, U+2028 and U+2029: they end or
// fold a header line, or show as a line break.
// eslint-disable-next-line no-control-regex -- control characters are what it finds
const FORBIDDEN_CONTROLS = /[\u0000-\u0008\u000A-\u001F\u007F-\u009F\u2028\u2029]/g;
// Unicode's White_Space, exactly (JavaScript's \s differs in two places).
const WHITE_SPACE = /[\t\n\v\f\r \u0085\u00A0\u1680\u2000-\u200A\u2028\u2029\u202F\u205F\u3000]/u;
// eslint-disable-next-line no-control-regex -- control characters are not allowed in the header's syntax
const HEADER_SYNTAX = /[\u0000-\u0020\u007F<>,;"]/;

/** One "@" with text on both sides, at most 254 bytes, no blank, control or header syntax. */
export function isPlainAddress(a: string): boolean {
  if (a.length === 0 || new TextEncoder().encode(a).length > 254) return false;
  const at = a.indexOf('@');
  if (at <= 0 || at + 1 === a.length || a.indexOf('@', at + 1) !== -1) return false;
  return !HEADER_SYNTAX.test(a) && !WHITE_SPACE.test(a);
}

/** Every address of the user's accounts, lower-cased. */
export function ownAddresses(accounts: readonly Account[] | undefined): Set<string> {
  const own = new Set<string>();
  for (const a of accounts ?? []) {
    const { email } = accountAddress(a);
    if (email.includes('@')) own.add(lowerAscii(email));
  }
  return own;
}

export interface ReplyRecipients {
  to: EmailAddress[];
  cc: EmailAddress[];
}

// The entries that can be written to, names without their controls.
function usable(list: readonly EmailAddress[]): EmailAddress[] {
  return list
    .filter((a) => isPlainAddress(a.email))
    .map((a) => {
      const name = a.name?.replace(FORBIDDEN_CONTROLS, '') ?? '';
      return { name: name || null, email: a.email };
    });
}

// `list` in order, each address once, without the user's and without `taken`.
function others(list: readonly EmailAddress[], own: ReadonlySet<string>, taken: readonly EmailAddress[] = []): EmailAddress[] {
  const seen = new Set(taken.map((t) => lowerAscii(t.email)));
  const out: EmailAddress[] = [];
  for (const a of list) {
    const key = lowerAscii(a.email);
    if (own.has(key) || seen.has(key)) continue;
    seen.add(key);
    out.push(a);
  }
  return out;
}

/**
 * The senders (with `replyAll` the senders and To, and Cc in Cc), never the user. A reply to the user's
 * own mail goes to its recipients; a note the user sent only to themselves goes back to them. No To: no
 * one can be answered.
 */
export function replyRecipients(
  message: Pick<MessageEnvelope, 'from' | 'to' | 'cc'>,
  replyAll: boolean,
  own: ReadonlySet<string>,
): ReplyRecipients {
  const from = usable(message.from);
  const to = usable(message.to);
  const cc = usable(message.cc);
  const selfSent = from.length > 0 && from.every((a) => own.has(lowerAscii(a.email)));
  let r: ReplyRecipients;
  if (replyAll) {
    const first = others([...from, ...to], own);
    r = { to: first, cc: others(cc, own, first) };
  } else {
    r = { to: others(selfSent ? to : from, own), cc: [] };
  }
  if (r.to.length === 0 && selfSent) r = { to: replyAll ? r.cc : others(cc, own), cc: [] };
  if (r.to.length === 0) r = { to: others(to, new Set()), cc: r.cc };
  if (r.to.length === 0) r = { to: [], cc: [] };
  return r;
}

/** A reply (or a reply to all) to the thread's latest message. */
export function replyDraft(thread: ThreadDetail, accounts: readonly Account[] | undefined, replyAll: boolean): DraftPrefill {
  const last = latest(thread);
  const { to, cc } = last ? replyRecipients(last, replyAll, ownAddresses(accounts)) : { to: [], cc: [] };
  return {
    accountId: thread.accountId,
    to,
    cc,
    subject: replySubject(thread.subject),
    inReplyTo: last?.id ?? null,
  };
}

/** To: the latest message's senders and To, without the user and without repeats; Cc: its Cc. */
export function replyAllDraft(thread: ThreadDetail, accounts: readonly Account[] | undefined): DraftPrefill {
  return replyDraft(thread, accounts, true);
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
