// Small text formats shared by the views.

const UNITS = ['KB', 'MB', 'GB'] as const;

/** "842 B", "12.4 KB", "3.1 MB", "120 MB"; "—" for anything that is not a size. */
export function formatSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return '—';
  if (bytes < 1024) return `${bytes} B`;
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value >= 100 ? Math.round(value) : value.toFixed(1)} ${UNITS[unit]}`;
}

/**
 * A count with its thousands grouped as the page's English text has them:
 * "7", "12,345", "1,234,567". Written out here rather than with
 * toLocaleString, whose first call sets up the whole number-formatting
 * machinery of the engine while the first view is being drawn.
 */
export function formatCount(count: number): string {
  if (!Number.isFinite(count)) return String(count);
  const digits = String(Math.abs(Math.round(count)));
  let out = '';
  for (let end = digits.length; end > 0; end -= 3) {
    const group = digits.slice(Math.max(0, end - 3), end);
    out = out ? `${group},${out}` : group;
  }
  return count < 0 && out !== '0' ? `-${out}` : out;
}
