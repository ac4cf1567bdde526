// The search box's reading of a query: recognised operators become chips for
// display, the rest stays free text. The core always receives (and parses)
// the whole query, chips included.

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
}

function chipOf(token: string): SearchChip | null {
  if (token.includes('"')) return null;
  const addr = /^(from|to|in):(\S+)$/i.exec(token);
  if (addr) return { raw: token, key: addr[1]!.toLowerCase(), value: addr[2]! };
  const flag = /^(is):(unread|flagged)$/i.exec(token) ?? /^(has):(attachment)$/i.exec(token);
  if (flag) return { raw: token, key: flag[1]!.toLowerCase(), value: flag[2]!.toLowerCase() };
  return null;
}

export function parseQuery(query: string): ParsedQuery {
  const tokens = query.split(/\s+/).filter(Boolean);
  const trailingBlank = /\s$/.test(query);
  const chips: SearchChip[] = [];
  const text: string[] = [];
  tokens.forEach((token, i) => {
    // The last token stays text until a blank follows it.
    const chip = i === tokens.length - 1 && !trailingBlank ? null : chipOf(token);
    if (chip) chips.push(chip);
    else text.push(token);
  });
  return { chips, text: text.join(' ') };
}

/** Chips first, then the free text; with no text the chips keep a trailing blank. */
export function composeQuery(chips: readonly SearchChip[], text: string): string {
  const head = chips.map((c) => c.raw).join(' ');
  if (!chips.length) return text;
  if (!text) return `${head} `;
  return `${head} ${text}`;
}
