// The events of one range, read straight from the back end (not through the
// query cache, and not refreshed by live events). The previous events stay
// shown until the new ones arrive; a stale answer is dropped.
import { useEffect, useState } from 'react';
import type { CalendarEvent } from '../../backend/types';
import { backendClient } from '../../queries/backendClient';

export function useEvents(startSec: number, endSec: number): CalendarEvent[] | undefined {
  const [events, setEvents] = useState<CalendarEvent[] | undefined>(undefined);
  useEffect(() => {
    let current = true;
    void backendClient()
      .then((b) => b.listEvents({ startUtc: startSec, endUtc: endSec }))
      .then(
        (list) => current && setEvents(list),
        () => current && setEvents([]),
      );
    return () => {
      current = false;
    };
  }, [startSec, endSec]);
  return events;
}
