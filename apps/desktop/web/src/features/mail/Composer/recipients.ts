// What the recipient field commits from typed text, and which suggestions it
// offers.
import type { AutocompleteHit, EmailAddress } from '../../../backend/types';
import { looksLikeEmail, parseRecipient, splitRecipients } from '../lib/address';

export const MAX_SUGGESTIONS = 6;
export const AUTOCOMPLETE_LIMIT = 8;

/** The text trimmed, without one trailing "," or ";". */
export function cleanTyped(text: string): string {
  return text.trim().replace(/[,;]$/, '').trim();
}

/** What typed text commits: the addresses, or why it is refused; neither when it is no address (yet). */
export interface Commit {
  addresses: EmailAddress[];
  refusal: string | null;
}

const NOTHING: Commit = { addresses: [], refusal: null };

/**
 * The addresses to commit: nothing for empty text; for a pasted list (parts
 * apart by "," or ";" outside quotes and brackets) every part, when each is
 * an address; else the highlighted suggestion when there is one; else the
 * text itself when it is an address, bare or as "Name <address>". A name
 * that holds address text (or another fault of the form) is refused with
 * the reason, and nothing is committed.
 */
export function commitCandidate(text: string, highlighted: EmailAddress | undefined): Commit {
  const clean = cleanTyped(text);
  if (!clean) return NOTHING;
  const parts = splitRecipients(clean);
  if (parts.length <= 1 && highlighted) return { addresses: [highlighted], refusal: null };
  const read = readParts(parts);
  if (read.refusal) return { addresses: [], refusal: read.refusal };
  return read.invalid === null ? { addresses: read.addresses, refusal: null } : NOTHING;
}

/**
 * The suggestion a commit may take: the highlighted one, unless the
 * suggestions answer an earlier text and what is typed now is itself a
 * whole address (or a list of them), which then wins: typing an address
 * quickly never commits a different one that was suggested for its start.
 */
export function suggestionToTake(text: string, highlighted: EmailAddress | undefined, current: boolean): EmailAddress | undefined {
  if (current || !highlighted) return highlighted;
  const clean = cleanTyped(text);
  if (!clean) return highlighted;
  const read = readParts(splitRecipients(clean));
  return read.invalid === null && read.refusal === null && read.addresses.length ? undefined : highlighted;
}

function readParts(parts: readonly string[]): { addresses: EmailAddress[]; invalid: string | null; refusal: string | null } {
  const addresses: EmailAddress[] = [];
  for (const part of parts) {
    const parsed = parseRecipient(part);
    if (parsed.error !== null) return { addresses: [], invalid: part, refusal: parsed.error };
    if (!looksLikeEmail(parsed.address.email)) return { addresses: [], invalid: part, refusal: null };
    addresses.push(parsed.address);
  }
  return { addresses, invalid: null, refusal: null };
}

/** Hits not already in the field (compared in lower case), each address once, at most six, in the order given. */
export function suggestionsFor(hits: readonly AutocompleteHit[], value: readonly EmailAddress[]): EmailAddress[] {
  const taken = new Set(value.map((a) => a.email.toLowerCase()));
  const out: EmailAddress[] = [];
  for (const hit of hits) {
    if (taken.has(hit.email.toLowerCase())) continue;
    taken.add(hit.email.toLowerCase());
    out.push({ name: hit.displayName || null, email: hit.email });
    if (out.length === MAX_SUGGESTIONS) break;
  }
  return out;
}

/**
 * What is left typed in a recipient field when the message is sent or
 * saved: the addresses it holds (one or several, split at "," and ";"
 * outside quotes and brackets), or the first part that is none, with the
 * reason when its form is refused.
 */
export function readLeftover(text: string): { addresses: EmailAddress[]; invalid: string | null; refusal: string | null } {
  return readParts(splitRecipients(text));
}

/**
 * Why typed text that was to be committed gave no address: the reason the
 * form of a part is refused, or that a part is no address at all (a pasted
 * list commits all of its parts or none); null when it gave addresses.
 */
export function whyNotCommitted(text: string, commit: Commit): string | null {
  if (commit.addresses.length || !cleanTyped(text)) return null;
  if (commit.refusal) return commit.refusal;
  const { invalid } = readLeftover(cleanTyped(text));
  return invalid === null ? null : `“${invalid}” is not an email address`;
}

/** The field's pills with the leftover addresses after them, each address once (compared in lower case). */
export function withAddresses(value: readonly EmailAddress[], more: readonly EmailAddress[]): EmailAddress[] {
  const taken = new Set(value.map((a) => a.email.toLowerCase()));
  const out = [...value];
  for (const a of more) {
    if (taken.has(a.email.toLowerCase())) continue;
    taken.add(a.email.toLowerCase());
    out.push(a);
  }
  return out;
}
