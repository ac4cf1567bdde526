// @vitest-environment node
// How the mail views write dates, names, subjects and sizes, and what they
// build from the loaded threads. The time zone is pinned (Europe/Berlin).
import { describe, expect, it } from 'vitest';
import type { EmailAddress } from '../../src/backend/types';
import {
  accountAddress,
  addressListLine,
  forwardSubject,
  looksLikeEmail,
  parseMailboxAddress,
  participantLabel,
  replySubject,
  shortName,
} from '../../src/features/mail/lib/address';
import { commitCandidate, readLeftover, suggestionsFor } from '../../src/features/mail/Composer/recipients';
import { forwardDraft, replyAllDraft } from '../../src/features/mail/ReadingPane/replies';
import { initialExpanded } from '../../src/features/mail/ReadingPane/ThreadView';
import { buildThreadListRows } from '../../src/features/mail/ThreadList/rows';
import { filterMoveTargets } from '../../src/features/mail/ThreadList/MoveMenu';
import { dayGroupLabel, formatFullTime, formatRowTime } from '../../src/lib/dates';
import { formatCount, formatSize } from '../../src/lib/format';
import { actionPermissions, ALL_RIGHTS, mailboxRights } from '../../src/queries/rights';
import { detail, mailbox, message, summary } from './mailData';

const at = (y: number, m: number, d: number, h = 12, min = 0) => Math.floor(new Date(y, m - 1, d, h, min).getTime() / 1000);
const NOW = new Date(2026, 5, 12, 15, 30); // Friday, June 12, 2026

describe('dates', () => {
  it.each([
    ['earlier today', at(2026, 6, 12, 9, 14), 'Today', '9:14 AM'],
    ['later today than now', at(2026, 6, 12, 23, 50), 'Today', '11:50 PM'],
    ['tomorrow (clock skew)', at(2026, 6, 13, 8), 'June 13', 'Jun 13'],
    ['yesterday', at(2026, 6, 11, 18), 'Yesterday', 'Thu'],
    ['two days ago', at(2026, 6, 10), 'This week', 'Wed'],
    ['six days ago', at(2026, 6, 6), 'This week', 'Sat'],
    ['a week ago', at(2026, 6, 5), 'June 5', 'Jun 5'],
    ['New Year', at(2026, 1, 1, 0, 5), 'January 1', 'Jan 1'],
    ['last year', at(2025, 12, 24, 10), 'December 24, 2025', '12/24/25'],
  ])('%s: header %s, row time %s', (_name, when, header, time) => {
    expect(dayGroupLabel(when, NOW)).toBe(header);
    expect(formatRowTime(when, NOW)).toBe(time);
  });

  it('writes the full time of a message', () => {
    expect(formatFullTime(at(2026, 6, 10, 9, 14))).toBe('Wed, Jun 10, 2026, 9:14 AM');
  });
});

describe('day groups of the thread list', () => {
  const thread = (id: string, newestAt: number) => summary(id, 1, 0, { newestAt });

  it('emits a header whenever the label changes, and the cursor map points at the thread items', () => {
    const rows = buildThreadListRows(
      [
        thread('a', at(2026, 6, 12, 14)),
        thread('b', at(2026, 6, 12, 8)),
        thread('c', at(2026, 6, 11, 20)),
        thread('d', at(2026, 6, 10)),
        thread('e', at(2026, 6, 7)),
        thread('f', at(2026, 5, 30)),
      ],
      NOW,
    );
    expect(rows.items.map((i) => (i.kind === 'header' ? `[${i.label}]` : i.id))).toEqual([
      '[Today]',
      'a',
      'b',
      '[Yesterday]',
      'c',
      '[This week]',
      'd',
      'e',
      '[May 30]',
      'f',
    ]);
    expect(rows.threadRowIndex).toEqual([1, 2, 4, 6, 7, 9]);
    expect(rows.items[0]).toEqual({ kind: 'header', id: 'h:Today', label: 'Today' });
  });

  it('gives an empty list no rows', () => {
    expect(buildThreadListRows([], NOW)).toEqual({ items: [], threadRowIndex: [] });
  });
});

describe('addresses', () => {
  const a = (name: string | null, email: string): EmailAddress => ({ name, email });

  it.each([
    ['none', [], '—'],
    ['one with a name', [a('Jonas Berg', 'jonas@x.example')], 'Jonas Berg'],
    ['one without a name', [a(null, 'jonas@x.example')], 'jonas@x.example'],
    ['two', [a('Jonas Berg', 'j@x.example'), a(null, 'priya@x.example')], 'Jonas, priya'],
    ['five', [a('Jonas Berg', 'j@x'), a('Priya R', 'p@x'), a(null, 'c@x'), a(null, 'd@x'), a(null, 'e@x')], 'Jonas, Priya +3'],
    ['a name of blanks', [a('  ', 'zoe@x.example'), a(null, 'noat')], 'zoe, noat'],
  ])('participant label of %s', (_name, list, label) => {
    expect(participantLabel(list as EmailAddress[])).toBe(label);
  });

  it.each([
    ['Ada Lindqvist <ada@lindqvist.example>', { name: 'Ada Lindqvist', email: 'ada@lindqvist.example' }],
    ['<ada@lindqvist.example>', { name: null, email: 'ada@lindqvist.example' }],
    ['  ada@lindqvist.example ', { name: null, email: 'ada@lindqvist.example' }],
    ['Support <not an address>', { name: null, email: 'Support <not an address>' }],
    ['"Berg, Jonas" <jonas@x.example>  ', { name: '"Berg, Jonas"', email: 'jonas@x.example' }],
  ])('parses the account name %j', (text, parsed) => {
    expect(parseMailboxAddress(text)).toEqual(parsed);
  });

  it('writes address lines and short names', () => {
    expect(addressListLine([a('Jonas Berg', 'j@x.example'), a(null, 'p@x.example'), a('P@X.example', 'p@x.example')])).toBe(
      'Jonas Berg <j@x.example>, p@x.example, p@x.example',
    );
    expect(shortName(a(null, 'zoe@x'))).toBe('zoe');
    expect(shortName(a(null, '@x'))).toBe('@x');
    expect(accountAddress({ id: 'a', name: 'Ada <ada@x.example>', isPersonal: true, isReadOnly: false })).toEqual({
      name: 'Ada',
      email: 'ada@x.example',
    });
  });

  it.each([
    ['Budget', 'Re: Budget', 'Fwd: Budget'],
    ['RE: Budget', 'RE: Budget', 'Fwd: RE: Budget'],
    ['  re:Budget', '  re:Budget', 'Fwd:   re:Budget'],
    ['Fw: Budget', 'Re: Fw: Budget', 'Fw: Budget'],
    ['FWD: Budget', 'Re: FWD: Budget', 'FWD: Budget'],
    ['', 'Re: ', 'Fwd: '],
  ])('reply and forward subjects of %j', (subject, reply, forward) => {
    expect(replySubject(subject)).toBe(reply);
    expect(forwardSubject(subject)).toBe(forward);
  });

  // The rule itself is the shared table's (addresses.test.ts); the recipient
  // field has trimmed what was typed before it asks.
  it.each([
    ['ada@lindqvist.example', true],
    [' ada@x.io ', false],
    ['ada@localhost', false],
    ['ada@.example', false],
    ['ada@example.', false],
    ['a da@x.example', false],
    ['ada@@x.example', false],
    ['@x.example', false],
    ['ada', false],
  ])('%j looks like an address: %s', (text, ok) => {
    expect(looksLikeEmail(text)).toBe(ok);
  });
});

describe('typed recipients', () => {
  const jonas = { name: 'Jonas Berg', email: 'jonas@x.example' };
  it.each([
    ['blank', '  ', undefined, null],
    ['an address with a trailing comma', 'ravi@northwind.example,', undefined, { name: null, email: 'ravi@northwind.example' }],
    ['an address with a trailing semicolon', ' ravi@northwind.example; ', undefined, { name: null, email: 'ravi@northwind.example' }],
    ['no dot after the at sign', 'ravi@northwind', undefined, null],
    ['no dot, but a suggestion is highlighted', 'ravi@northwind', jonas, jonas],
    ['a name', 'jonas', jonas, jonas],
    ['a name with its address', 'Ana Ruiz <ana@example.org>,', undefined, { name: 'Ana Ruiz', email: 'ana@example.org' }],
    ['a name with no address', 'Ana Ruiz <ana>', undefined, null],
  ])('%s', (_name, text, highlighted, committed) => {
    expect(commitCandidate(text, highlighted)).toEqual({ addresses: committed ? [committed] : [], refusal: null });
  });

  it.each([
    ['nothing', ' ', { addresses: [], invalid: null, refusal: null }],
    [
      'one address',
      'ravi@northwind.example',
      { addresses: [{ name: null, email: 'ravi@northwind.example' }], invalid: null, refusal: null },
    ],
    [
      'a list with a name, split at commas and semicolons',
      'Ana Ruiz <ana@example.org>, carl@example.org; ',
      {
        addresses: [
          { name: 'Ana Ruiz', email: 'ana@example.org' },
          { name: null, email: 'carl@example.org' },
        ],
        invalid: null,
        refusal: null,
      },
    ],
    ['the first part that is no address', 'carl@example.org, bob@, ann', { addresses: [], invalid: 'bob@', refusal: null }],
    [
      'a part whose name holds address text',
      'carl@example.org, ann@example.org <evil@attacker.example>',
      { addresses: [], invalid: 'ann@example.org <evil@attacker.example>', refusal: 'a name holds address text' },
    ],
  ])('what is left typed at Send: %s', (_name, text, expected) => {
    expect(readLeftover(text)).toEqual(expected);
  });

  it('offers at most six suggestions, none already in the field (in any case)', () => {
    const hits = Array.from({ length: 8 }, (_, i) => ({ displayName: i === 2 ? '' : `P${i}`, email: `p${i}@x.example` }));
    const offered = suggestionsFor(hits, [{ name: null, email: 'P1@X.example' }]);
    expect(offered.map((s) => s.email)).toEqual([
      'p0@x.example',
      'p2@x.example',
      'p3@x.example',
      'p4@x.example',
      'p5@x.example',
      'p6@x.example',
    ]);
    expect(offered[1]).toEqual({ name: null, email: 'p2@x.example' });
  });

  it('offers an address once when several hits carry it', () => {
    const hits = [
      { displayName: 'Ravi Patel', email: 'ravi.patel@northwind.example' },
      { displayName: 'Ravi', email: 'Ravi.Patel@northwind.example' },
      { displayName: 'Rae', email: 'rae@northwind.example' },
    ];
    expect(suggestionsFor(hits, []).map((s) => s.email)).toEqual(['ravi.patel@northwind.example', 'rae@northwind.example']);
  });
});

describe('reply all and forward', () => {
  const own = { id: 'a', name: 'Ada <ada@x.example>', isPersonal: true, isReadOnly: false };
  const latest = {
    ...message('m2', 't', 200, true),
    from: [{ name: 'A', email: 'a@x.example' }],
    to: [
      { name: 'Ada', email: 'ada@x.example' },
      { name: 'B', email: 'b@x.example' },
      { name: 'A again', email: 'a@x.example' },
    ],
    cc: [
      { name: null, email: 'ada@x.example' },
      { name: 'C', email: 'c@x.example' },
    ],
  };
  const thread = { ...detail('t', [message('m1', 't', 100, true), latest]), subject: 'RE: Budget' };

  it('replies to the sender and the other recipients, without the user, and copies the rest', () => {
    expect(replyAllDraft(thread, [own])).toEqual({
      accountId: 'a',
      to: [
        { name: 'A', email: 'a@x.example' },
        { name: 'B', email: 'b@x.example' },
      ],
      cc: [{ name: 'C', email: 'c@x.example' }],
      subject: 'RE: Budget',
      inReplyTo: 'm2',
    });
  });

  it('forwards the latest body when it is cached, else an empty one', () => {
    const body = { emailId: 'm2', text: 'Hello', htmlSanitized: null, attachments: [], hasBlockedRemoteContent: false };
    expect(forwardDraft(thread, body)).toEqual({
      accountId: 'a',
      to: [],
      subject: 'Fwd: RE: Budget',
      textBody: '\n\n---------- Forwarded message ----------\nHello',
    });
    expect(forwardDraft(thread, undefined).textBody).toBe('');
  });

  it('opens with every unseen message and the latest expanded', () => {
    const t = detail('t', [message('m1', 't', 1, false), message('m2', 't', 2, true), message('m3', 't', 3, true)]);
    expect([...initialExpanded(t)].sort()).toEqual(['m1', 'm3']);
  });
});

describe('rights and move targets', () => {
  const shared = { ...mailbox('esc', null, 3, 0), myRights: { ...ALL_RIGHTS, mayRemoveItems: false, maySetSeen: false } };
  it('derive the permissions, all allowed where the mailbox is not known', () => {
    expect(actionPermissions(mailboxRights([shared], 'esc'))).toEqual({
      archive: false,
      move: false,
      trash: false,
      spam: false,
      markRead: false,
      flag: true,
    });
    expect(mailboxRights([shared], 'other')).toBe(ALL_RIGHTS);
    expect(mailboxRights(undefined, 'esc')).toBe(ALL_RIGHTS);
    expect(mailboxRights([shared], null)).toBe(ALL_RIGHTS);
  });
  it('leave out the current mailbox, drafts and sent', () => {
    const list = [
      mailbox('in', 'inbox', 1, 0),
      mailbox('dr', 'drafts', 1, 0),
      mailbox('se', 'sent', 1, 0),
      mailbox('ar', 'archive', 1, 0),
      mailbox('x', null, 1, 0),
    ];
    expect(filterMoveTargets(list, 'in').map((m) => m.id)).toEqual(['ar', 'x']);
  });
});

describe('sizes', () => {
  it.each([
    [0, '0 B'],
    [842, '842 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [12_700, '12.4 KB'],
    [3_250_586, '3.1 MB'],
    [125_829_120, '120 MB'],
    [5 * 1024 ** 4, '5120 GB'],
    [-1, '—'],
    [Number.NaN, '—'],
    [Number.POSITIVE_INFINITY, '—'],
  ])('%d bytes read %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe('formatCount', () => {
  it.each([
    [0, '0'],
    [7, '7'],
    [999, '999'],
    [1000, '1,000'],
    [12_345, '12,345'],
    [100_000, '100,000'],
    [1_234_567, '1,234,567'],
    [-4_200, '-4,200'],
    [2.6, '3'],
  ])('%d reads %s', (count, text) => {
    expect(formatCount(count)).toBe(text);
  });
});
