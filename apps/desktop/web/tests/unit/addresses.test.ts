// @vitest-environment node
// Recipients as typed or pasted, from the table of cases the core's
// parse_recipient answers too: what a person pastes into the composer and
// what an agent passes follow one set of rules, and a pill never shows an
// address other than the one it sends to.
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import type { EmailAddress } from '../../src/backend/types';
import { commitCandidate, readLeftover, suggestionToTake } from '../../src/features/mail/Composer/recipients';
import {
  addressListLine,
  insideQuotesOrBrackets,
  looksLikeEmail,
  parseRecipient,
  splitRecipients,
} from '../../src/features/mail/lib/address';

interface Table {
  recipients: Array<{ name: string; text: string; address?: EmailAddress; error?: string }>;
  encodedWords: Array<{ name: string; text: string; address: EmailAddress }>;
  addresses: Array<{ name: string; address: string; plain: boolean }>;
  lists: Array<{ name: string; text: string; addresses?: EmailAddress[]; error?: string }>;
  lines: Array<{ name: string; addresses: EmailAddress[]; line: string }>;
}

const table = JSON.parse(
  readFileSync(new URL('../../../../../components/vantle-core/tests/data/address_cases.json', import.meta.url), 'utf8'),
) as Table;

describe('a recipient as typed, from the shared table', () => {
  it.each(table.recipients.map((c) => [c.name, c] as const))('%s', (_name, c) => {
    expect(parseRecipient(c.text)).toEqual(c.address ? { address: c.address, error: null } : { address: null, error: c.error });
  });

  // As Python's e-mail parser reads them (address_table.py wrote the rows).
  it.each(table.encodedWords.map((c) => [c.name, c] as const))('an encoded word: %s', (_name, c) => {
    expect(parseRecipient(c.text)).toEqual({ address: c.address, error: null });
  });
});

describe('an address that can become a pill, by the rule the core saves by', () => {
  it.each(table.addresses.map((c) => [c.name, c] as const))('%s', (_name, c) => {
    expect(looksLikeEmail(c.address)).toBe(c.plain);
  });
});

describe('a pasted list, committed at once', () => {
  it.each(table.lists.map((c) => [c.name, c] as const))('%s', (_name, c) => {
    // Enter commits the whole paste (a trailing separator is dropped first), and so does a Send with it still typed.
    expect(commitCandidate(c.text, undefined)).toEqual({ addresses: c.addresses ?? [], refusal: c.error ?? null });
    expect(readLeftover(c.text).addresses).toEqual(c.addresses ?? []);
    expect(readLeftover(c.text).refusal).toBe(c.error ?? null);
  });

  it('commits a highlighted suggestion for one typed part, never for a pasted list', () => {
    const jonas = { name: 'Jonas Berg', email: 'jonas@x.example' };
    expect(commitCandidate('jon', jonas).addresses).toEqual([jonas]);
    expect(commitCandidate('a@x.example, b@y.example', jonas).addresses).toEqual([
      { name: null, email: 'a@x.example' },
      { name: null, email: 'b@y.example' },
    ]);
  });

  it.each([
    // [typed, suggestions current, taken]
    ['ravi@northwind.example', false, false],
    ['ravi@northwind.example;', false, false],
    ['Ravi <ravi@northwind.example>', false, false],
    ['a@x.example, b@y.example', false, false],
    ['rav', false, true],
    ['ravi@north', false, true],
    ['ravi@northwind.example', true, true],
    ['rav', true, true],
  ])('a suggestion made for an earlier text does not replace the address typed: %s (current %s)', (typed, current, taken) => {
    const ravi = { name: 'Ravi Patel', email: 'ravi.patel@northwind.example' };
    expect(suggestionToTake(typed, ravi, current)).toEqual(taken ? ravi : undefined);
    expect(suggestionToTake(typed, undefined, current)).toBeUndefined();
  });

  it('lets a comma be typed inside a quoted name or brackets', () => {
    expect(['"Lindqvist', '"Lindqvist, Ada" <ada', 'Ada <a', '"a \\" b'].map(insideQuotesOrBrackets)).toEqual([true, true, true, true]);
    expect(['', 'Ada', '"Lindqvist, Ada" <ada@example.com>', '"a \\" b"'].map(insideQuotesOrBrackets)).toEqual([
      false,
      false,
      false,
      false,
    ]);
  });
});

describe('the header line of a message', () => {
  it.each(table.lines.map((c) => [c.name, c] as const))('%s, and reads back as the same recipients', (_name, c) => {
    expect(addressListLine(c.addresses)).toBe(c.line);
    expect(splitRecipients(c.line).map((part) => parseRecipient(part).address)).toEqual(c.addresses);
  });
});
