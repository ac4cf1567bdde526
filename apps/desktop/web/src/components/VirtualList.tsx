// A list of fixed-height rows that draws only what is visible plus `overscan`
// rows on each side. The scroll container is the list's single tab stop.
import { useVirtualizer } from '@tanstack/react-virtual';
import { useEffect, useImperativeHandle, useRef, type KeyboardEvent, type ReactNode, type Ref } from 'react';

export interface VirtualListHandle {
  scrollToIndex(index: number, align?: 'auto' | 'start' | 'center' | 'end'): void;
  focus(): void;
}

export interface VirtualListProps<T> {
  items: readonly T[];
  rowHeight: number;
  renderRow(item: T, index: number): ReactNode;
  getKey(item: T, index: number): string;
  onKeyDown?: (e: KeyboardEvent<HTMLDivElement>) => void;
  listRef?: Ref<VirtualListHandle>;
  overscan?: number;
  role?: string;
  'aria-label'?: string;
}

export function VirtualList<T>({
  items,
  rowHeight,
  renderRow,
  getKey,
  onKeyDown,
  listRef,
  overscan = 10,
  role = 'listbox',
  'aria-label': ariaLabel,
}: VirtualListProps<T>) {
  const scroller = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: items.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => rowHeight,
    getItemKey: (index) => getKey(items[index]!, index),
    overscan,
  });

  // A new row height (the density) re-measures every row.
  useEffect(() => {
    virtualizer.measure();
  }, [rowHeight, virtualizer]);

  useImperativeHandle(
    listRef,
    () => ({
      scrollToIndex: (index, align = 'auto') => virtualizer.scrollToIndex(index, { align }),
      focus: () => scroller.current?.focus(),
    }),
    [virtualizer],
  );

  return (
    <div ref={scroller} className="virtual-list" role={role} aria-label={ariaLabel} tabIndex={0} onKeyDown={onKeyDown}>
      <div className="virtual-list-inner" style={{ height: virtualizer.getTotalSize() }}>
        {virtualizer.getVirtualItems().map((row) => (
          <div key={row.key} className="virtual-row" style={{ transform: `translateY(${row.start}px)`, height: rowHeight }}>
            {renderRow(items[row.index]!, row.index)}
          </div>
        ))}
      </div>
    </div>
  );
}
