// The month as whole weeks; one tab stop, the focused day its active descendant.
import { format, isSameDay, isSameMonth } from 'date-fns';
import type { KeyboardEvent } from 'react';
import type { CalendarEvent } from '../../backend/types';
import { Popover } from '../../components/Popover';
import { dayKey, MAX_PILLS, monthWeeks, shiftDay, startingOn } from './dates';
import { EventDetail } from './EventDetail';

export function MonthGrid({
  monthAnchorMs,
  nowMs,
  events,
  accountIndex,
  focusedDayMs,
  onFocusDay,
  onOpenDay,
}: {
  monthAnchorMs: number;
  nowMs: number;
  events: readonly CalendarEvent[];
  accountIndex(accountId: string): number;
  focusedDayMs: number;
  onFocusDay(dayMs: number): void;
  onOpenDay(dayMs: number): void;
}) {
  const weeks = monthWeeks(monthAnchorMs);
  const anchor = new Date(monthAnchorMs);
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const step = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -7, ArrowDown: 7 }[e.key];
    if (step !== undefined) {
      e.preventDefault();
      onFocusDay(shiftDay(focusedDayMs, step));
    } else if (e.key === 'Enter') {
      e.preventDefault();
      onOpenDay(focusedDayMs);
    }
  };
  return (
    <div
      className="month-grid"
      role="grid"
      aria-label="Month"
      tabIndex={0}
      aria-activedescendant={`cal-day-${dayKey(focusedDayMs)}`}
      onKeyDown={onKeyDown}
    >
      <div className="month-head" role="row">
        {weeks[0]!.map((d) => (
          <div key={d.getDay()} role="columnheader" className="month-weekday">
            {format(d, 'EEE')}
          </div>
        ))}
      </div>
      {weeks.map((week) => (
        <div key={dayKey(week[0]!)} className="month-week" role="row">
          {week.map((day) => {
            const dayEvents = startingOn(events, day).sort((a, b) => a.startUtc - b.startUtc);
            const today = isSameDay(day, new Date(nowMs));
            return (
              <div
                key={dayKey(day)}
                id={`cal-day-${dayKey(day)}`}
                role="gridcell"
                className="month-cell"
                data-outside={!isSameMonth(day, anchor)}
                data-focused={isSameDay(day, new Date(focusedDayMs))}
                aria-selected={isSameDay(day, new Date(focusedDayMs))}
                onClick={() => onFocusDay(day.getTime())}
              >
                <span className="month-day" data-today={today} aria-current={today ? 'date' : undefined}>
                  {format(day, 'd')}
                </span>
                {dayEvents.slice(0, MAX_PILLS).map((ev) => (
                  <Popover
                    key={`${ev.accountId}/${ev.id}`}
                    label={ev.title}
                    align="start"
                    width={280}
                    trigger={
                      <button
                        type="button"
                        className="event-pill"
                        title={ev.title}
                        style={{ borderLeftColor: `var(--acct-${accountIndex(ev.accountId)})` }}
                        onClick={(e) => e.stopPropagation()}
                      >
                        {ev.title}
                      </button>
                    }
                  >
                    <EventDetail event={ev} />
                  </Popover>
                ))}
                {dayEvents.length > MAX_PILLS ? (
                  <button
                    type="button"
                    className="link-button more-events"
                    onClick={(e) => {
                      e.stopPropagation();
                      onOpenDay(day.getTime());
                    }}
                  >
                    +{dayEvents.length - MAX_PILLS} more
                  </button>
                ) : null}
              </div>
            );
          })}
        </div>
      ))}
    </div>
  );
}
