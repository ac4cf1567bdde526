// The threads of one mailbox, newest first, with day headers, a keyboard
// cursor, multi-selection and the mail actions with undo. What an action may
// do follows the mailbox's rights.
import { Archive, FolderInput, Mail, MailOpen, Flag, ShieldAlert, Trash2, ArrowRight } from 'lucide-react';
import { useCallback, useEffect, useId, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import type { ThreadSummary } from '../../../backend/types';
import { ContextMenu, type MenuEntry } from '../../../components/Menu';
import { Pane, PaneHeader } from '../../../components/Pane';
import { EmptyState, ErrorBanner, ErrorState, SkeletonRows } from '../../../components/small';
import type { VirtualListHandle } from '../../../components/VirtualList';
import type { KeyHandlers } from '../../../keyboard/dispatcher';
import { keyDispatcher, sequencePending, useEscape, useKeys } from '../../../keyboard/useKeys';
import { isCmd, isEditableTarget } from '../../../keyboard/utils';
import { formatCount } from '../../../lib/format';
import { useAnchoredCursor } from '../../../lib/useAnchoredCursor';
import { useStableCallback } from '../../../lib/useStable';
import { flattenThreads, useMailboxes, useThreads } from '../../../queries/hooks';
import { actionPermissions, mailboxRights } from '../../../queries/rights';
import { useSelection } from '../../../stores/selection';
import { useUi } from '../../../stores/ui';
import { useMailActions, type ActionTarget } from '../actions';
import { registerShownList } from '../shownList';
import { filterMoveTargets, focusMoveFilter } from './MoveMenu';
import { MixedVirtualList } from './MixedVirtualList';
import { buildThreadListRows, GROUP_HEADER_HEIGHT, ROW_HEIGHT_COMPACT, ROW_HEIGHT_DEFAULT, type ThreadListItem } from './rows';
import { SelectionBar } from './SelectionBar';
import { registerSpamAction } from './spamAction';
import { ThreadRow } from './ThreadRow';

let lastListKey: string | null = null;

export function ThreadList({
  accountId,
  mailboxId,
  onOpenThread,
  covered = null,
}: {
  accountId: string;
  mailboxId: string;
  onOpenThread(threadId: string): void;
  /**
   * In two panes, what stands in the list's place: the reading pane (j and k
   * then open the next and previous thread, and the pane's own keys act on
   * its thread) or the composer (the list's keys rest). The list stays
   * mounted, hidden, so it keeps its place.
   */
  covered?: 'reading' | 'composer' | null;
}) {
  const query = useThreads({ accountId, mailboxId });
  const mailboxes = useMailboxes(accountId).data;
  const density = useUi((s) => s.density);
  const rowHeight = density === 'compact' ? ROW_HEIGHT_COMPACT : ROW_HEIGHT_DEFAULT;
  const threads = useMemo(() => flattenThreads(query.data), [query.data]);
  const rows = useMemo(() => buildThreadListRows(threads), [threads]);
  const { cursorIndex, selectedIds, openThreadId } = useSelection();
  const optionPrefix = useId();
  const optionId = (threadId: string) => `${optionPrefix}-${threadId}`;
  const selection = useSelection.getState;
  const [moveOpen, setMoveOpen] = useState(false);
  const list = useRef<VirtualListHandle>(null);
  const actions = useMailActions();

  const mailbox = mailboxes?.find((m) => m.id === mailboxId);
  const can = useMemo(() => actionPermissions(mailboxRights(mailboxes, mailboxId)), [mailboxes, mailboxId]);
  const inJunk = mailbox?.role === 'junk';

  // A new mailbox starts afresh; the same list shown again (two-pane layout) keeps its cursor.
  useEffect(() => {
    const key = `${accountId}/${mailboxId}`;
    if (lastListKey !== key) useSelection.getState().reset();
    lastListKey = key;
    setMoveOpen(false);
  }, [accountId, mailboxId]);

  // The cursor stays on its thread when rows come or go around it.
  useAnchoredCursor(threads, (t) => t.threadId, cursorIndex, useSelection.getState().setCursor, query.isPlaceholderData);

  const scrollToThread = (index: number) => {
    const item = rows.threadRowIndex[index];
    if (item !== undefined) list.current?.scrollToIndex(item);
  };

  // A thread an undo brought back takes the cursor once its row is in the list.
  const cursorWish = useSelection((s) => s.cursorWish);
  useEffect(() => {
    if (!cursorWish || query.isPlaceholderData) return;
    const at = threads.findIndex((t) => t.threadId === cursorWish);
    if (at < 0) return;
    selection().wishCursor(null);
    selection().setCursor(at);
    requestAnimationFrame(() => scrollToThread(at));
  });

  const target = (ids: string[]): ActionTarget => ({ accountId, threadIds: ids, sourceMailboxId: mailboxId, mailboxes, can });

  /** The selection when there is one, else the cursor's thread; the shown thread alone while the list is hidden. */
  const targetIds = (): string[] => {
    const { selectedIds: sel, cursorIndex: at, openThreadId: shown } = selection();
    if (covered) return shown && threads.some((t) => t.threadId === shown) ? [shown] : [];
    if (sel.size) return [...sel];
    const t = threads[at];
    return t ? [t.threadId] : [];
  };

  const moveCursor = (delta: number) => {
    selection().moveCursor(delta, threads.length);
    scrollToThread(selection().cursorIndex);
  };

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
  useEffect(() => registerShownList({ threads: shownThreads, open: showThread }), [shownThreads, showThread]);

  const onOpen = useCallback((thread: ThreadSummary) => openAt(threads.indexOf(thread)), [openAt, threads]);
  const onToggleSelect = useStableCallback((thread: ThreadSummary) => selection().toggleSelect(thread.threadId, threads.indexOf(thread)));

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
  const toggleRead = (ids = targetIds()) => actions.markRead(target(ids), byId(ids).some((t) => t.unreadCount > 0));
  const toggleFlag = (ids = targetIds()) => actions.flag(target(ids), byId(ids).some((t) => !t.isFlagged));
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

  // Hidden behind the reading pane, the cursor follows the shown thread, so
  // the list comes back with it in view.
  useEffect(() => {
    if (covered !== 'reading' || !openThreadId) return;
    const at = threads.findIndex((t) => t.threadId === openThreadId);
    if (at >= 0 && at !== selection().cursorIndex) selection().setCursor(at);
  }, [covered, openThreadId, threads, selection]);
  const wasCovered = useRef(covered);
  useEffect(() => {
    if (wasCovered.current && !covered) requestAnimationFrame(() => scrollToThread(selection().cursorIndex));
    wasCovered.current = covered;
  });
  /** From the shown thread to the next or previous one. */
  const stepOpen = (delta: number) => {
    const at = threads.findIndex((t) => t.threadId === selection().openThreadId);
    const next = Math.min(threads.length - 1, Math.max(0, (at < 0 ? selection().cursorIndex : at) + delta));
    if (next !== at) openAt(next);
  };

  const listKeys: KeyHandlers = {
    'list.down': () => moveCursor(1),
    'list.up': () => moveCursor(-1),
    'list.open': () => openAt(selection().cursorIndex),
    'list.select': toggleCursorSelection,
    'list.archive': () => archive(),
    'list.trash': () => trash(),
    'list.toggleRead': () => toggleRead(),
    'list.flag': () => toggleFlag(),
    'list.spam': () => spam(),
    'list.move': openMove,
    // In a text field the command modifier with "a" selects the field's text, not the threads.
    'list.selectAll': (e) => (isEditableTarget(e) ? false : selectAll()),
  };
  const readingKeys: KeyHandlers = { 'list.down': () => stepOpen(1), 'list.up': () => stepOpen(-1) };
  // While the move picker is open the list takes no keys: what is typed
  // before the picker's field has the focus is the filter's (see onKeyDown).
  useKeys(covered === 'reading' ? readingKeys : covered === 'composer' || moveOpen ? {} : listKeys, 'list');
  useEscape(() => (moveOpen ? setMoveOpen(false) : selection().clearSelection()), 1, !covered && (moveOpen || selectedIds.size > 0));

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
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
        selectAll();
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
      x: toggleCursorSelection,
      e: () => archive(),
      '#': () => trash(),
      u: () => toggleRead(),
      s: () => toggleFlag(),
      '!': () => spam(),
      m: openMove,
    };
    const handler = run[e.key];
    if (!handler) return;
    e.preventDefault();
    handler();
  };

  const contextItems = (thread: ThreadSummary): MenuEntry[] => {
    const ids = selectedIds.has(thread.threadId) ? [...selectedIds] : [thread.threadId];
    const targets = filterMoveTargets(mailboxes ?? [], mailboxId);
    return [
      { label: 'Open', keys: 'enter', icon: Mail, onSelect: () => onOpen(thread) },
      { type: 'separator' },
      { label: thread.unreadCount > 0 ? 'Mark as read' : 'Mark as unread', keys: 'u', icon: MailOpen, disabled: !can.markRead, onSelect: () => toggleRead(ids) },
      { label: thread.isFlagged ? 'Unflag' : 'Flag', keys: 's', icon: Flag, disabled: !can.flag, onSelect: () => toggleFlag(ids) },
      { type: 'separator' },
      { label: 'Archive', keys: 'e', icon: Archive, disabled: !can.archive, onSelect: () => archive(ids) },
      {
        type: 'submenu',
        label: 'Move to',
        icon: FolderInput,
        disabled: !can.move,
        items: targets.map((m) => ({ label: m.name, icon: ArrowRight, onSelect: () => moveTo(m.id, ids) })),
      },
      { type: 'separator' },
      { label: inJunk ? 'Not spam' : 'Mark as spam', keys: '!', icon: ShieldAlert, variant: 'danger', disabled: !can.spam, onSelect: () => spam(ids) },
      { label: 'Delete', keys: '#', icon: Trash2, variant: 'danger', disabled: !can.trash, onSelect: () => trash(ids) },
    ];
  };

  const selectionMode = selectedIds.size > 0;
  // Never while the list is being re-read (a next page then cancels the
  // re-read and lands on the old pages); the list asks again once it is over.
  const onEndReached = useStableCallback(() => {
    if (query.hasNextPage && !query.isFetching) void query.fetchNextPage();
  });

  const renderRow = (item: ThreadListItem) => {
    if (item.kind === 'header') return <div className="day-header">{item.label}</div>;
    const row = (
      <ThreadRow
        id={optionId(item.thread.threadId)}
        thread={item.thread}
        height={rowHeight}
        cursor={item.threadIndex === cursorIndex}
        selected={selectedIds.has(item.thread.threadId)}
        open={item.thread.threadId === openThreadId}
        selectionMode={selectionMode}
        onOpen={onOpen}
        onToggleSelect={onToggleSelect}
      />
    );
    return <ContextMenu items={contextItems(item.thread)}>{<div className="context-target">{row}</div>}</ContextMenu>;
  };

  const name = mailbox?.name ?? 'Mail';
  const header = selectionMode ? (
    <SelectionBar
      count={selectedIds.size}
      onArchive={() => archive()}
      onTrash={() => trash()}
      onToggleRead={() => toggleRead()}
      onSpam={() => spam()}
      spamLabel={inJunk ? 'Not spam' : 'Spam'}
      onClear={() => selection().clearSelection()}
      moveOpen={moveOpen}
      onMoveOpenChange={setMoveOpen}
      mailboxes={mailboxes ?? []}
      currentMailboxId={mailboxId}
      onMoveTo={(id) => moveTo(id)}
      can={can}
    />
  ) : (
    <PaneHeader
      title={name}
      actions={mailbox && mailbox.unreadEmails > 0 ? <span className="pane-count">{formatCount(mailbox.unreadEmails)} unread</span> : null}
    />
  );

  // A failure never reads as an empty mailbox: no rows yet means loading or failed.
  const noRows = query.data === undefined || (query.isPlaceholderData && query.isError);
  let body: ReactNode;
  if (noRows && query.isError) {
    body = <ErrorState title="Couldn't load this mailbox" error={query.error} onRetry={() => void query.refetch()} />;
  } else if (noRows) {
    body = <SkeletonRows height={rowHeight} label="Loading threads" />;
  } else if (threads.length === 0 && !query.isFetching) {
    body = (
      <EmptyState
        title={mailbox?.role === 'inbox' ? 'Inbox zero' : 'Nothing here'}
        hint="j/k to move · e to archive · ? for shortcuts"
        answered={!query.isPlaceholderData}
      />
    );
  }
  return (
    <Pane label={`${name} threads`} header={header} scroll={false} slot="thread-list" hidden={covered !== null}>
      <div className="thread-list">
        {!noRows && query.isRefetchError ? <ErrorBanner title="Couldn't refresh this mailbox" error={query.error} onRetry={() => void query.refetch()} /> : null}
        {body ?? (
          <MixedVirtualList
            items={rows.items}
            itemHeight={(item) => (item.kind === 'header' ? GROUP_HEADER_HEIGHT : rowHeight)}
            renderRow={renderRow}
            getKey={(item) => item.id}
            onKeyDown={onKeyDown}
            listRef={list}
            aria-label={`${name} threads`}
            activeId={threads[cursorIndex] ? optionId(threads[cursorIndex].threadId) : undefined}
            multiselectable
            focusHome={!covered}
            measureKey={density}
            onEndReached={onEndReached}
            endReachedKey={query.isFetching}
          />
        )}
        {query.isFetchNextPageError ? <ErrorBanner title="Couldn't load more threads" error={query.error} onRetry={() => void query.fetchNextPage()} /> : null}
      </div>
    </Pane>
  );
}
