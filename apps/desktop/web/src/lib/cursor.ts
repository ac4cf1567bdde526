// Moving a cursor through a list of item rows and label rows (day or letter
// headings): the label rows are skipped, and the ends are not crossed.

/** The index of the next item row from `from` in the direction of `step`, or null at the end. */
export function nextItemIndex<R>(rows: readonly R[], from: number, step: 1 | -1, isItem: (row: R) => boolean): number | null {
  for (let i = from + step; i >= 0 && i < rows.length; i += step) if (isItem(rows[i]!)) return i;
  return null;
}
