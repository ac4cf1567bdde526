// Seven day columns over a 24-hour canvas, all-day events above it.
import { format, isSameDay } from 'date-fns';
import { useLayoutEffect, useRef, type ReactElement } from 'react';
import type { CalendarEvent } from '../../backend/types';
import { Popover } from '../../components/Popover';
import { allDayOn, blockGeometry, CANVAS_H, dayKey, eventTime, HOUR_H, nowLineTop, startingOn, WEEK_SCROLL_TOP, weekDays } from './dates';
import { EventDetail } from './EventDetail';

export function WeekGrid({
  weekAnchorMs,
  nowMs,
  events,
  accountIndex,
}: {
  weekAnchorMs: number;
  nowMs: number;
  events: readonly CalendarEvent[];
  accountIndex(accountId: string): number;
}) {
  const days = weekDays(weekAnchorMs);
  const canvas = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (canvas.current) canvas.current.scrollTop = WEEK_SCROLL_TOP;
  }, []);
  const line = nowLineTop(nowMs, days);
  const tone = (e: CalendarEvent) => ({ borderLeftColor: `var(--acct-${accountIndex(e.accountId)})` });
  const detail = (e: CalendarEvent, trigger: ReactElement) => (
    <Popover key={`${e.accountId}/${e.id}`} label={e.title} align="start" width={280} trigger={trigger}>
      <EventDetail event={e} />
    </Popover>
  );
  return (
    <div className="week-grid" aria-label="Week">
      <div className="week-head">
        <div className="week-gutter" />
        {days.map((d) => (
          <div key={dayKey(d)} className="week-day-head" data-today={isSameDay(d, new Date(nowMs))}>
            {format(d, 'EEE')} {format(d, 'd')}
          </div>
        ))}
      </div>
      <div className="week-allday">
        <div className="week-gutter">all-day</div>
        {days.map((d) => (
          <div key={dayKey(d)} className="week-allday-cell">
            {allDayOn(events, d).map((e) =>
              detail(
                e,
                <button type="button" className="event-pill" style={tone(e)} title={e.title}>
                  {e.title}
                </button>,
              ),
            )}
          </div>
        ))}
      </div>
      {/* A tab stop, so the hours scroll from the keyboard too. */}
      <div ref={canvas} className="week-scroll" tabIndex={0} role="region" aria-label="Hours">
        <div className="week-canvas" style={{ height: CANVAS_H }}>
          <div className="week-gutter">
            {Array.from({ length: 23 }, (_, i) => (
              <span key={i} className="hour-label" style={{ top: (i + 1) * HOUR_H }}>
                {String(i + 1).padStart(2, '0')}:00
              </span>
            ))}
          </div>
          {days.map((d) => (
            <div key={dayKey(d)} className="week-column">
              {startingOn(events, d)
                .filter((e) => !e.isAllDay)
                .map((e) => {
                  const { top, height } = blockGeometry(e);
                  return detail(
                    e,
                    <button type="button" className="event-block" style={{ top, height, ...tone(e) }} data-event-id={e.id}>
                      <span className="event-block-title">{e.title}</span>
                      <span className="event-block-time">{eventTime(e)}</span>
                    </button>,
                  );
                })}
            </div>
          ))}
          {line !== null ? <div className="now-line" style={{ top: line }} /> : null}
        </div>
      </div>
    </div>
  );
}
