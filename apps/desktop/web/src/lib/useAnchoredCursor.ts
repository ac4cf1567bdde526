// A list cursor is an index, but the user points at a thread: when the rows
// change under it (new mail on top, rows removed above it, a re-read), the
// cursor follows its row to the row's new place. When its row is gone it
// stays at its index, so the row that slid up takes its place, within the list.
import { useLayoutEffect, useRef } from 'react';

export function useAnchoredCursor<T>(
  items: readonly T[],
  keyOf: (item: T) => string,
  cursor: number,
  setCursor: (index: number) => void,
  /** Rows shown while another list loads: the cursor does not anchor to them. */
  placeholder = false,
): void {
  const anchor = useRef<string | null>(null);
  const anchoredAt = useRef(cursor);
  useLayoutEffect(() => {
    const key = anchor.current;
    const found = key === null ? -1 : items.findIndex((item) => keyOf(item) === key);
    // A move of the cursor that came with the new rows (a key pressed as a
    // re-read arrived) counts from its row's new place, so it is not lost.
    const moved = cursor - anchoredAt.current;
    const wanted = found < 0 ? -1 : Math.min(items.length - 1, Math.max(0, found + moved));
    if (wanted >= 0 && wanted !== cursor) setCursor(wanted);
    else if (found < 0 && items.length > 0 && cursor > items.length - 1) setCursor(items.length - 1);
    // Only a change of the rows moves the cursor here, never a move of the cursor itself.
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the cursor and the callbacks are read, not watched
  }, [items]);
  useLayoutEffect(() => {
    const item = items[cursor];
    anchor.current = placeholder || item === undefined ? null : keyOf(item);
    anchoredAt.current = cursor;
  });
}
