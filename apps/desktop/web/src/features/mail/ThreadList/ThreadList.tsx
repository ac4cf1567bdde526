// The threads of one mailbox, newest first, with day headers, a keyboard
// cursor, multi-selection and the mail actions with undo. What an action may
// do follows the mailbox's rights. The behaviour is in listHooks.ts; here
// are the data, the header, the body and the rows' context menu.
import { Archive, FolderInput, Mail, MailOpen, Flag, ShieldAlert, Trash2, ArrowRight } from 'lucide-react';
import { useId, useMemo, useRef, type ReactNode } from 'react';
import type { Mailbox, ThreadSummary } from '../../../backend/types';
import { ContextMenu, type MenuEntry } from '../../../components/Menu';
import { Pane, PaneHeader } from '../../../components/Pane';
import { EmptyState, ErrorBanner, ErrorState, SkeletonRows } from '../../../components/small';
import type { VirtualListHandle } from '../../../components/VirtualList';
import { cursorJump } from '../../../lib/cursor';
import { formatCount } from '../../../lib/format';
import { useStableCallback } from '../../../lib/useStable';
import { flattenThreads, useMailboxes, useThreads } from '../../../queries/hooks';
import { actionPermissions, mailboxRights, type MailboxActionPermissions } from '../../../queries/rights';
import { useSelection } from '../../../stores/selection';
import { useUi } from '../../../stores/ui';
import { useListActions, useListCursor, useListKeys, useMovePicker, useThreadOpening, type ListActions, type ListCover } from './listHooks';
import { filterMoveTargets } from './MoveMenu';
import { MixedVirtualList } from './MixedVirtualList';
import { buildThreadListRows, GROUP_HEADER_HEIGHT, ROW_HEIGHT_COMPACT, ROW_HEIGHT_DEFAULT, type ThreadListItem } from './rows';
import { SelectionBar } from './SelectionBar';
import { ThreadRow } from './ThreadRow';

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
   * In two panes, what stands in the list's place (see ListCover). The list
   * stays mounted, hidden, so it keeps its place.
   */
  covered?: ListCover;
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
  const list = useRef<VirtualListHandle>(null);

  const mailbox = mailboxes?.find((m) => m.id === mailboxId);
  const can = useMemo(() => actionPermissions(mailboxRights(mailboxes, mailboxId)), [mailboxes, mailboxId]);
  const inJunk = mailbox?.role === 'junk';

  const [moveOpen, setMoveOpen] = useMovePicker(accountId, mailboxId);
  const { moveCursor } = useListCursor({ threads, rows, cursorIndex, openThreadId, placeholder: query.isPlaceholderData, covered, list });
  const { openAt, onOpen, stepOpen } = useThreadOpening(threads, onOpenThread);
  const onToggleSelect = useStableCallback((thread: ThreadSummary) =>
    useSelection.getState().toggleSelect(thread.threadId, threads.indexOf(thread)),
  );
  const actions = useListActions({ accountId, mailboxId, mailboxes, can, threads, covered, list, setMoveOpen });
  const selectionMode = selectedIds.size > 0;
  const pageStep = (key: string) => cursorJump(key, list.current?.viewHeight() ?? 0, rowHeight, threads.length);
  const onKeyDown = useListKeys({
    actions,
    moveCursor,
    pageStep,
    openAt,
    stepOpen,
    covered,
    moveOpen,
    setMoveOpen,
    selecting: selectionMode,
  });

  // Never while the list is being re-read (a next page then cancels the
  // re-read and lands on the old pages); the list asks again once it is over.
  const onEndReached = useStableCallback(() => {
    if (query.hasNextPage && !query.isFetching) void query.fetchNextPage();
  });

  const renderRow = (item: ThreadListItem) => {
    if (item.kind === 'header') return <div className="day-header">{item.label}</div>;
    const ids = selectedIds.has(item.thread.threadId) ? [...selectedIds] : [item.thread.threadId];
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
    const items = threadMenu({
      thread: item.thread,
      ids,
      can,
      inJunk,
      moveTargets: filterMoveTargets(mailboxes ?? [], mailboxId),
      onOpen,
      actions,
    });
    return <ContextMenu items={items}>{<div className="context-target">{row}</div>}</ContextMenu>;
  };

  const name = mailbox?.name ?? 'Mail';
  const header = selectionMode ? (
    <SelectionBar
      count={selectedIds.size}
      onArchive={() => actions.archive()}
      onTrash={() => actions.trash()}
      onToggleRead={() => actions.toggleRead()}
      onSpam={() => actions.spam()}
      spamLabel={inJunk ? 'Not spam' : 'Spam'}
      onClear={() => useSelection.getState().clearSelection()}
      moveOpen={moveOpen}
      onMoveOpenChange={setMoveOpen}
      mailboxes={mailboxes ?? []}
      currentMailboxId={mailboxId}
      onMoveTo={(id) => actions.moveTo(id)}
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
  const body = listPlaceholder({ query, noRows, empty: threads.length === 0, mailbox, rowHeight });
  return (
    <Pane label={`${name} threads`} header={header} scroll={false} slot="thread-list" hidden={covered !== null}>
      <div className="thread-list">
        {!noRows && query.isRefetchError ? (
          <ErrorBanner title="Couldn't refresh this mailbox" error={query.error} onRetry={() => void query.refetch()} />
        ) : null}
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
        {query.isFetchNextPageError ? (
          <ErrorBanner title="Couldn't load more threads" error={query.error} onRetry={() => void query.fetchNextPage()} />
        ) : null}
      </div>
    </Pane>
  );
}

/** What stands in the rows' place: the failure, the loading rows or the empty mailbox; null when there are rows. */
function listPlaceholder({
  query,
  noRows,
  empty,
  mailbox,
  rowHeight,
}: {
  query: ReturnType<typeof useThreads>;
  noRows: boolean;
  empty: boolean;
  mailbox: Mailbox | undefined;
  rowHeight: number;
}): ReactNode {
  if (noRows && query.isError) {
    return <ErrorState title="Couldn't load this mailbox" error={query.error} onRetry={() => void query.refetch()} />;
  }
  if (noRows) return <SkeletonRows height={rowHeight} label="Loading threads" />;
  if (empty && !query.isFetching) {
    return (
      <EmptyState
        title={mailbox?.role === 'inbox' ? 'Inbox zero' : 'Nothing here'}
        hint="j/k to move · e to archive · ? for shortcuts"
        answered={!query.isPlaceholderData}
      />
    );
  }
  return null;
}

/** A row's context menu: on the selection when the row is in it (`ids`), else on the row's thread. */
function threadMenu({
  thread,
  ids,
  can,
  inJunk,
  moveTargets,
  onOpen,
  actions,
}: {
  thread: ThreadSummary;
  ids: string[];
  can: MailboxActionPermissions;
  inJunk: boolean;
  moveTargets: readonly Mailbox[];
  onOpen(thread: ThreadSummary): void;
  actions: ListActions;
}): MenuEntry[] {
  return [
    { label: 'Open', binding: 'list.open', icon: Mail, onSelect: () => onOpen(thread) },
    { type: 'separator' },
    {
      label: thread.unreadCount > 0 ? 'Mark as read' : 'Mark as unread',
      binding: 'list.toggleRead',
      icon: MailOpen,
      disabled: !can.markRead,
      onSelect: () => actions.toggleRead(ids),
    },
    {
      label: thread.isFlagged ? 'Unflag' : 'Flag',
      binding: 'list.flag',
      icon: Flag,
      disabled: !can.flag,
      onSelect: () => actions.toggleFlag(ids),
    },
    { type: 'separator' },
    { label: 'Archive', binding: 'list.archive', icon: Archive, disabled: !can.archive, onSelect: () => actions.archive(ids) },
    {
      type: 'submenu',
      label: 'Move to',
      icon: FolderInput,
      disabled: !can.move,
      items: moveTargets.map((m) => ({ label: m.name, icon: ArrowRight, onSelect: () => actions.moveTo(m.id, ids) })),
    },
    { type: 'separator' },
    {
      label: inJunk ? 'Not spam' : 'Mark as spam',
      binding: 'list.spam',
      icon: ShieldAlert,
      variant: 'danger',
      disabled: !can.spam,
      onSelect: () => actions.spam(ids),
    },
    { label: 'Delete', binding: 'list.trash', icon: Trash2, variant: 'danger', disabled: !can.trash, onSelect: () => actions.trash(ids) },
  ];
}
