// What the recipient field commits from typed text, and which suggestions it
// offers.
import type { AutocompleteHit, EmailAddress } from '../../../backend/types';
import { looksLikeEmail, parseMailboxAddress } from '../lib/address';

export const MAX_SUGGESTIONS = 6;
export const AUTOCOMPLETE_LIMIT = 8;

/** The text trimmed, without one trailing "," or ";". */
export function cleanTyped(text: string): string {
  return text.trim().replace(/[,;]$/, '').trim();
}

/**
 * The address to commit: nothing for empty text; the highlighted suggestion
 * when there is one; else the text itself when it is an address, bare or
 * as "Name <address>".
 */
export function commitCandidate(text: string, highlighted: EmailAddress | undefined): EmailAddress | null {
  const clean = cleanTyped(text);
  if (!clean) return null;
  if (highlighted) return highlighted;
  const address = parseMailboxAddress(clean);
  return looksLikeEmail(address.email) ? address : null;
}

/** Hits not already in the field (compared in lower case), at most six, in the order given. */
export function suggestionsFor(hits: readonly AutocompleteHit[], value: readonly EmailAddress[]): EmailAddress[] {
  const taken = new Set(value.map((a) => a.email.toLowerCase()));
  const out: EmailAddress[] = [];
  for (const hit of hits) {
    if (taken.has(hit.email.toLowerCase())) continue;
    out.push({ name: hit.displayName || null, email: hit.email });
    if (out.length === MAX_SUGGESTIONS) break;
  }
  return out;
}

/**
 * What is left typed in a recipient field when the message is sent or
 * saved: the addresses it holds (one or several, split at "," and ";",
 * "Name <address>" or a bare address), or the first part that is none.
 */
export function readLeftover(text: string): { addresses: EmailAddress[]; invalid: string | null } {
  const addresses: EmailAddress[] = [];
  for (const part of text.split(/[,;]/).map((p) => p.trim()).filter(Boolean)) {
    const address = parseMailboxAddress(part);
    if (!looksLikeEmail(address.email)) return { addresses: [], invalid: part };
    addresses.push(address);
  }
  return { addresses, invalid: null };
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
