// Search across all accounts: a box that lifts operators into chips, and the
// matching threads in the thread list's rows with a badge naming the account.
import { Search } from 'lucide-react';
import { useCallback, useEffect, useId, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import type { ThreadSummary } from '../../backend/types';
import { Badge, EmptyState, ErrorBanner, ErrorState, SkeletonRows } from '../../components/small';
import { Pane } from '../../components/Pane';
import type { VirtualListHandle } from '../../components/VirtualList';
import { useAnchoredCursor } from '../../lib/useAnchoredCursor';
import { useStableCallback } from '../../lib/useStable';
import { FOCUS_HOME } from '../../lib/focus';
import { sequencePending, useEscape, useKeys } from '../../keyboard/useKeys';
import { flattenThreads, useAccounts, useSearch } from '../../queries/hooks';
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
}: {
  query: string;
  onQueryChange(query: string): void;
  onOpenThread(thread: ThreadSummary): void;
  onExit(): void;
}) {
  const parsed = parseQuery(query);
  // A blank just typed after the free text stays in the box, so the next word can follow it.
  const shownText = parsed.text && /\s$/.test(query) ? `${parsed.text} ` : parsed.text;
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
    input.current?.focus();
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
    if (e.ctrlKey || e.metaKey || e.altKey || sequencePending()) return;
    const run: Record<string, () => void> = { j: down, ArrowDown: down, k: up, ArrowUp: up, Enter: () => open(cursor), o: () => open(cursor), Escape: onExit };
    const handler = run[e.key];
    if (!handler) return;
    e.preventDefault();
    handler();
  };
  // Wherever the focus is (not in a text field): j, k and Enter work the
  // results, and Esc leaves search, as in the box and the list themselves.
  useKeys({ 'list.down': down, 'list.up': up, 'list.open': () => open(cursor) }, 'list');
  useEscape(onExit, SEARCH_DEPTH);
  const onEndReached = useStableCallback(() => {
    if (search.hasNextPage && !search.isFetchingNextPage) void search.fetchNextPage();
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
        {...{ [FOCUS_HOME]: '' }}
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
      <button type="button" className="link-button" onClick={onExit} aria-label="Leave search">
        <kbd className="kbd">esc</kbd>
      </button>
    </header>
  );

  // A failed search says so; "No results" is only for a search that ran.
  const noAnswer = search.data === undefined || (search.isPlaceholderData && search.isError);
  let body;
  if (!debounced) body = <EmptyState title="Search mail" hint="from: to: in: is:unread has:attachment · esc to exit" />;
  else if (noAnswer && search.isError) body = <ErrorState title="Search failed" error={search.error} onRetry={() => void search.refetch()} hint="esc to go back" />;
  else if (noAnswer) body = <SkeletonRows height={rowHeight} label="Searching" />;
  else if (!results.length && !search.isFetching) body = <EmptyState title="No results" hint="esc to go back" />;
  else {
    body = (
      <MixedVirtualList
        items={results}
        itemHeight={() => rowHeight}
        getKey={(t) => `${t.accountId}/${t.threadId}`}
        renderRow={(t, index) => (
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
        )}
        onKeyDown={onListKeyDown}
        listRef={list}
        aria-label="Search results"
        activeId={results[cursor] ? `${optionPrefix}-${cursor}` : undefined}
        measureKey={density}
        onEndReached={onEndReached}
      />
    );
  }
  return (
    <Pane label="Search" header={header} scroll={false} slot="search">
      <div className="search-results">
        {!noAnswer && search.isRefetchError ? <ErrorBanner title="Couldn't refresh the results" error={search.error} onRetry={() => void search.refetch()} /> : null}
        {body}
        {search.isFetchNextPageError ? <ErrorBanner title="Couldn't load more results" error={search.error} onRetry={() => void search.fetchNextPage()} /> : null}
      </div>
    </Pane>
  );
}
