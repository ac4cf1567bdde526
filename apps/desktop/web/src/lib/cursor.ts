// Moving a cursor through a list of item rows and label rows (day or letter
// headings): the label rows are skipped, and the ends are not crossed.

/** The index of the next item row from `from` in the direction of `step`, or null at the end. */
export function nextItemIndex<R>(rows: readonly R[], from: number, step: 1 | -1, isItem: (row: R) => boolean): number | null {
  for (let i = from + step; i >= 0 && i < rows.length; i += step) if (isItem(rows[i]!)) return i;
  return null;
}

/**
 * How far Home, End, PageUp and PageDown move a list's cursor: to either
 * end, or by the rows that fill the list's view less one (so the row last
 * seen stays in sight); null for any other key. The caller clamps.
 */
export function cursorJump(key: string, viewHeight: number, rowHeight: number, length: number): number | null {
  const page = Math.max(1, Math.floor(viewHeight / Math.max(1, rowHeight)) - 1);
  switch (key) {
    case 'Home':
      return -length;
    case 'End':
      return length;
    case 'PageDown':
      return page;
    case 'PageUp':
      return -page;
    default:
      return null;
  }
}

/**
 * Where a list's cursor goes when the rows `leaving` picks are taken out, as
 * an index into `rows` as they are now: it stays on its row when that stays,
 * else moves to the first later row that stays or, at the end, to the last
 * earlier one. Unchanged when no row stays.
 */
export function cursorAfterRemoval<R>(rows: readonly R[], cursor: number, leaving: (row: R) => boolean): number {
  const at = rows[cursor];
  if (at === undefined || !leaving(at)) return cursor;
  for (let i = cursor + 1; i < rows.length; i++) if (!leaving(rows[i]!)) return i;
  for (let i = cursor - 1; i >= 0; i--) if (!leaving(rows[i]!)) return i;
  return cursor;
}
