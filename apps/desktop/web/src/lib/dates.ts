// How the mail views write dates: day headers of the thread list, row times
// and the full time of an open message, in the local time zone with English
// names.
import { differenceInCalendarDays, format, isSameDay, isSameYear } from 'date-fns';

const fromSeconds = (epochSeconds: number) => new Date(epochSeconds * 1000);

/** "Today", "Yesterday", "This week", "June 12" or "June 12, 2025". */
export function dayGroupLabel(epochSeconds: number, now: Date = new Date()): string {
  const when = fromSeconds(epochSeconds);
  const d = differenceInCalendarDays(now, when);
  // A later day than today (clock skew) falls through to the dated forms.
  if (d <= 0 && isSameDay(when, now)) return 'Today';
  if (d === 1) return 'Yesterday';
  if (d >= 2 && d <= 6) return 'This week';
  return isSameYear(when, now) ? format(when, 'MMMM d') : format(when, 'MMMM d, yyyy');
}

/** "9:14 AM" today, "Wed" within the week, "Jun 12" this year, else "12/24/25". */
export function formatRowTime(epochSeconds: number, now: Date = new Date()): string {
  const when = fromSeconds(epochSeconds);
  if (isSameDay(when, now)) return format(when, 'h:mm a');
  const d = differenceInCalendarDays(now, when);
  if (d >= 1 && d <= 6) return format(when, 'EEE');
  return isSameYear(when, now) ? format(when, 'MMM d') : format(when, 'M/d/yy');
}

/** "Wed, Jun 12, 2026, 9:14 AM". */
export function formatFullTime(epochSeconds: number): string {
  return format(fromSeconds(epochSeconds), 'EEE, MMM d, yyyy, h:mm a');
}

/** A local calendar day as one number (year × 10000 + month index × 100 + day). */
export function dayNumber(epochSeconds: number): number {
  const d = fromSeconds(epochSeconds);
  return d.getFullYear() * 10000 + d.getMonth() * 100 + d.getDate();
}
