// Addresses as the mail views show and build them: account identities,
// display and short names, participant labels, reply and forward subjects,
// and the gate for typed recipients.
import type { Account, EmailAddress } from '../../../backend/types';

const NAME_AND_ADDRESS = /^(.*)<([^<>\s]*@[^<>\s]*)>\s*$/s;

/** "Ada Lindqvist <ada@example.com>" → {name, email}; anything else is a bare address. */
export function parseMailboxAddress(text: string): EmailAddress {
  const m = NAME_AND_ADDRESS.exec(text);
  if (m) {
    const name = m[1]!.trim();
    return { name: name || null, email: m[2]! };
  }
  return { name: null, email: text.trim() };
}

/** The identity to send as. */
export function accountAddress(account: Account): EmailAddress {
  return parseMailboxAddress(account.name);
}

export function displayName(a: EmailAddress): string {
  return a.name || a.email;
}

/** The first word of the name, else the part of the address before the at sign, else the address. */
export function shortName(a: EmailAddress): string {
  const first = a.name?.trim().split(/\s+/)[0];
  if (first) return first;
  const at = a.email.indexOf('@');
  return at > 0 ? a.email.slice(0, at) : a.email;
}

/** "—", "Jonas Berg", "Jonas, Priya" or "Jonas, Priya +3". */
export function participantLabel(participants: readonly EmailAddress[]): string {
  if (participants.length === 0) return '—';
  if (participants.length === 1) return displayName(participants[0]!);
  const head = participants.slice(0, 2).map(shortName).join(', ');
  const more = participants.length - 2;
  return more > 0 ? `${head} +${more}` : head;
}

/** "Jonas Berg <jonas@example.com>, priya@example.com". */
export function addressListLine(list: readonly EmailAddress[]): string {
  return list.map((a) => (a.name ? `${a.name} <${a.email}>` : a.email)).join(', ');
}

export function replySubject(subject: string): string {
  return /^re:/i.test(subject.trim()) ? subject : `Re: ${subject}`;
}

export function forwardSubject(subject: string): string {
  return /^fwd?:/i.test(subject.trim()) ? subject : `Fwd: ${subject}`;
}

/** A gate for typed recipients, not an address parser: one at sign, no blanks, a dot inside the domain. */
export function looksLikeEmail(text: string): boolean {
  const m = /^([^\s@]+)@([^\s@]+)$/.exec(text.trim());
  return m !== null && /^.+\..+$/.test(m[2]!);
}
