// The time now in epoch seconds, read again every `intervalMs`, so that a
// relative time ("5m ago") keeps up while nothing else redraws its surface.
import { useEffect, useState } from 'react';
import { nowInSeconds } from '../stores/syncStatus';

export const NOW_TICK_MS = 10_000;

export function useNow(intervalMs: number = NOW_TICK_MS): number {
  const [now, setNow] = useState(nowInSeconds);
  useEffect(() => {
    const timer = setInterval(() => setNow(nowInSeconds()), intervalMs);
    return () => clearInterval(timer);
  }, [intervalMs]);
  return now;
}
