// Search across all accounts: a box that lifts operators into chips, and the
// matching threads in the thread list's rows with a badge naming the account.
import { useQueryClient } from '@tanstack/react-query';
import { Archive, ArrowRight, Flag, FolderInput, Mail, MailOpen, Search, ShieldAlert, Trash2 } from 'lucide-react';
import { IconButton } from '../../components/Button';
import { ContextMenu, type MenuEntry } from '../../components/Menu';
import { Popover } from '../../components/Popover';
import type { KeyHandlers } from '../../keyboard/dispatcher';
import { findThreadMailboxId } from '../../queries/cache';
import { actionPermissions, mailboxRights } from '../../queries/rights';
import { useMailActions, type ActionTarget } from '../mail/actions';
import { filterMoveTargets, MoveMenu } from '../mail/ThreadList/MoveMenu';
import { useCallback, useEffect, useId, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import type { ThreadSummary } from '../../backend/types';
import { Badge, EmptyState, ErrorBanner, ErrorState, SkeletonRows } from '../../components/small';
import { Pane } from '../../components/Pane';
import type { VirtualListHandle } from '../../components/VirtualList';
import { cursorJump } from '../../lib/cursor';
import { useAnchoredCursor } from '../../lib/useAnchoredCursor';
import { useStableCallback } from '../../lib/useStable';
import { FOCUS_HOME } from '../../lib/focus';
import { keyDispatcher, sequencePending, useEscape, useKeys } from '../../keyboard/useKeys';
import { flattenThreads, useAccounts, useMailboxesForAccounts, useSearch, useSearchPlainWords } from '../../queries/hooks';
import { useNavigation } from '../../stores/navigation';
import { useSelection } from '../../stores/selection';
import { useUi } from '../../stores/ui';
import { accountAddress, shortName } from '../mail/lib/address';
import { MixedVirtualList } from '../mail/ThreadList/MixedVirtualList';
import { ROW_HEIGHT_COMPACT, ROW_HEIGHT_DEFAULT } from '../mail/ThreadList/rows';
import { ThreadRow } from '../mail/ThreadList/ThreadRow';
import { registerShownList } from '../mail/shownList';
import { composeQuery, parseQuery } from './parseQuery';

export const SEARCH_DEBOUNCE_MS = 200;
/** The operators the search understands, as the help names them. */
export const SEARCH_OPERATORS = 'from: to: in: is:unread is:flagged has:attachment';

/**
 * Under the field, when terms of the query look like syntax the search does
 * not know: they are searched as plain words, so `-invoice` finds the
 * invoices; the note says so and names the operators there are.
 */
function PlainWordsNote({ query }: { query: string }) {
  const words = useSearchPlainWords(query).data ?? [];
  if (!words.length) return null;
  return (
    <p className="search-note" role="note" data-testid="search-plain-words">
      Searched as plain words:{' '}
      {words.map((w, i) => (
        <span key={`${w}-${i}`}>
          {i ? ', ' : ''}
          <code>{w}</code>
        </span>
      ))}
      . Operators: {SEARCH_OPERATORS}
    </p>
  );
}
/** Above the shell's layer, below the composer's: Esc leaves search unless a composer is open. */
export const SEARCH_DEPTH = 1;

/** The query as sent: empty at once, anything else after a pause in typing. */
export function useDebouncedQuery(query: string, ms = SEARCH_DEBOUNCE_MS): string {
  const effective = query.trim();
  const [debounced, setDebounced] = useState(effective);
  const latest = useRef(effective);
  latest.current = effective;
  useEffect(() => {
    if (!effective) {
      setDebounced('');
      return;
    }
    const handle = setTimeout(() => {
      if (latest.current === effective) setDebounced(effective);
    }, ms);
    return () => clearTimeout(handle);
  }, [effective, ms]);
  return effective ? debounced : '';
}

export function SearchMode({
  query,
  onQueryChange,
  onOpenThread,
  onExit,
  covered = null,
}: {
  query: string;
  onQueryChange(query: string): void;
  onOpenThread(thread: ThreadSummary): void;
  onExit(): void;
  /**
   * In two panes, what stands in the results' place: the reading pane (Esc
   * then goes back to the results, j and k open the next and previous
   * result) or the composer. The view stays mounted, hidden.
   */
  covered?: 'reading' | 'composer' | null;
}) {
  const parsed = parseQuery(query);
  // A blank just typed after the free text stays in the box, so the next word can follow it.
  const shownText = parsed.text && parsed.trailingBlank ? `${parsed.text} ` : parsed.text;
  const debounced = useDebouncedQuery(composeQuery(parsed.chips, parsed.text));
  const search = useSearch(debounced);
  const accounts = useAccounts().data ?? [];
  const density = useUi((s) => s.density);
  const rowHeight = density === 'compact' ? ROW_HEIGHT_COMPACT : ROW_HEIGHT_DEFAULT;
  const results = useMemo(() => (debounced ? flattenThreads(search.data) : []), [debounced, search.data]);
  const [cursor, setCursor] = useState(0);
  const openThreadId = useSelection((st) => st.openThreadId);
  const openAccount = useNavigation((st) => st.searchThreadAccount);
  const optionPrefix = useId();
  const input = useRef<HTMLInputElement>(null);
  const list = useRef<VirtualListHandle>(null);

  useEffect(() => {
    if (!covered) input.current?.focus();
    // Only when the view opens; coming back from the reading pane, the focus goes home.
    // eslint-disable-next-line react-hooks/exhaustive-deps -- `covered` as it was when the view opened
  }, []);
  // The cursor stays on its result when the results are read again.
  useAnchoredCursor(results, (t) => `${t.accountId}/${t.threadId}`, cursor, setCursor, search.isPlaceholderData);
  useEffect(() => {
    if (results.length === 0) setCursor(0);
  }, [results.length]);

  const open = useCallback(
    (index: number) => {
      const r = results[index];
      if (!r) return;
      setCursor(index);
      onOpenThread(r);
    },
    [results, onOpenThread],
  );
  const onOpen = useStableCallback((thread: ThreadSummary) => open(results.indexOf(thread)));

  // The thread list's actions, on the cursor's result (results cannot be
  // selected) or on a row's context menu, with the rights and the undo
  // target of the mailbox whose cached list holds the thread.
  const client = useQueryClient();
  const actions = useMailActions();
  const [moveOpen, setMoveOpen] = useState(false);
  const accountIds = useMemo(() => [...new Set(results.map((r) => r.accountId))], [results]);
  const mailboxLists = useMailboxesForAccounts(accountIds);
  const mailboxesOf = (accountId: string) => mailboxLists[accountIds.indexOf(accountId)];
  const targetOf = (r: ThreadSummary): ActionTarget => {
    const mailboxes = mailboxesOf(r.accountId);
    const sourceMailboxId = findThreadMailboxId(client, r.accountId, r.threadId);
    return {
      accountId: r.accountId,
      threadIds: [r.threadId],
      sourceMailboxId,
      mailboxes,
      can: actionPermissions(mailboxRights(mailboxes, sourceMailboxId)),
    };
  };
  const inJunk = (r: ThreadSummary) => {
    const t = targetOf(r);
    return t.mailboxes?.find((m) => m.id === t.sourceMailboxId)?.role === 'junk';
  };
  const onCursor = (run: (r: ThreadSummary) => unknown) => () => {
    const r = results[cursor];
    if (r) run(r);
  };
  const resultActions = {
    archive: (r: ThreadSummary) => actions.archive(targetOf(r)),
    trash: (r: ThreadSummary) => actions.trash(targetOf(r)),
    spam: (r: ThreadSummary) => actions.spam(targetOf(r)),
    toggleRead: (r: ThreadSummary) => actions.markRead(targetOf(r), r.unreadCount > 0),
    flag: (r: ThreadSummary) => actions.flag(targetOf(r), !r.isFlagged),
    move: (r: ThreadSummary, to: string) => {
      setMoveOpen(false);
      actions.move(targetOf(r), to);
      list.current?.focus();
    },
  };
  const openMove = onCursor((r) => (targetOf(r).can.move ? setMoveOpen(true) : actions.move(targetOf(r), '')));
  const actionKeys: KeyHandlers = {
    'list.archive': onCursor(resultActions.archive),
    'list.trash': onCursor(resultActions.trash),
    'list.spam': onCursor(resultActions.spam),
    'list.toggleRead': onCursor(resultActions.toggleRead),
    'list.flag': onCursor(resultActions.flag),
    'list.move': openMove,
  };
  const contextItems = (r: ThreadSummary): MenuEntry[] => {
    const t = targetOf(r);
    const junk = inJunk(r);
    return [
      { label: 'Open', binding: 'list.open', icon: Mail, onSelect: () => onOpen(r) },
      { type: 'separator' },
      {
        label: r.unreadCount > 0 ? 'Mark as read' : 'Mark as unread',
        binding: 'list.toggleRead',
        icon: MailOpen,
        disabled: !t.can.markRead,
        onSelect: () => resultActions.toggleRead(r),
      },
      {
        label: r.isFlagged ? 'Unflag' : 'Flag',
        binding: 'list.flag',
        icon: Flag,
        disabled: !t.can.flag,
        onSelect: () => resultActions.flag(r),
      },
      { type: 'separator' },
      { label: 'Archive', binding: 'list.archive', icon: Archive, disabled: !t.can.archive, onSelect: () => resultActions.archive(r) },
      {
        type: 'submenu',
        label: 'Move to',
        icon: FolderInput,
        disabled: !t.can.move,
        items: filterMoveTargets(t.mailboxes ?? [], t.sourceMailboxId).map((m) => ({
          label: m.name,
          icon: ArrowRight,
          onSelect: () => resultActions.move(r, m.id),
        })),
      },
      { type: 'separator' },
      {
        label: junk ? 'Not spam' : 'Mark as spam',
        binding: 'list.spam',
        icon: ShieldAlert,
        variant: 'danger',
        disabled: !t.can.spam,
        onSelect: () => resultActions.spam(r),
      },
      {
        label: 'Delete',
        binding: 'list.trash',
        icon: Trash2,
        variant: 'danger',
        disabled: !t.can.trash,
        onSelect: () => resultActions.trash(r),
      },
    ];
  };
  const cursorResult = results[cursor];
  const cursorTarget = cursorResult ? targetOf(cursorResult) : null;
  const shownResults = useStableCallback(() => results);
  const showResult = useStableCallback((thread: ThreadSummary) => onOpenThread(thread));
  useEffect(() => registerShownList({ threads: shownResults, open: showResult }), [shownResults, showResult]);

  const badge = (accountId: string) => {
    const account = accounts.find((a) => a.id === accountId);
    return <Badge>{account ? shortName(accountAddress(account)) : accountId}</Badge>;
  };

  const onInputKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      onExit();
    } else if (e.key === 'Backspace' && e.currentTarget.value === '' && parsed.chips.length) {
      e.preventDefault();
      onQueryChange(composeQuery(parsed.chips.slice(0, -1), ''));
    } else if (e.key === 'ArrowDown') {
      e.preventDefault();
      list.current?.focus();
    } else if (e.key === 'Enter') {
      e.preventDefault();
      open(cursor);
    }
  };
  const down = () => {
    const next = Math.max(0, Math.min(results.length - 1, cursor + 1));
    setCursor(next);
    list.current?.scrollToIndex(next);
  };
  const up = () => {
    if (cursor === 0) input.current?.focus();
    else {
      setCursor(cursor - 1);
      list.current?.scrollToIndex(cursor - 1);
    }
  };
  const onListKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.ctrlKey || e.metaKey || e.altKey || sequencePending() || keyDispatcher().isCovered()) return;
    // Paging keys move the cursor as j and k do, and the list follows it.
    const jump = e.shiftKey ? null : cursorJump(e.key, list.current?.viewHeight() ?? 0, rowHeight, results.length);
    if (jump !== null) {
      e.preventDefault();
      const next = Math.max(0, Math.min(results.length - 1, cursor + jump));
      setCursor(next);
      list.current?.scrollToIndex(next);
      return;
    }
    const run: Record<string, () => void> = {
      j: down,
      ArrowDown: down,
      k: up,
      ArrowUp: up,
      Enter: () => open(cursor),
      o: () => open(cursor),
      Escape: onExit,
      e: onCursor(resultActions.archive),
      '#': onCursor(resultActions.trash),
      '!': onCursor(resultActions.spam),
      u: onCursor(resultActions.toggleRead),
      s: onCursor(resultActions.flag),
      m: openMove,
    };
    const handler = run[e.key];
    if (!handler) return;
    e.preventDefault();
    handler();
  };
  /** From the shown result to the next or previous one. */
  const stepOpen = (delta: number) => {
    const next = Math.max(0, Math.min(results.length - 1, cursor + delta));
    if (next !== cursor) open(next);
  };
  // Wherever the focus is (not in a text field): j, k and Enter work the
  // results, and Esc leaves search, as in the box and the list themselves.
  const listKeys: KeyHandlers = { 'list.down': down, 'list.up': up, 'list.open': () => open(cursor), ...actionKeys };
  const readingKeys = { 'list.down': () => stepOpen(1), 'list.up': () => stepOpen(-1) };
  useKeys(covered === 'reading' ? readingKeys : covered === 'composer' ? {} : listKeys, 'list');
  const backToResults = () => useSelection.getState().openThread(null);
  useEscape(covered === 'reading' ? backToResults : onExit, SEARCH_DEPTH, covered !== 'composer' && !moveOpen);
  // Above search's own layer: Esc closes the move picker first.
  useEscape(() => setMoveOpen(false), SEARCH_DEPTH + 1, moveOpen);
  // As the thread list's: never while the results are being re-read.
  const onEndReached = useStableCallback(() => {
    if (search.hasNextPage && !search.isFetching) void search.fetchNextPage();
  });

  const header = (
    <header className="pane-header search-header">
      <span className="search-icon" aria-hidden="true">
        <Search size={16} strokeWidth={1.75} />
      </span>
      {parsed.chips.map((c, i) => (
        <span key={`${c.raw}-${i}`} className="search-chip">
          {c.key}:{c.value}
        </span>
      ))}
      <input
        ref={input}
        className="search-input"
        placeholder="Search mail…"
        aria-label="Search mail"
        {...(covered ? {} : { [FOCUS_HOME]: '' })}
        value={shownText}
        onChange={(e) => onQueryChange(composeQuery(parsed.chips, e.target.value))}
        onKeyDown={onInputKeyDown}
      />
      {results.length ? (
        <span className="search-count" data-testid="search-count">
          {results.length}
          {search.hasNextPage ? '+' : ''}
        </span>
      ) : null}
      {cursorTarget?.can.move ? (
        <Popover
          label="Move to"
          open={moveOpen}
          onOpenChange={setMoveOpen}
          align="end"
          width={240}
          trigger={<IconButton icon={FolderInput} size="sm" aria-label="Move to…" tooltip="Move to…" binding="list.move" />}
        >
          <MoveMenu
            mailboxes={cursorTarget.mailboxes ?? []}
            excludeMailboxId={cursorTarget.sourceMailboxId}
            onSelect={(id) => cursorResult && resultActions.move(cursorResult, id)}
          />
        </Popover>
      ) : null}
      <button type="button" className="link-button" onClick={onExit}>
        <kbd className="kbd">esc</kbd>
        <span className="visually-hidden"> Leave search</span>
      </button>
    </header>
  );

  // A failed search says so; "No results" is only for a search that ran.
  const noAnswer = search.data === undefined || (search.isPlaceholderData && search.isError);
  let body;
  if (!debounced) body = <EmptyState title="Search mail" hint={`${SEARCH_OPERATORS} · esc to exit`} />;
  else if (noAnswer && search.isError)
    body = <ErrorState title="Search failed" error={search.error} onRetry={() => void search.refetch()} hint="esc to go back" />;
  else if (noAnswer) body = <SkeletonRows height={rowHeight} label="Searching" />;
  else if (!results.length && !search.isFetching) body = <EmptyState title="No results" hint="esc to go back" />;
  else {
    body = (
      <MixedVirtualList
        items={results}
        itemHeight={() => rowHeight}
        getKey={(t) => `${t.accountId}/${t.threadId}`}
        renderRow={(t, index) => (
          <ContextMenu items={contextItems(t)}>
            <div className="context-target">
              <ThreadRow
                id={`${optionPrefix}-${index}`}
                thread={t}
                height={rowHeight}
                cursor={index === cursor}
                selected={false}
                open={t.threadId === openThreadId && t.accountId === openAccount}
                selectionMode={false}
                onOpen={onOpen}
                trailing={badge(t.accountId)}
              />
            </div>
          </ContextMenu>
        )}
        onKeyDown={onListKeyDown}
        listRef={list}
        aria-label="Search results"
        activeId={results[cursor] ? `${optionPrefix}-${cursor}` : undefined}
        measureKey={density}
        onEndReached={onEndReached}
        endReachedKey={search.isFetching}
      />
    );
  }
  return (
    <Pane label="Search" header={header} scroll={false} slot="search" hidden={covered !== null}>
      <div className="search-results">
        {debounced ? <PlainWordsNote query={debounced} /> : null}
        {!noAnswer && search.isRefetchError ? (
          <ErrorBanner title="Couldn't refresh the results" error={search.error} onRetry={() => void search.refetch()} />
        ) : null}
        {body}
        {search.isFetchNextPageError ? (
          <ErrorBanner title="Couldn't load more results" error={search.error} onRetry={() => void search.fetchNextPage()} />
        ) : null}
      </div>
    </Pane>
  );
}
