// The calendar's date arithmetic, in the local time zone with weeks starting
// on Sunday: the ranges each view reads, the month grid's weeks, and where a
// timed event sits on the week canvas.
import {
  addDays,
  addMonths,
  addWeeks,
  differenceInCalendarDays,
  endOfMonth,
  endOfWeek,
  format,
  isSameDay,
  startOfDay,
  startOfMonth,
  startOfWeek,
} from 'date-fns';
import type { CalendarEvent } from '../../backend/types';

export type CalendarMode = 'agenda' | 'month' | 'week';

export const AGENDA_HORIZON_DAYS = 90;
export const HOUR_H = 44;
export const CANVAS_H = HOUR_H * 24;
export const MIN_BLOCK_H = 18;
export const MAX_PILLS = 3;
export const WEEK_SCROLL_TOP = 7.5 * HOUR_H;

const WEEK = { weekStartsOn: 0 } as const;

export interface Range {
  startSec: number;
  endSec: number;
}

const range = (start: Date, end: Date): Range => ({
  startSec: Math.floor(start.getTime() / 1000),
  endSec: Math.ceil(end.getTime() / 1000),
});

/** What the calendar reads for the shown view. */
export function viewRange(mode: CalendarMode, anchorMs: number, nowMs: number, agendaDayMs: number | null): Range {
  const anchor = new Date(anchorMs);
  if (mode === 'month') {
    const first = startOfWeek(startOfMonth(anchor), WEEK);
    const last = endOfWeek(endOfMonth(anchor), WEEK);
    return range(first, addDays(last, 1));
  }
  if (mode === 'week') {
    const first = startOfWeek(anchor, WEEK);
    return range(first, addDays(first, 7));
  }
  if (agendaDayMs !== null) {
    const day = startOfDay(new Date(agendaDayMs));
    return range(day, addDays(day, 1));
  }
  const today = startOfDay(new Date(nowMs));
  return range(today, addDays(today, AGENDA_HORIZON_DAYS));
}

export const dayKey = (d: Date | number) => format(d, 'yyyy-MM-dd');

/** The month grid: whole weeks from the one holding the first to the one holding the last day. */
export function monthWeeks(anchorMs: number): Date[][] {
  const anchor = new Date(anchorMs);
  let day = startOfWeek(startOfMonth(anchor), WEEK);
  const last = endOfWeek(endOfMonth(anchor), WEEK);
  const weeks: Date[][] = [];
  while (day <= last) {
    const week: Date[] = [];
    for (let i = 0; i < 7; i++) {
      week.push(day);
      day = addDays(day, 1);
    }
    weeks.push(week);
  }
  return weeks;
}

export function weekDays(anchorMs: number): Date[] {
  const first = startOfWeek(new Date(anchorMs), WEEK);
  return Array.from({ length: 7 }, (_, i) => addDays(first, i));
}

export const startOfWeekMs = (ms: number) => startOfWeek(new Date(ms), WEEK).getTime();
export const startOfMonthMs = (ms: number) => startOfMonth(new Date(ms)).getTime();
export const shiftMonth = (ms: number, n: number) => addMonths(new Date(ms), n).getTime();
export const shiftWeek = (ms: number, n: number) => addWeeks(new Date(ms), n).getTime();
export const startOfDayMs = (ms: number) => startOfDay(new Date(ms)).getTime();
export const shiftDay = (ms: number, n: number) => addDays(new Date(ms), n).getTime();

/** Top and height of a timed event in its start day's column, cut at the canvas bottom. */
export function blockGeometry(event: Pick<CalendarEvent, 'startUtc' | 'endUtc'>): { top: number; height: number } {
  const start = new Date(event.startUtc * 1000);
  const top = ((start.getHours() * 60 + start.getMinutes()) / 60) * HOUR_H;
  const hours = (event.endUtc - event.startUtc) / 3600;
  const height = Math.min(CANVAS_H - top, Math.max(MIN_BLOCK_H, hours * HOUR_H - 2));
  return { top, height };
}

/** The current-time line, when now lies in the shown week. */
export function nowLineTop(nowMs: number, days: readonly Date[]): number | null {
  const now = new Date(nowMs);
  if (!days.some((d) => isSameDay(d, now))) return null;
  return (now.getHours() + now.getMinutes() / 60) * HOUR_H;
}

/**
 * All-day events that cover the day: the days from the one the event starts
 * on, as many as its length holds whole days. A day is counted nominally,
 * so one across a change of the clocks (23 or 25 hours, or a day of 24 hours
 * stored before the core counted days so) covers its own day, not the next
 * one's first hour too.
 */
export function allDayOn(events: readonly CalendarEvent[], day: Date): CalendarEvent[] {
  return events.filter((e) => {
    if (!e.isAllDay) return false;
    const days = Math.max(1, Math.round((e.endUtc - e.startUtc) / 86400));
    const offset = differenceInCalendarDays(day, new Date(e.startUtc * 1000));
    return offset >= 0 && offset < days;
  });
}

/** Events whose start falls on the local day. */
export function startingOn(events: readonly CalendarEvent[], day: Date): CalendarEvent[] {
  return events.filter((e) => isSameDay(new Date(e.startUtc * 1000), day));
}

export function eventTime(e: CalendarEvent): string {
  if (e.isAllDay) return 'all day';
  return `${format(e.startUtc * 1000, 'HH:mm')}–${format(e.endUtc * 1000, 'HH:mm')}`;
}

export const detailTime = (e: CalendarEvent) => `${format(e.startUtc * 1000, 'EEE, MMM d')} · ${eventTime(e)}`;

export function agendaDayLabel(day: Date, nowMs: number): string {
  const label = format(day, 'EEE MMM d');
  return isSameDay(day, new Date(nowMs)) ? `Today · ${label}` : label;
}

export const monthTitle = (ms: number) => format(ms, 'MMMM yyyy');

export function weekTitle(ms: number): string {
  const days = weekDays(ms);
  return `${format(days[0]!, 'MMM d')} – ${format(days[6]!, 'MMM d, yyyy')}`;
}

/** The account's colour slot: its position in the account list from 1, capped at 6; unknown accounts 1. */
export function accountSlot(accountIds: readonly string[], accountId: string): number {
  const i = accountIds.indexOf(accountId);
  return i < 0 ? 1 : Math.min(6, i + 1);
}
