// Virtualised lists that draw only what is visible plus `overscan` rows on
// each side. Items have one of a few fixed heights (thread rows and day
// headers); the plain list is the case of one height. The scroll container is
// the list's single tab stop; rows are not focusable.
import { useVirtualizer } from '@tanstack/react-virtual';
import { useEffect, useImperativeHandle, useRef, type KeyboardEvent, type ReactNode, type Ref } from 'react';
import { FOCUS_HOME, focusIsLost } from '../lib/focus';

export interface VirtualListHandle {
  scrollToIndex(index: number, align?: 'auto' | 'start' | 'center' | 'end'): void;
  focus(): void;
  /** The height of the list's view, in pixels: what a page of rows fills. */
  viewHeight(): number;
}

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
  /**
   * Called whenever the last rendered item is the last item of a non-empty
   * list, and again, while it still is, each time `endReachedKey` changes: a
   * load of more rows that a re-read of the list cut short is asked for once
   * the re-read is over.
   */
  onEndReached?: () => void;
  endReachedKey?: unknown;
  role?: string;
  /** The id of the cursor's row, announced as the list's active option while the list has the focus. */
  activeId?: string;
  /** The list lets several rows be selected at once. */
  multiselectable?: boolean;
  /**
   * The list is its view's home for the keyboard focus: it takes the focus
   * when it appears and nothing else has it, and gets it back when an
   * overlay closes over a view that changed.
   */
  focusHome?: boolean;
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
  endReachedKey,
  role = 'listbox',
  activeId,
  multiselectable,
  focusHome = false,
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

  useEffect(() => {
    if (focusHome && focusIsLost()) scroller.current?.focus({ preventScroll: true });
  }, [focusHome]);

  useImperativeHandle(
    listRef,
    () => ({
      scrollToIndex: (index, align = 'auto') => virtualizer.scrollToIndex(index, { align }),
      focus: () => scroller.current?.focus(),
      viewHeight: () => scroller.current?.clientHeight || 0,
    }),
    [virtualizer],
  );

  const rows = virtualizer.getVirtualItems();
  const lastRendered = rows[rows.length - 1]?.index;
  useEffect(() => {
    if (items.length > 0 && lastRendered === items.length - 1) onEndReached?.();
  }, [lastRendered, items.length, onEndReached, endReachedKey]);

  return (
    <div
      ref={scroller}
      className="virtual-list"
      role={role}
      aria-label={ariaLabel}
      aria-activedescendant={activeId}
      aria-multiselectable={multiselectable || undefined}
      {...(focusHome ? { [FOCUS_HOME]: '' } : {})}
      tabIndex={0}
      // The list's keys are for the list itself: a row's check box, and a
      // menu that a row opened (its keys bubble here through the portal), keep theirs.
      onKeyDown={onKeyDown ? (e) => e.target === e.currentTarget && !e.defaultPrevented && onKeyDown(e) : undefined}
    >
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
  activeId?: string;
  focusHome?: boolean;
}

/** Rows of one height; a new height (the density) re-measures every row. */
export function VirtualList<T>({ rowHeight, ...rest }: VirtualListProps<T>) {
  return <MixedVirtualList {...rest} itemHeight={() => rowHeight} measureKey={String(rowHeight)} />;
}
