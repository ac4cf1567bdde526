// What the recipient field commits from typed text, and which suggestions it
// offers.
import type { AutocompleteHit, EmailAddress } from '../../../backend/types';
import { looksLikeEmail } from '../lib/address';

export const MAX_SUGGESTIONS = 6;
export const AUTOCOMPLETE_LIMIT = 8;

/** The text trimmed, without one trailing "," or ";". */
export function cleanTyped(text: string): string {
  return text.trim().replace(/[,;]$/, '').trim();
}

/**
 * The address to commit: nothing for empty text; the highlighted suggestion
 * when there is one; else the text itself when it looks like an address.
 */
export function commitCandidate(text: string, highlighted: EmailAddress | undefined): EmailAddress | null {
  const clean = cleanTyped(text);
  if (!clean) return null;
  if (highlighted) return highlighted;
  return looksLikeEmail(clean) ? { name: null, email: clean } : null;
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
