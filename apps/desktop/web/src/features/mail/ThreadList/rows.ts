// The thread list's items: a day header whenever the day label changes, then
// the thread. One label computation per distinct local day.
import type { ThreadSummary } from '../../../backend/types';
import { dayGroupLabel, dayNumber } from '../../../lib/dates';

export type ThreadListItem =
  { kind: 'header'; id: string; label: string } | { kind: 'thread'; id: string; thread: ThreadSummary; threadIndex: number };

export interface ThreadListRows {
  items: ThreadListItem[];
  /** For each thread in order, the index of its item. */
  threadRowIndex: number[];
}

export const ROW_HEIGHT_DEFAULT = 56;
export const ROW_HEIGHT_COMPACT = 32;
export const GROUP_HEADER_HEIGHT = 24;

export function buildThreadListRows(threads: readonly ThreadSummary[], now: Date = new Date()): ThreadListRows {
  const labels = new Map<number, string>();
  const items: ThreadListItem[] = [];
  const threadRowIndex: number[] = [];
  let previous: string | null = null;
  threads.forEach((thread, threadIndex) => {
    const day = dayNumber(thread.newestAt);
    let label = labels.get(day);
    if (label === undefined) {
      label = dayGroupLabel(thread.newestAt, now);
      labels.set(day, label);
    }
    if (label !== previous) {
      items.push({ kind: 'header', id: `h:${label}`, label });
      previous = label;
    }
    threadRowIndex.push(items.length);
    items.push({ kind: 'thread', id: thread.threadId, thread, threadIndex });
  });
  return { items, threadRowIndex };
}
