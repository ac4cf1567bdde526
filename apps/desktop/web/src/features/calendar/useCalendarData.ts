// The events of one range, read straight from the back end (not through the
// query cache, and not refreshed by live events). The previous events stay
// shown until the new ones arrive; a stale answer is dropped. A failed read
// is kept as the failure, to be shown with Retry, never as an empty calendar.
import { useCallback, useEffect, useState } from 'react';
import type { CalendarEvent } from '../../backend/types';
import { backendClient } from '../../queries/backendClient';

export interface EventsRead {
  /** Undefined while the first read is on its way, or when the read of this range failed. */
  events: CalendarEvent[] | undefined;
  failure: { error: unknown } | null;
  retry(): void;
}

export function useEvents(startSec: number, endSec: number): EventsRead {
  const [events, setEvents] = useState<CalendarEvent[] | undefined>(undefined);
  const [failure, setFailure] = useState<{ error: unknown } | null>(null);
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    let current = true;
    void backendClient()
      .then((b) => b.listEvents({ startUtc: startSec, endUtc: endSec }))
      .then(
        (list) => {
          if (!current) return;
          setFailure(null);
          setEvents(list);
        },
        (error: unknown) => {
          if (!current) return;
          setFailure({ error });
          setEvents(undefined);
        },
      );
    return () => {
      current = false;
    };
  }, [startSec, endSec, attempt]);
  const retry = useCallback(() => {
    setFailure(null);
    setAttempt((n) => n + 1);
  }, []);
  return { events, failure, retry };
}
