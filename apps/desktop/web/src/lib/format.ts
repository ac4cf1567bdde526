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
