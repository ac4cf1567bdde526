// Text from mail as the page shows it. The explicit directional embedding,
// override and isolate controls (U+202A–U+202E, U+2066–U+2069) are removed
// from every subject, name, address, preview and attachment name the page
// reads: obeyed, they reorder what a reader sees ("Invoice ‮fdp.exe" reads
// as a PDF), and an isolating element around the text keeps them from
// reaching the text beside it but not from turning the text itself. The
// letters keep their own direction (a Hebrew name still reads right to
// left); only the hidden instructions go. Message bodies are not touched:
// their direction is the mail frame's, as the sender wrote it.
import type {
  Account,
  Attachment,
  AutocompleteHit,
  CalendarEvent,
  Contact,
  EmailAddress,
  Mailbox,
  MessageBody,
  MessageEnvelope,
  OutboxEntry,
  Page,
  ThreadDetail,
  ThreadSummary,
} from './types';

const EXPLICIT_DIRECTION = /[\u202a-\u202e\u2066-\u2069]/g;

export function shownText(text: string): string {
  return text.replace(EXPLICIT_DIRECTION, '');
}

const maybe = (text: string | null): string | null => (text === null ? null : shownText(text));

export const shownAddress = (a: EmailAddress): EmailAddress => ({ name: maybe(a.name), email: shownText(a.email) });
const addresses = (list: readonly EmailAddress[]) => list.map(shownAddress);

export const shownAccount = (a: Account): Account => ({ ...a, name: shownText(a.name) });
export const shownMailbox = (m: Mailbox): Mailbox => ({ ...m, name: shownText(m.name) });

export const shownSummary = (t: ThreadSummary): ThreadSummary => ({
  ...t,
  subject: shownText(t.subject),
  preview: shownText(t.preview),
  participants: addresses(t.participants),
});

export const shownPage = (p: Page<ThreadSummary>): Page<ThreadSummary> => ({ ...p, items: p.items.map(shownSummary) });

const shownEnvelope = (m: MessageEnvelope): MessageEnvelope => ({
  ...m,
  from: addresses(m.from),
  to: addresses(m.to),
  cc: addresses(m.cc),
  subject: shownText(m.subject),
  preview: shownText(m.preview),
});

export const shownThread = (t: ThreadDetail): ThreadDetail => ({
  ...t,
  subject: shownText(t.subject),
  messages: t.messages.map(shownEnvelope),
});

const shownAttachment = (a: Attachment): Attachment => ({ ...a, name: maybe(a.name) });
export const shownBody = (b: MessageBody): MessageBody => ({ ...b, attachments: b.attachments.map(shownAttachment) });

export const shownOutboxEntry = (e: OutboxEntry): OutboxEntry => ({ ...e, subject: shownText(e.subject), to: addresses(e.to) });

export const shownContact = (c: Contact): Contact => ({
  ...c,
  displayName: shownText(c.displayName),
  emails: c.emails.map(shownText),
  org: maybe(c.org),
});

export const shownHit = (h: AutocompleteHit): AutocompleteHit => ({ displayName: shownText(h.displayName), email: shownText(h.email) });

export const shownEvent = (e: CalendarEvent): CalendarEvent => ({ ...e, title: shownText(e.title), location: maybe(e.location) });
