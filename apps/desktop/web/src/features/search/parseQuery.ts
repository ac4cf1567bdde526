// The search box's reading of a query: recognised operators become chips for
// display, the rest stays free text. The core always receives (and parses)
// the whole query, chips included, so a chip may only be taken where moving
// it in front of the text leaves the core's reading as it was: never from
// inside quotes, and never an in: after one left in the text (the last in:
// wins).
// The core's reader, the fixture's and this one run one table of cases,
// components/vantle-core/tests/data/search_cases.json.

export interface SearchChip {
  /** The token as typed, e.g. "from:ana". */
  raw: string;
  /** from, to, in, is or has. */
  key: string;
  value: string;
}

export interface ParsedQuery {
  chips: SearchChip[];
  text: string;
  /** The query ends with a blank outside quotes: the next word starts afresh. */
  trailingBlank: boolean;
}

/** Unicode White_Space, which the core splits at (JavaScript's \s differs: it holds U+FEFF, not U+0085). */
const WHITE_SPACE = /[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]/u;

/** Nothing but white space, as the core trims it. */
export function isBlankSearchText(text: string): boolean {
  return [...text].every((ch) => WHITE_SPACE.test(ch));
}

/**
 * The tokens as the core cuts them: at white space outside double quotes;
 * a quote is kept in its token and an unclosed one takes the rest. Also
 * whether the text ends with a blank outside quotes.
 */
export function searchTokens(text: string): { tokens: string[]; trailingBlank: boolean } {
  const tokens: string[] = [];
  let current = '';
  let quoted = false;
  let trailingBlank = false;
  for (const ch of text) {
    trailingBlank = false;
    if (ch === '"') {
      quoted = !quoted;
      current += ch;
    } else if (!quoted && WHITE_SPACE.test(ch)) {
      if (current) tokens.push(current);
      current = '';
      trailingBlank = true;
    } else {
      current += ch;
    }
  }
  if (current) tokens.push(current);
  return { tokens, trailingBlank };
}

function chipOf(token: string): SearchChip | null {
  if (token.includes('"')) return null;
  const addr = /^(from|to|in):(\S+)$/i.exec(token);
  if (addr) return { raw: token, key: addr[1]!.toLowerCase(), value: addr[2]! };
  const flag = /^(is):(unread|flagged)$/i.exec(token) ?? /^(has):(attachment)$/i.exec(token);
  if (flag) return { raw: token, key: flag[1]!.toLowerCase(), value: flag[2]!.toLowerCase() };
  return null;
}

/** A token the core reads as an in: filter, a quoted value too (`searchQuery.ts` of the fixture reads it alike). */
function readsAsIn(token: string): boolean {
  const m = /^in:(.*)$/is.exec(token);
  if (!m) return false;
  let value = m[1]!;
  if (value.startsWith('"')) {
    const long = value.length > 1;
    value = value.slice(1);
    if (long && token.endsWith('"')) value = value.slice(0, -1);
  }
  return value.length > 0;
}

export function parseQuery(query: string): ParsedQuery {
  const { tokens, trailingBlank } = searchTokens(query);
  // The last token stays text until a blank follows it.
  const chips = tokens.map((token, i) => (i === tokens.length - 1 && !trailingBlank ? null : chipOf(token)));
  // The core keeps the last in: only: no in: after one that stays in the
  // text may move in front of it as a chip.
  let inKeptAsText = false;
  tokens.forEach((token, i) => {
    if (chips[i]?.key === 'in' && inKeptAsText) chips[i] = null;
    if (chips[i] === null && readsAsIn(token)) inKeptAsText = true;
  });
  return {
    chips: chips.filter((c): c is SearchChip => c !== null),
    text: tokens.filter((_, i) => chips[i] === null).join(' '),
    trailingBlank,
  };
}

/** Chips first, then the free text; with no text the chips keep a trailing blank. */
export function composeQuery(chips: readonly SearchChip[], text: string): string {
  const head = chips.map((c) => c.raw).join(' ');
  if (!chips.length) return text;
  if (!text) return `${head} `;
  return `${head} ${text}`;
}
