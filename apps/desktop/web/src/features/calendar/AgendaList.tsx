// Upcoming events grouped by the day they start, keyboard first.
import { useEffect, useId, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import type { CalendarEvent } from '../../backend/types';
import { Popover } from '../../components/Popover';
import { MixedVirtualList, type VirtualListHandle } from '../../components/VirtualList';
import { EmptyState } from '../../components/small';
import { sequencePending } from '../../keyboard/useKeys';
import { nextItemIndex } from '../../lib/cursor';
import { agendaDayLabel, dayKey, eventTime } from './dates';
import { EventDetail } from './EventDetail';

type Row = { kind: 'day'; key: string; label: string } | { kind: 'event'; key: string; event: CalendarEvent };

export function agendaRows(events: readonly CalendarEvent[], nowMs: number): Row[] {
  const sorted = [...events].sort((a, b) => a.startUtc - b.startUtc);
  const rows: Row[] = [];
  let day: string | null = null;
  for (const e of sorted) {
    const start = new Date(e.startUtc * 1000);
    const key = dayKey(start);
    if (key !== day) {
      rows.push({ kind: 'day', key: `d:${key}`, label: agendaDayLabel(start, nowMs) });
      day = key;
    }
    rows.push({ kind: 'event', key: `${e.accountId}/${e.id}`, event: e });
  }
  return rows;
}

export const AGENDA_DAY_HEIGHT = 36;
export const AGENDA_EVENT_HEIGHT = 32;

export function AgendaList({ events, nowMs, emptyHint }: { events: readonly CalendarEvent[]; nowMs: number; emptyHint: string }) {
  const rows = useMemo(() => agendaRows(events, nowMs), [events, nowMs]);
  const first = rows.findIndex((r) => r.kind === 'event');
  const [cursor, setCursor] = useState(first);
  const [openKey, setOpenKey] = useState<string | null>(null);
  const list = useRef<VirtualListHandle>(null);
  const optionPrefix = useId();
  useEffect(() => {
    setCursor(rows.findIndex((r) => r.kind === 'event'));
    setOpenKey(null);
  }, [rows]);

  if (!rows.length) return <EmptyState title="No upcoming events" hint={emptyHint} />;

  const move = (step: 1 | -1) => {
    const i = nextItemIndex(rows, cursor, step, (r) => r.kind === 'event');
    if (i === null) return;
    setCursor(i);
    list.current?.scrollToIndex(i);
  };
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.ctrlKey || e.metaKey || e.altKey || sequencePending()) return;
    if (e.key === 'j' || e.key === 'ArrowDown') move(1);
    else if (e.key === 'k' || e.key === 'ArrowUp') move(-1);
    else if (e.key === 'Enter' || e.key === 'o') {
      const row = rows[cursor];
      if (row?.kind === 'event') setOpenKey(openKey === row.key ? null : row.key);
    } else return;
    e.preventDefault();
  };

  const renderRow = (row: Row, i: number) =>
    row.kind === 'day' ? (
      <div className="agenda-day" role="presentation">
        {row.label}
      </div>
    ) : (
      <Popover
        label={row.event.title}
        anchorOnly
        open={openKey === row.key}
        onOpenChange={(open) => setOpenKey(open ? row.key : null)}
        align="start"
        width={280}
        trigger={
          <div
            id={`${optionPrefix}-${i}`}
            role="option"
            aria-selected={i === cursor}
            className="agenda-event"
            data-cursor={i === cursor}
            onClick={() => {
              setCursor(i);
              setOpenKey(openKey === row.key ? null : row.key);
            }}
          >
            <span className="agenda-time">{eventTime(row.event)}</span>
            <span className="agenda-title">{row.event.title}</span>
            {row.event.location ? <span className="agenda-location">{row.event.location}</span> : null}
          </div>
        }
      >
        <EventDetail event={row.event} />
      </Popover>
    );

  return (
    <div className="agenda">
      <MixedVirtualList
        items={rows}
        itemHeight={(row) => (row.kind === 'day' ? AGENDA_DAY_HEIGHT : AGENDA_EVENT_HEIGHT)}
        renderRow={renderRow}
        getKey={(row) => row.key}
        onKeyDown={onKeyDown}
        listRef={list}
        aria-label="Agenda"
        focusHome
        activeId={rows[cursor]?.kind === 'event' ? `${optionPrefix}-${cursor}` : undefined}
      />
    </div>
  );
}
