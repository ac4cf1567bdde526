// The calendar: agenda (the default), month and week over all accounts, each
// account's events in that account's colour.
import { ChevronLeft, ChevronRight, X } from 'lucide-react';
import { format, isSameMonth } from 'date-fns';
import { useState } from 'react';
import { Button, IconButton } from '../../components/Button';
import { SegmentedControl } from '../../components/controls';
import { Pane, PaneHeader } from '../../components/Pane';
import { ErrorState, SkeletonRows } from '../../components/small';
import { useKeys } from '../../keyboard/useKeys';
import { useAccounts } from '../../queries/hooks';
import { AgendaList } from './AgendaList';
import {
  accountSlot,
  monthTitle,
  shiftMonth,
  shiftWeek,
  startOfDayMs,
  startOfMonthMs,
  startOfWeekMs,
  viewRange,
  weekTitle,
  type CalendarMode,
} from './dates';
import { MonthGrid } from './MonthGrid';
import { useEvents } from './useCalendarData';
import { WeekGrid } from './WeekGrid';

export function CalendarView({ now }: { now?: number }) {
  // The clock is read once, when the view opens.
  const [nowMs] = useState(() => now ?? Date.now());
  const [mode, setMode] = useState<CalendarMode>('agenda');
  const [anchorMs, setAnchorMs] = useState(nowMs);
  const [focusedDayMs, setFocusedDayMs] = useState(() => startOfDayMs(nowMs));
  const [agendaDayMs, setAgendaDayMs] = useState<number | null>(null);
  const accountIds = (useAccounts().data ?? []).map((a) => a.id);
  const range = viewRange(mode, anchorMs, nowMs, mode === 'agenda' ? agendaDayMs : null);
  const { events, failure, retry } = useEvents(range.startSec, range.endSec);
  const accountIndex = (id: string) => accountSlot(accountIds, id);

  const switchTo = (next: CalendarMode) => {
    setMode(next);
    if (next !== 'agenda') setAgendaDayMs(null);
  };
  const today = () => {
    setAnchorMs(nowMs);
    setFocusedDayMs(startOfDayMs(nowMs));
    setAgendaDayMs(null);
  };
  const step = (n: number) => {
    if (mode === 'month') {
      const next = startOfMonthMs(shiftMonth(anchorMs, n));
      setAnchorMs(next);
      setFocusedDayMs(next);
    } else if (mode === 'week') {
      const next = startOfWeekMs(shiftWeek(anchorMs, n));
      setAnchorMs(next);
      setFocusedDayMs(next);
    }
  };
  const focusDay = (dayMs: number) => {
    setFocusedDayMs(dayMs);
    if (!isSameMonth(dayMs, anchorMs)) setAnchorMs(dayMs);
  };
  const openDay = (dayMs: number) => {
    setAgendaDayMs(startOfDayMs(dayMs));
    setMode('agenda');
  };
  useKeys(
    {
      'calendar.month': () => switchTo('month'),
      'calendar.week': () => switchTo('week'),
      'calendar.agenda': () => switchTo('agenda'),
      'calendar.today': today,
    },
    'calendar',
  );

  const title = mode === 'month' ? monthTitle(anchorMs) : mode === 'week' ? weekTitle(anchorMs) : 'Agenda';
  const unit = mode === 'month' ? 'month' : 'week';
  const header = (
    <PaneHeader
      title={title}
      actions={
        <>
          {mode === 'agenda' && agendaDayMs !== null ? (
            <Button
              size="sm"
              variant="ghost"
              aria-label={`Clear day filter ${format(agendaDayMs, 'EEE MMM d')}`}
              onClick={() => setAgendaDayMs(null)}
            >
              {format(agendaDayMs, 'EEE MMM d')} <X size={12} strokeWidth={1.75} aria-hidden="true" />
            </Button>
          ) : null}
          {mode !== 'agenda' ? (
            <>
              <IconButton icon={ChevronLeft} size="sm" aria-label={`Previous ${unit}`} onClick={() => step(-1)} />
              <IconButton icon={ChevronRight} size="sm" aria-label={`Next ${unit}`} onClick={() => step(1)} />
            </>
          ) : null}
          <Button size="sm" onClick={today}>
            Today
          </Button>
          <SegmentedControl<CalendarMode>
            aria-label="Calendar view"
            value={mode}
            onChange={switchTo}
            options={[
              { value: 'month', label: 'Month' },
              { value: 'week', label: 'Week' },
              { value: 'agenda', label: 'Agenda' },
            ]}
          />
        </>
      }
    />
  );

  let body = null;
  if (failure) body = <ErrorState title="Couldn't load events" error={failure.error} onRetry={retry} />;
  else if (!events && mode === 'agenda') body = <SkeletonRows height={32} label="Loading events" />;
  else if (events) {
    if (mode === 'month') {
      body = (
        <MonthGrid
          monthAnchorMs={anchorMs}
          nowMs={nowMs}
          events={events}
          accountIndex={accountIndex}
          focusedDayMs={focusedDayMs}
          onFocusDay={focusDay}
          onOpenDay={openDay}
        />
      );
    } else if (mode === 'week') body = <WeekGrid weekAnchorMs={anchorMs} nowMs={nowMs} events={events} accountIndex={accountIndex} />;
    else {
      body = (
        <AgendaList
          events={events}
          nowMs={nowMs}
          emptyHint={
            agendaDayMs === null ? 'Calendar appears when the server supports JMAP calendars' : 'm/w/a to switch views · t for today'
          }
        />
      );
    }
  }
  return (
    <Pane label="Calendar" slot="calendar" header={header} scroll={false}>
      {body}
    </Pane>
  );
}
