// A virtualised list whose items have one of a few fixed heights (day headers
// and thread rows). The scroll container is the list's single tab stop.
import { useVirtualizer } from '@tanstack/react-virtual';
import { useEffect, useImperativeHandle, useRef, type KeyboardEvent, type ReactNode, type Ref } from 'react';
import type { VirtualListHandle } from '../../../components/VirtualList';

export interface MixedVirtualListProps<T> {
  items: readonly T[];
  itemHeight(item: T): number;
  renderRow(item: T, index: number): ReactNode;
  getKey(item: T, index: number): string;
  onKeyDown?: (e: KeyboardEvent<HTMLDivElement>) => void;
  listRef?: Ref<VirtualListHandle>;
  overscan?: number;
  'aria-label'?: string;
  /** A change (the density) re-measures every item. */
  measureKey?: string;
  /** Called whenever the last rendered item is the last item of a non-empty list. */
  onEndReached?: () => void;
}

export function MixedVirtualList<T>({
  items,
  itemHeight,
  renderRow,
  getKey,
  onKeyDown,
  listRef,
  overscan = 10,
  'aria-label': ariaLabel,
  measureKey,
  onEndReached,
}: MixedVirtualListProps<T>) {
  const scroller = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: items.length,
    getScrollElement: () => scroller.current,
    estimateSize: (index) => itemHeight(items[index]!),
    getItemKey: (index) => getKey(items[index]!, index),
    overscan,
    // jsdom and a first paint have no size yet: draw a screenful meanwhile.
    initialRect: { width: 0, height: 800 },
  });

  useEffect(() => {
    virtualizer.measure();
  }, [measureKey, virtualizer]);

  useImperativeHandle(
    listRef,
    () => ({
      scrollToIndex: (index, align = 'auto') => virtualizer.scrollToIndex(index, { align }),
      focus: () => scroller.current?.focus(),
    }),
    [virtualizer],
  );

  const rows = virtualizer.getVirtualItems();
  const lastRendered = rows[rows.length - 1]?.index;
  useEffect(() => {
    if (items.length > 0 && lastRendered === items.length - 1) onEndReached?.();
  }, [lastRendered, items.length, onEndReached]);

  return (
    <div ref={scroller} className="virtual-list" role="listbox" aria-label={ariaLabel} tabIndex={0} onKeyDown={onKeyDown}>
      <div className="virtual-list-inner" style={{ height: virtualizer.getTotalSize() }}>
        {rows.map((row) => (
          <div key={row.key} className="virtual-row" style={{ transform: `translateY(${row.start}px)`, height: row.size }}>
            {renderRow(items[row.index]!, row.index)}
          </div>
        ))}
      </div>
    </div>
  );
}
