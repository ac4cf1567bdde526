// Addresses as the mail views show and build them: account identities,
// display and short names, participant labels, header lines, reply and
// forward subjects, recipients as typed or pasted, and the gate for typed
// recipients.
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

/**
 * One address as a header line writes it: the name in double quotes (with
 * \" and \\) when it holds a character that would read as more than a name
 * (a comma or semicolon between recipients, brackets, quotes, an at sign),
 * then the address in angle brackets; the bare address when there is no
 * name, or the name is the address itself.
 */
export function addressText(a: EmailAddress): string {
  const name = a.name?.trim();
  if (!name || asciiLower(name) === asciiLower(a.email)) return a.email;
  const shown = /[,;<>"@\\()[\]:]/.test(name) ? `"${name.replace(/[\\"]/g, (c) => `\\${c}`)}"` : name;
  return `${shown} <${a.email}>`;
}

/** "Jonas Berg <jonas@example.com>, "Lindqvist, Ada" <ada@example.com>, priya@example.com". */
export function addressListLine(list: readonly EmailAddress[]): string {
  return list.map(addressText).join(', ');
}

// Recipients as a person types or pastes them, by the rules the core applies
// to an agent's (the two run one table of cases,
// components/vantle-core/tests/data/address_cases.json).

// Unicode White_Space, which the core trims.
const WHITE = '\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000';
const LEADING = new RegExp(`^[${WHITE}]+`);
const TRAILING = new RegExp(`[${WHITE}]+$`);

function trimWhite(text: string): string {
  return text.replace(LEADING, '').replace(TRAILING, '');
}

/** C0 controls but the tab, DEL, C1 controls, U+2028 and U+2029: they would end or fold a header line. */
function hasForbiddenControl(text: string): boolean {
  // eslint-disable-next-line no-control-regex -- control characters are what it finds
  return /[\u0000-\u0008\u000a-\u001f\u007f-\u009f\u2028\u2029]/.test(text);
}

function latin1Text(bytes: Uint8Array): string {
  return String.fromCharCode(...bytes);
}

// windows-1252 at 0x80 to 0x9F (the five bytes it leaves undefined stay the
// C1 controls, as the WHATWG and ICU tables have them); elsewhere it is
// ISO-8859-1. Decoded here: Node's TextDecoder reads it as ISO-8859-1.
const WINDOWS_1252_HIGH =
  '\u20ac\u0081\u201a\u0192\u201e\u2026\u2020\u2021\u02c6\u2030\u0160\u2039\u0152\u008d\u017d\u008f\u0090\u2018\u2019\u201c\u201d\u2022\u2013\u2014\u02dc\u2122\u0161\u203a\u0153\u009d\u017e\u0178';

function windows1252Text(bytes: Uint8Array): string {
  return Array.from(bytes, (b) => (b >= 0x80 && b < 0xa0 ? WINDOWS_1252_HIGH[b - 0x80]! : String.fromCharCode(b))).join('');
}

function base64Bytes(text: string): Uint8Array | null {
  const m = /^([A-Za-z0-9+/]*)(=*)$/.exec(text);
  if (!m || m[1]!.length % 4 === 1) return null;
  try {
    return Uint8Array.from(atob(m[1]! + '='.repeat((4 - (m[1]!.length % 4)) % 4)), (c) => c.charCodeAt(0));
  } catch {
    return null;
  }
}

function qBytes(text: string): Uint8Array | null {
  const out: number[] = [];
  for (let i = 0; i < text.length; i++) {
    const c = text[i]!;
    if (c === '_') out.push(0x20);
    else if (c === '=') {
      const hex = text.slice(i + 1, i + 3);
      if (!/^[0-9a-fA-F]{2}$/.test(hex)) return null;
      out.push(parseInt(hex, 16));
      i += 2;
    } else {
      const code = c.charCodeAt(0);
      if (code > 0xff) return null;
      out.push(code);
    }
  }
  return Uint8Array.from(out);
}

// A charset's name as ICU matches it (the core's decoder): letter case and
// everything but letters and digits ignored.
const charsetKey = (name: string) => name.toLowerCase().replace(/[^a-z0-9]/g, '');

// ISO-8859-1 by its IANA names and aliases: read as windows-1252, as mail
// readers do (such mail is mostly Windows text, its quotes at 0x93 and 0x94).
const LATIN_1 = new Set(['iso88591', 'iso885911987', 'isoir100', 'latin1', 'l1', 'ibm819', 'cp819', 'csisolatin1']);
// US-ASCII by its names: seven bits only, as ICU reads it (the web's decoder
// would read it as windows-1252).
const US_ASCII = new Set(['usascii', 'ascii', 'ansix341968', 'iso646us', 'us', 'csascii', 'cp367', 'ibm367', 'isoir6']);

/**
 * `bytes` in the charset of that name, or null for a charset the web's
 * decoder does not know or bytes that are no text in it. The web knows the
 * charsets of mail in use by their usual names (the WHATWG set); the core
 * converts whatever ICU does, so a rare one (UTF-7, EBCDIC) is decoded only
 * there.
 */
function fromCharset(charset: string, bytes: Uint8Array): string | null {
  // A token as RFC 2047 writes one, never ICU's option syntax.
  if (!/^[A-Za-z0-9._:+-]{1,64}$/.test(charset)) return null;
  const key = charsetKey(charset);
  if (US_ASCII.has(key)) return bytes.every((b) => b < 0x80) ? latin1Text(bytes) : null;
  if (LATIN_1.has(key) || key === 'windows1252' || key === 'cp1252') return windows1252Text(bytes);
  try {
    return new TextDecoder(key === 'utf8' ? 'utf-8' : charset, { fatal: true, ignoreBOM: true }).decode(bytes);
  } catch {
    return null;
  }
}

/** The text of one encoded word (charset?E?text), or null when it cannot be decoded. */
function decodeEncodedWord(word: string): string | null {
  const m = /^([^?]*)\?([BbQq])\?(.*)$/s.exec(word);
  if (!m) return null;
  const charset = m[1]!.split('*')[0]!;
  const bytes = m[2]!.toLowerCase() === 'b' ? base64Bytes(m[3]!) : qBytes(m[3]!);
  if (!bytes) return null;
  return fromCharset(charset, bytes);
}

/** The name with its encoded words (=?charset?B|Q?text?=) decoded; blanks between two of them go. */
export function decodeEncodedWords(name: string): string {
  let out = '';
  let blanksFrom: number | null = null;
  let i = 0;
  while (i < name.length) {
    if (name.startsWith('=?', i)) {
      const q1 = name.indexOf('?', i + 2);
      const end = q1 < 0 || q1 + 3 > name.length ? -1 : name.indexOf('?=', q1 + 3);
      if (end >= 0) {
        const word = name.slice(i + 2, end);
        const decoded = /[ \t\r\n]/.test(word) ? null : decodeEncodedWord(word);
        if (decoded !== null) {
          if (blanksFrom !== null) out = out.slice(0, blanksFrom);
          out += decoded;
          blanksFrom = out.length;
          i = end + 2;
          continue;
        }
      }
    }
    const c = name[i]!;
    if (c !== ' ' && c !== '\t') blanksFrom = null;
    out += c;
    i++;
  }
  return out;
}

/**
 * The address a mailto link names ("mailto:ada@example.com"): its fields
 * after "?" dropped, %-escapes of UTF-8 decoded (left as written when they
 * are not). Any other text is the address itself.
 */
function addressFromLink(text: string): string {
  if (!/^mailto:/i.test(text)) return text;
  const to = text.slice(7).split('?')[0]!;
  const bytes: number[] = [];
  for (let i = 0; i < to.length; i++) {
    const hex = to[i] === '%' ? to.slice(i + 1, i + 3) : '';
    if (/^[0-9a-fA-F]{2}$/.test(hex)) {
      bytes.push(parseInt(hex, 16));
      i += 2;
    } else {
      bytes.push(...new TextEncoder().encode(to[i]!));
    }
  }
  try {
    return new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(Uint8Array.from(bytes));
  } catch {
    return to;
  }
}

export type ParsedRecipient = { address: EmailAddress; error: null } | { address: null; error: string };

const refused = (error: string): ParsedRecipient => ({ address: null, error });

/**
 * One recipient as typed: a bare address, "Name <addr>" or "\"Name\" <addr>"
 * (with \" and \\ inside the quotes, which are not part of the name). The
 * address is the last bracketed part, and nothing may follow it; a mailto
 * link there or as the whole text gives the address it names. A name may
 * hold no at sign (a pill would show an address it does not send to; a name
 * that is the address itself is dropped), an unquoted one no "<", ">" or '"'.
 * The address itself is not checked here (`looksLikeEmail`).
 */
export function parseRecipient(typed: string): ParsedRecipient {
  const text = trimWhite(typed);
  if (!text.includes('<')) return { address: { name: null, email: addressFromLink(text) }, error: null };
  let rawName = '';
  let rest: string;
  const quoted = text.startsWith('"');
  if (quoted) {
    let i = 1;
    for (; i < text.length && text[i] !== '"'; i++) {
      if (text[i] === '\\' && i + 1 < text.length) i++;
      rawName += text[i];
    }
    if (i === text.length) return refused('a quoted name without its closing quote');
    rest = trimWhite(text.slice(i + 1));
    if (!rest.startsWith('<')) return refused('a quoted name must be followed by <address>');
  } else {
    const lt = text.lastIndexOf('<');
    rawName = text.slice(0, lt);
    rest = text.slice(lt);
  }
  const gt = rest.indexOf('>');
  if (gt < 0) return refused('a < without its closing >');
  if (trimWhite(rest.slice(gt + 1))) return refused('text after the closing >');
  const email = addressFromLink(trimWhite(rest.slice(1, gt)));

  const trimmed = trimWhite(rawName);
  if (hasForbiddenControl(trimmed)) return refused('a name holds a control character');
  const decoded = decodeEncodedWords(trimmed);
  if (hasForbiddenControl(decoded)) return refused('a name holds a control character');
  const name = trimWhite(decoded);
  if (asciiLower(name) === asciiLower(email)) return { address: { name: null, email }, error: null };
  if (/[@\uff20\ufe6b]/.test(name)) return refused('a name holds address text');
  if (!quoted && /[<>"]/.test(trimmed)) return refused('a name holds address text; put it in double quotes');
  return { address: { name: name || null, email }, error: null };
}

function asciiLower(text: string): string {
  return text.replace(/[A-Z]/g, (c) => c.toLowerCase());
}

/** A pasted list split at the commas and semicolons that stand outside quotes and angle brackets; blank parts dropped. */
export function splitRecipients(text: string): string[] {
  const parts: string[] = [];
  let part = '';
  let quoted = false;
  let bracket = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i]!;
    if (quoted && c === '\\' && i + 1 < text.length) {
      part += c + text[++i];
      continue;
    }
    if (c === '"' && !bracket) quoted = !quoted;
    else if (!quoted && c === '<') bracket = true;
    else if (!quoted && c === '>') bracket = false;
    else if (!quoted && !bracket && (c === ',' || c === ';')) {
      parts.push(part);
      part = '';
      continue;
    }
    part += c;
  }
  parts.push(part);
  return parts.map(trimWhite).filter(Boolean);
}

/** Whether the text ends inside a quoted name or an address in brackets, where a comma is part of what is typed. */
export function insideQuotesOrBrackets(text: string): boolean {
  let quoted = false;
  let bracket = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i]!;
    if (quoted && c === '\\') i++;
    else if (c === '"' && !bracket) quoted = !quoted;
    else if (!quoted && c === '<') bracket = true;
    else if (!quoted && c === '>') bracket = false;
  }
  return quoted || bracket;
}

export function replySubject(subject: string): string {
  return /^re:/i.test(subject.trim()) ? subject : `Re: ${subject}`;
}

export function forwardSubject(subject: string): string {
  return /^fwd?:/i.test(subject.trim()) ? subject : `Fwd: ${subject}`;
}

/** Whether the part holds only `asciiAllowed` ASCII and, beyond ASCII, no blank, control, separator or lone surrogate. */
function mailboxCharactersOnly(part: string, asciiAllowed: RegExp): boolean {
  for (const ch of part) {
    const cp = ch.codePointAt(0)!;
    if (cp < 0x80) {
      if (!asciiAllowed.test(ch)) return false;
    } else if (cp <= 0x9f || cp === 0x2028 || cp === 0x2029 || (cp >= 0xd800 && cp <= 0xdfff) || trimWhite(ch) === '') {
      return false;
    }
  }
  return true;
}

const ATEXT = /^[A-Za-z0-9!#$%&'*+\-/=?^_`{|}~]$/;
const LABEL_ASCII = /^[A-Za-z0-9-]$/;
const utf8Length = (text: string) => new TextEncoder().encode(text).length;

/**
 * Whether a typed address can become a pill: the core's rule at save (one
 * table of cases, address_cases.json). At most 254 bytes; a dot-atom local
 * part of at most 64 (no quotes, no ".." or dot at either end); one at sign;
 * a domain of two labels or more, each of letters, digits, inner hyphens or
 * characters beyond ASCII, at most 63 bytes, the last not all digits. No
 * blank, control or separator anywhere.
 */
export function looksLikeEmail(address: string): boolean {
  if (!address || utf8Length(address) > 254) return false;
  const parts = address.split('@');
  if (parts.length !== 2) return false;
  const [local, domain] = parts as [string, string];
  if (!local || utf8Length(local) > 64) return false;
  if (!local.split('.').every((atom) => atom !== '' && mailboxCharactersOnly(atom, ATEXT))) return false;
  const labels = domain.split('.');
  const labelOk = (l: string) =>
    l !== '' && utf8Length(l) <= 63 && !l.startsWith('-') && !l.endsWith('-') && mailboxCharactersOnly(l, LABEL_ASCII);
  return labels.length >= 2 && labels.every(labelOk) && !/^[0-9]+$/.test(labels[labels.length - 1]!);
}
