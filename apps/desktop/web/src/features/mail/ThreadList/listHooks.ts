// The thread list's behaviour in named parts: its picker and fresh start per
// mailbox, the cursor, opening threads, the mail actions and the keys.
// ThreadList calls them in this order each render.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent, type RefObject } from 'react';
import type { Mailbox, ThreadSummary } from '../../../backend/types';
import type { VirtualListHandle } from '../../../components/VirtualList';
import type { KeyHandlers } from '../../../keyboard/dispatcher';
import { keyDispatcher, sequencePending, useEscape, useKeys } from '../../../keyboard/useKeys';
import { isCmd, isEditableTarget } from '../../../keyboard/utils';
import { cursorAfterRemoval } from '../../../lib/cursor';
import { useAnchoredCursor } from '../../../lib/useAnchoredCursor';
import { useStableCallback } from '../../../lib/useStable';
import type { MailboxActionPermissions } from '../../../queries/rights';
import { useSelection } from '../../../stores/selection';
import { useMailActions, type ActionTarget } from '../actions';
import { registerShownList } from '../shownList';
import { focusMoveFilter } from './MoveMenu';
import type { ThreadListRows } from './rows';
import { registerSpamAction } from './spamAction';

/**
 * In two panes, what stands in the list's place: the reading pane (j and k
 * then open the next and previous thread, and the pane's own keys act on
 * its thread) or the composer (the list's keys rest).
 */
export type ListCover = 'reading' | 'composer' | null;

const selection = useSelection.getState;

let lastListKey: string | null = null;

/**
 * Whether the move picker is open. A new mailbox starts afresh (no
 * selection, the picker closed); the same list shown again (two-pane layout)
 * keeps its cursor.
 */
export function useMovePicker(accountId: string, mailboxId: string) {
  const [moveOpen, setMoveOpen] = useState(false);
  useEffect(() => {
    const key = `${accountId}/${mailboxId}`;
    if (lastListKey !== key) useSelection.getState().reset();
    lastListKey = key;
    setMoveOpen(false);
  }, [accountId, mailboxId]);
  return [moveOpen, setMoveOpen] as const;
}

/** The keyboard cursor: kept on its thread as rows change, and in view. */
export function useListCursor({
  threads,
  rows,
  cursorIndex,
  openThreadId,
  placeholder,
  covered,
  list,
}: {
  threads: readonly ThreadSummary[];
  rows: ThreadListRows;
  cursorIndex: number;
  openThreadId: string | null;
  /** Rows of another list shown while this one loads. */
  placeholder: boolean;
  covered: ListCover;
  list: RefObject<VirtualListHandle | null>;
}) {
  // The cursor stays on its thread when rows come or go around it.
  useAnchoredCursor(threads, (t) => t.threadId, cursorIndex, useSelection.getState().setCursor, placeholder);

  const scrollToThread = (index: number) => {
    const item = rows.threadRowIndex[index];
    if (item !== undefined) list.current?.scrollToIndex(item);
  };
  const moveCursor = (delta: number) => {
    selection().moveCursor(delta, threads.length);
    scrollToThread(selection().cursorIndex);
  };

  // A thread an undo brought back takes the cursor once its row is in the list.
  const cursorWish = useSelection((s) => s.cursorWish);
  useEffect(() => {
    if (!cursorWish || placeholder) return;
    const at = threads.findIndex((t) => t.threadId === cursorWish);
    if (at < 0) return;
    selection().wishCursor(null);
    selection().setCursor(at);
    requestAnimationFrame(() => scrollToThread(at));
  });

  // Hidden behind the reading pane, the cursor follows the shown thread, so
  // the list comes back with it in view.
  useEffect(() => {
    if (covered !== 'reading' || !openThreadId) return;
    const at = threads.findIndex((t) => t.threadId === openThreadId);
    if (at >= 0 && at !== selection().cursorIndex) selection().setCursor(at);
  }, [covered, openThreadId, threads]);
  const wasCovered = useRef(covered);
  useEffect(() => {
    if (wasCovered.current && !covered) requestAnimationFrame(() => scrollToThread(selection().cursorIndex));
    wasCovered.current = covered;
  });

  return { moveCursor };
}

/** Opening a thread from the list, and the list as the shown list others step through. */
export function useThreadOpening(threads: readonly ThreadSummary[], onOpenThread: (threadId: string) => void) {
  // Marking the opened thread read is the reading pane's, as the preference says.
  const showThread = useStableCallback((thread: ThreadSummary) => {
    selection().openThread(thread.threadId);
    onOpenThread(thread.threadId);
  });
  const openAt = useStableCallback((index: number) => {
    const thread = threads[index];
    if (!thread) return;
    selection().setCursor(index);
    showThread(thread);
  });
  const shownThreads = useStableCallback(() => threads);
  // The rows leave once the action's edit of the cached lists lands, a
  // moment after the action (longer on a loaded machine). The cursor leaves
  // them now for the row that takes its place, and keeps that row as they
  // go: a key pressed meanwhile acts on it, never again on a thread already
  // on its way out.
  const leaving = useStableCallback((accountId: string, ids: readonly string[]) => {
    const gone = (t: ThreadSummary) => t.accountId === accountId && ids.includes(t.threadId);
    selection().setCursor(cursorAfterRemoval(threads, selection().cursorIndex, gone));
  });
  useEffect(() => registerShownList({ threads: shownThreads, open: showThread, leaving }), [shownThreads, showThread, leaving]);

  const onOpen = useCallback((thread: ThreadSummary) => openAt(threads.indexOf(thread)), [openAt, threads]);
  /** From the shown thread to the next or previous one. */
  const stepOpen = (delta: number) => {
    const at = threads.findIndex((t) => t.threadId === selection().openThreadId);
    const next = Math.min(threads.length - 1, Math.max(0, (at < 0 ? selection().cursorIndex : at) + delta));
    if (next !== at) openAt(next);
  };
  return { openAt, onOpen, stepOpen };
}

/** The mail actions on the selection, the cursor's thread, or given threads. */
export function useListActions({
  accountId,
  mailboxId,
  mailboxes,
  can,
  threads,
  covered,
  list,
  setMoveOpen,
}: {
  accountId: string;
  mailboxId: string;
  mailboxes: readonly Mailbox[] | undefined;
  can: MailboxActionPermissions;
  threads: readonly ThreadSummary[];
  covered: ListCover;
  list: RefObject<VirtualListHandle | null>;
  setMoveOpen(open: boolean): void;
}) {
  const actions = useMailActions();
  const target = (ids: string[]): ActionTarget => ({ accountId, threadIds: ids, sourceMailboxId: mailboxId, mailboxes, can });

  /** The selection when there is one, else the cursor's thread; the shown thread alone while the list is hidden. */
  const targetIds = (): string[] => {
    const { selectedIds: sel, cursorIndex: at, openThreadId: shown } = selection();
    if (covered) return shown && threads.some((t) => t.threadId === shown) ? [shown] : [];
    if (sel.size) return [...sel];
    const t = threads[at];
    return t ? [t.threadId] : [];
  };

  const afterRemoval = () => selection().clearSelection();
  const archive = (ids = targetIds()) => actions.archive(target(ids)) && afterRemoval();
  const trash = (ids = targetIds()) => actions.trash(target(ids)) && afterRemoval();
  const spam = (ids = targetIds()) => actions.spam(target(ids)) && afterRemoval();
  const moveTo = (toMailboxId: string, ids = targetIds()) => {
    setMoveOpen(false);
    if (actions.move(target(ids), toMailboxId)) afterRemoval();
    list.current?.focus();
  };
  const byId = (ids: string[]) => threads.filter((t) => ids.includes(t.threadId));
  const toggleRead = (ids = targetIds()) =>
    actions.markRead(
      target(ids),
      byId(ids).some((t) => t.unreadCount > 0),
    );
  const toggleFlag = (ids = targetIds()) =>
    actions.flag(
      target(ids),
      byId(ids).some((t) => !t.isFlagged),
    );
  const openMove = () => {
    if (!can.move) {
      actions.move(target([]), '');
      return;
    }
    if (!selection().selectedIds.size) {
      const t = threads[selection().cursorIndex];
      if (!t) return;
      selection().toggleSelect(t.threadId, selection().cursorIndex);
    }
    setMoveOpen(true);
  };
  const selectAll = () => selection().selectRange(threads.map((t) => t.threadId));
  const toggleCursorSelection = () => {
    const at = selection().cursorIndex;
    const t = threads[at];
    if (t) selection().toggleSelect(t.threadId, at);
  };

  const spamRef = useStableCallback(() => void spam());
  useEffect(() => registerSpamAction(spamRef), [spamRef]);

  return { archive, trash, spam, moveTo, toggleRead, toggleFlag, openMove, selectAll, toggleCursorSelection };
}

export type ListActions = ReturnType<typeof useListActions>;

/**
 * The list's keys: the shortcuts through the dispatcher and, with the focus
 * in the list, its own single keys (the `onKeyDown` it returns).
 */
export function useListKeys({
  actions: act,
  moveCursor,
  pageStep,
  openAt,
  stepOpen,
  covered,
  moveOpen,
  setMoveOpen,
  selecting,
}: {
  actions: ListActions;
  moveCursor(delta: number): void;
  /** The cursor's move for Home, End, PageUp and PageDown (`cursorJump`); null for other keys. */
  pageStep(key: string): number | null;
  openAt(index: number): void;
  stepOpen(delta: number): void;
  covered: ListCover;
  moveOpen: boolean;
  setMoveOpen(open: boolean): void;
  /** Threads are selected. */
  selecting: boolean;
}) {
  const listKeys: KeyHandlers = {
    'list.down': () => moveCursor(1),
    'list.up': () => moveCursor(-1),
    'list.open': () => openAt(selection().cursorIndex),
    'list.select': act.toggleCursorSelection,
    'list.archive': () => act.archive(),
    'list.trash': () => act.trash(),
    'list.toggleRead': () => act.toggleRead(),
    'list.flag': () => act.toggleFlag(),
    'list.spam': () => act.spam(),
    'list.move': act.openMove,
    // In a text field the command modifier with "a" selects the field's text, not the threads.
    'list.selectAll': (e) => (isEditableTarget(e) ? false : act.selectAll()),
  };
  const readingKeys: KeyHandlers = { 'list.down': () => stepOpen(1), 'list.up': () => stepOpen(-1) };
  // While the move picker is open the list takes no keys: what is typed
  // before the picker's field has the focus is the filter's (see onKeyDown).
  useKeys(covered === 'reading' ? readingKeys : covered === 'composer' || moveOpen ? {} : listKeys, 'list');
  useEscape(() => (moveOpen ? setMoveOpen(false) : selection().clearSelection()), 1, !covered && (moveOpen || selecting));

  return (e: KeyboardEvent<HTMLDivElement>) => {
    if (moveOpen) {
      // A key typed right after "m", before the picker's field has taken the
      // focus: the field takes it now, and the key's text goes there instead
      // of to the list ("m" then "news" used to flag the thread with its "s").
      // Esc still closes the picker.
      if (e.key !== 'Escape' && !e.altKey && !isCmd(e.nativeEvent) && focusMoveFilter()) e.stopPropagation();
      return;
    }
    // A composer, dialog or menu is open: even a click back into the list gives it no keys.
    if (e.altKey || sequencePending() || keyDispatcher().isCovered()) return;
    if (isCmd(e.nativeEvent)) {
      if (e.key.toLowerCase() === 'a' && !e.shiftKey) {
        e.preventDefault();
        act.selectAll();
      }
      return;
    }
    const run: Record<string, () => unknown> = {
      j: () => moveCursor(1),
      ArrowDown: () => moveCursor(1),
      k: () => moveCursor(-1),
      ArrowUp: () => moveCursor(-1),
      Enter: () => openAt(selection().cursorIndex),
      o: () => openAt(selection().cursorIndex),
      x: act.toggleCursorSelection,
      e: () => act.archive(),
      '#': () => act.trash(),
      u: () => act.toggleRead(),
      s: () => act.toggleFlag(),
      '!': () => act.spam(),
      m: act.openMove,
    };
    // The paging keys move the cursor, which the list then follows: a
    // scroll alone would leave it behind, and the next k would jump back.
    const jump = e.shiftKey ? null : pageStep(e.key);
    if (jump !== null) {
      e.preventDefault();
      moveCursor(jump);
      return;
    }
    const handler = run[e.key];
    if (!handler) return;
    e.preventDefault();
    handler();
  };
}
