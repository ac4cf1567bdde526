// @vitest-environment node
// The search box's chips, the calendar's ranges and geometry, and the
// grouping of the agenda and the address book. Time zone: Europe/Berlin.
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import type { CalendarEvent, Contact } from '../../src/backend/types';
import { agendaRows } from '../../src/features/calendar/AgendaList';
import {
  accountSlot,
  allDayOn,
  blockGeometry,
  monthWeeks,
  nowLineTop,
  viewRange,
  weekDays,
  weekTitle,
} from '../../src/features/calendar/dates';
import { contactRows, groupLetter } from '../../src/features/contacts/ContactsView';
import { composeQuery, parseQuery } from '../../src/features/search/parseQuery';
import { parseSearchQuery, type ParsedQuery as CoreQuery } from '../../src/fixture/searchQuery';

interface SearchCase {
  name: string;
  typed: string;
  parse: {
    terms?: Array<['word' | 'phrase', string]>;
    from?: string[];
    to?: string[];
    in?: string;
    unread?: boolean;
    flagged?: boolean;
    hasAttachment?: boolean;
  };
  box?: { chips: string[]; text: string; sent: string };
}

// The core's query reader runs the same table (search_parser_test.cpp).
const searchTable = JSON.parse(
  readFileSync(new URL('../../../../../components/vantle-core/tests/data/search_cases.json', import.meta.url), 'utf8'),
) as { cases: SearchCase[] };

const coreReading = (p: SearchCase['parse']): CoreQuery => ({
  terms: (p.terms ?? []).map(([kind, text]) => ({ kind, text })),
  from: p.from ?? [],
  to: p.to ?? [],
  in: p.in ?? null,
  unread: p.unread ?? false,
  flagged: p.flagged ?? false,
  hasAttachment: p.hasAttachment ?? false,
});
const filtersInOrder = (q: CoreQuery): CoreQuery => ({ ...q, from: [...q.from].sort(), to: [...q.to].sort() });

describe('search queries, from the shared table', () => {
  it.each(searchTable.cases.map((c) => [c.name, c] as const))('%s: the fixture reads it as the core does', (_n, c) => {
    expect(parseSearchQuery(c.typed)).toEqual(coreReading(c.parse));
  });

  const boxCases = searchTable.cases.filter((c) => c.box);
  it.each(boxCases.map((c) => [c.name, c] as const))('%s: the box’s chips, text and query sent', (_n, c) => {
    const box = c.box!;
    const parsed = parseQuery(c.typed);
    expect(parsed.chips.map((chip) => `${chip.key}:${chip.value}`)).toEqual(box.chips);
    expect(parsed.text).toBe(box.text);
    const sent = composeQuery(parsed.chips, parsed.text);
    expect(sent).toBe(box.sent);
    // What is sent means what was typed.
    expect(filtersInOrder(parseSearchQuery(sent))).toEqual(filtersInOrder(coreReading(c.parse)));
    // Composing what was parsed and parsing it again changes nothing.
    const again = parseQuery(sent);
    expect({ chips: again.chips, text: again.text }).toEqual({ chips: parsed.chips, text: parsed.text });
  });

  it('holds enough cases, the box’s among them', () => {
    expect(searchTable.cases.length).toBeGreaterThanOrEqual(30);
    expect(boxCases.length).toBeGreaterThanOrEqual(15);
  });
});

describe('search chips', () => {
  it('keeps the token as typed in the chip, lower-casing only the key (and flag values)', () => {
    expect(parseQuery('FROM:Ana IS:Flagged ').chips).toEqual([
      { raw: 'FROM:Ana', key: 'from', value: 'Ana' },
      { raw: 'IS:Flagged', key: 'is', value: 'flagged' },
    ]);
  });

  it('removing the last chip leaves the others and a trailing blank', () => {
    const { chips } = parseQuery('from:a to:b ');
    expect(composeQuery(chips.slice(0, -1), '')).toBe('from:a ');
  });
});

const ms = (y: number, m: number, d: number, h = 0, min = 0) => new Date(y, m - 1, d, h, min).getTime();
const sec = (y: number, m: number, d: number, h = 0, min = 0) => ms(y, m, d, h, min) / 1000;
const event = (id: string, start: number, end: number, extra: Partial<CalendarEvent> = {}): CalendarEvent => ({
  id,
  accountId: 'a',
  calendarId: 'c',
  title: id,
  startUtc: start,
  endUtc: end,
  isAllDay: false,
  location: null,
  ...extra,
});

describe('calendar ranges', () => {
  const now = ms(2026, 6, 12, 15, 30); // a Friday
  it.each([
    ['month: from the week of the first to a day past the end of the week of the last', 'month', null, [sec(2026, 5, 31), sec(2026, 7, 6)]],
    ['week: Sunday to Sunday', 'week', null, [sec(2026, 6, 7), sec(2026, 6, 14)]],
    ['agenda: 90 days from today', 'agenda', null, [sec(2026, 6, 12), sec(2026, 9, 10)]],
    ['agenda of one day', 'agenda', ms(2026, 6, 20, 13), [sec(2026, 6, 20), sec(2026, 6, 21)]],
  ] as const)('%s', (_name, mode, day, [start, end]) => {
    expect(viewRange(mode, now, now, day)).toEqual({ startSec: start, endSec: end });
  });

  it('across the autumn clock change the agenda still ends at a local midnight', () => {
    const range = viewRange('agenda', ms(2026, 10, 1), ms(2026, 10, 1), null);
    expect(new Date(range.endSec * 1000).getHours()).toBe(0);
  });

  it('lays out a month as whole weeks starting on Sunday', () => {
    const weeks = monthWeeks(ms(2026, 2, 14));
    expect(weeks).toHaveLength(4); // February 2026 starts on a Sunday and ends on a Saturday
    expect(weeks[0]![0]!.getDate()).toBe(1);
    expect(monthWeeks(ms(2026, 6, 1)).map((w) => w[0]!.getDate())).toEqual([31, 7, 14, 21, 28]);
    expect(weekTitle(ms(2026, 12, 30))).toBe('Dec 27 – Jan 2, 2027');
  });
});

describe('week geometry', () => {
  it.each([
    ['09:30 for an hour', sec(2026, 6, 10, 9, 30), sec(2026, 6, 10, 10, 30), 418, 42],
    ['a five-minute event', sec(2026, 6, 10, 12), sec(2026, 6, 10, 12, 5), 528, 18],
    ['23:00 to 01:00, cut at the bottom', sec(2026, 6, 10, 23), sec(2026, 6, 11, 1), 1012, 44],
    ['midnight, all morning', sec(2026, 6, 10), sec(2026, 6, 10, 6), 0, 262],
  ])('%s', (_name, start, end, top, height) => {
    expect(blockGeometry({ startUtc: start, endUtc: end })).toEqual({ top, height });
  });

  it('draws the current-time line only in the week that holds now', () => {
    const days = weekDays(ms(2026, 6, 10));
    expect(nowLineTop(ms(2026, 6, 12, 7, 30), days)).toBe(330);
    expect(nowLineTop(ms(2026, 6, 14, 7, 30), days)).toBeNull();
  });

  it('puts an all-day event on every day it overlaps', () => {
    const offsite = event('offsite', sec(2026, 6, 9), sec(2026, 6, 12), { isAllDay: true });
    const days = weekDays(ms(2026, 6, 10)).map((d) => allDayOn([offsite], d).length);
    expect(days).toEqual([0, 0, 1, 1, 1, 0, 0]);
  });

  // Berlin's clocks go forward on Sunday 29 March 2026 and back on Sunday 25
  // October; a week starts on Sunday.
  const allDay = (id: string, start: number, end: number) => event(id, start, end, { isAllDay: true });
  const hour = 3600;
  it.each([
    ['the spring day, to the next midnight (23 hours)', [allDay('d', sec(2026, 3, 29), sec(2026, 3, 30))], 3, 29, [1, 0, 0, 0, 0, 0, 0]],
    [
      'the spring day stored as 24 hours, ending at 01:00',
      [allDay('d', sec(2026, 3, 29), sec(2026, 3, 29) + 24 * hour)],
      3,
      29,
      [1, 0, 0, 0, 0, 0, 0],
    ],
    [
      'a daily series across the spring day, as stored with days of 24 hours',
      [28, 29, 30].map((d) => allDay(`d${d}`, sec(2026, 3, d), sec(2026, 3, d) + 24 * hour)),
      3,
      29,
      [1, 1, 0, 0, 0, 0, 0],
    ],
    ['two days from the spring day (47 hours)', [allDay('d', sec(2026, 3, 29), sec(2026, 3, 31))], 3, 29, [1, 1, 0, 0, 0, 0, 0]],
    ['the autumn day, to the next midnight (25 hours)', [allDay('d', sec(2026, 10, 25), sec(2026, 10, 26))], 10, 25, [1, 0, 0, 0, 0, 0, 0]],
    [
      'the autumn day stored as 24 hours, ending at 23:00',
      [allDay('d', sec(2026, 10, 25), sec(2026, 10, 25) + 24 * hour)],
      10,
      25,
      [1, 0, 0, 0, 0, 0, 0],
    ],
  ] as const)('an all-day event on a day the clocks change: %s', (_name, events, month, day, perDay) => {
    expect(weekDays(ms(2026, month, day)).map((d) => allDayOn(events, d).length)).toEqual(perDay);
  });

  it('gives the sixth and later accounts colour slot 6, unknown accounts slot 1', () => {
    const ids = ['a1', 'a2', 'a3', 'a4', 'a5', 'a6', 'a7'];
    expect(ids.map((id) => accountSlot(ids, id))).toEqual([1, 2, 3, 4, 5, 6, 6]);
    expect(accountSlot(ids, 'zz')).toBe(1);
  });
});

describe('agenda and address book rows', () => {
  it('group events by the day they start, sorted, keeping equal starts in order', () => {
    const rows = agendaRows(
      [
        event('late', sec(2026, 6, 13, 18), sec(2026, 6, 13, 19)),
        event('b', sec(2026, 6, 12, 9), sec(2026, 6, 12, 10)),
        event('a', sec(2026, 6, 12, 9), sec(2026, 6, 12, 9, 30)),
      ],
      ms(2026, 6, 12, 8),
    );
    expect(rows.map((r) => (r.kind === 'day' ? r.label : r.event.id))).toEqual(['Today · Fri Jun 12', 'b', 'a', 'Sat Jun 13', 'late']);
  });

  const contact = (id: string, displayName: string, emails: string[], org: string | null = null): Contact => ({
    id,
    accountId: 'a',
    displayName,
    emails,
    org,
  });
  it('sort by name under letters, digits and other scripts under "#", and filter name, organisation and address', () => {
    const list = [
      contact('1', 'Zoë Laurent', ['zoe@atelier.example']),
      contact('2', '3M Support', ['help@3m.example']),
      contact('3', 'Ada', ['ada@x.example'], 'Lumen Health'),
      contact('4', 'Élise', []),
    ];
    expect(contactRows(list, '').map((r) => (r.kind === 'letter' ? `[${r.letter}]` : r.contact.id))).toEqual([
      '[#]',
      '2',
      '[A]',
      '3',
      '[#]',
      '4',
      '[Z]',
      '1',
    ]);
    expect(contactRows(list, ' LUMEN ').flatMap((r) => (r.kind === 'contact' ? [r.contact.id] : []))).toEqual(['3']);
    expect(contactRows(list, 'atelier').flatMap((r) => (r.kind === 'contact' ? [r.contact.id] : []))).toEqual(['1']);
    expect(groupLetter('')).toBe('#');
  });
});
