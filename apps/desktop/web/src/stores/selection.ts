// The thread list's cursor, its selection (by id, so it survives re-reads)
// and the open thread, in memory.
import { create } from 'zustand';

export interface SelectionStore {
  cursorIndex: number;
  selectedIds: ReadonlySet<string>;
  openThreadId: string | null;
  /**
   * The thread the cursor is to go to once the list shows it (a thread an
   * undo brings back reaches the list with the next read).
   */
  cursorWish: string | null;
  wishCursor(threadId: string | null): void;
  setCursor(index: number): void;
  /** Clamped to 0 .. length - 1; 0 for an empty list. */
  moveCursor(delta: number, length: number): void;
  toggleSelect(id: string, index: number): void;
  selectRange(ids: readonly string[]): void;
  clearSelection(): void;
  openThread(id: string | null): void;
  reset(): void;
}

const EMPTY: ReadonlySet<string> = new Set();

export const useSelection = create<SelectionStore>()((set) => ({
  cursorIndex: 0,
  selectedIds: EMPTY,
  openThreadId: null,
  cursorWish: null,
  wishCursor: (cursorWish) => set({ cursorWish }),
  setCursor: (cursorIndex) => set({ cursorIndex }),
  moveCursor: (delta, length) => set((s) => ({ cursorIndex: length <= 0 ? 0 : Math.min(length - 1, Math.max(0, s.cursorIndex + delta)) })),
  toggleSelect: (id, index) =>
    set((s) => {
      const next = new Set(s.selectedIds);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return { selectedIds: next, cursorIndex: index };
    }),
  selectRange: (ids) => set((s) => ({ selectedIds: new Set([...s.selectedIds, ...ids]) })),
  clearSelection: () => set({ selectedIds: EMPTY }),
  openThread: (openThreadId) => set({ openThreadId }),
  reset: () => set({ cursorIndex: 0, selectedIds: EMPTY, openThreadId: null, cursorWish: null }),
}));
