// The main area: one view at a time.
import { memo, Suspense, useRef, type ReactNode } from 'react';
import { useWidth } from '../../lib/useWidth';
import { Pane } from '../../components/Pane';
import { SplitView } from '../../components/SplitView';
import { EmptyState, ErrorState, SkeletonRows } from '../../components/small';
import { ThreadList } from '../../features/mail/ThreadList/ThreadList';
import { CalendarView, Composer, ContactsView, OutboxView, SearchMode, SettingsView, ThreadView } from '../lazyViews';
import { useHeldKeys } from '../../keyboard/useKeys';
import type { KeyContext } from '../../keyboard/registry';
import { useAccounts, useMailboxes } from '../../queries/hooks';
import { useNavigation, leaveSearch, type AppView, type MailView } from '../../stores/navigation';
import { useSelection } from '../../stores/selection';
import { THREAD_LIST_WIDTH, UI_DEFAULTS, useUi } from '../../stores/ui';
import { mainLayout, type MainLayout } from './layout';
import { startAccount } from './rules';

/** What stands in the list's place in two panes. */
export type Covered = 'reading' | 'composer' | null;

/**
 * The list pane before a mailbox is chosen: the first mailbox opens as soon
 * as the start account's mailboxes arrive, so until then rows are on their
 * way, or the mailboxes could not be read.
 */
function NoMailboxPane({ view }: { view: MailView }) {
  const accounts = useAccounts();
  const account = startAccount(accounts.data ?? [], view.accountId);
  const mailboxes = useMailboxes(account?.id ?? null);
  let body = <EmptyState title="No mailbox selected" />;
  if (!accounts.data && accounts.isError) {
    body = <ErrorState title="Couldn't load your accounts" error={accounts.error} onRetry={() => void accounts.refetch()} />;
  } else if (!accounts.data) body = <SkeletonRows label="Loading threads" />;
  else if (account && mailboxes.isError && !mailboxes.data) {
    body = <ErrorState title="Couldn't load the mailboxes" error={mailboxes.error} onRetry={() => void mailboxes.refetch()} />;
  } else if (account && (mailboxes.isPending || mailboxes.data?.length)) body = <SkeletonRows label="Loading threads" />;
  return (
    <Pane label="Threads" slot="thread-list">
      {body}
    </Pane>
  );
}

function ThreadListPane({ view, covered }: { view: MailView; covered: Covered }) {
  if (!view.accountId || !view.mailboxId) return covered ? null : <NoMailboxPane view={view} />;
  return <ThreadList accountId={view.accountId} mailboxId={view.mailboxId} onOpenThread={() => {}} covered={covered} />;
}

/** What stands in the list's place in two panes: the reading pane, the composer, or nothing. */
function useCovered(twoPane: boolean): Covered {
  const composing = useNavigation((s) => s.composerDraft !== null);
  const open = useSelection((s) => s.openThreadId !== null);
  if (!twoPane) return null;
  return composing ? 'composer' : open ? 'reading' : null;
}

/** `standalone`: the reading pane stands alone, in the list's place, with a way back to it. */
function ReadingArea(props: { accountId: string | null; standalone?: boolean }) {
  return (
    <Suspense fallback={<ReadingPlaceholder />}>
      <ReadingContent {...props} />
    </Suspense>
  );
}

function ReadingPlaceholder() {
  useHeldKeys('reading');
  return <Pane label="Reading pane" />;
}

function ReadingContent({ accountId, standalone = false }: { accountId: string | null; standalone?: boolean }) {
  const composerDraft = useNavigation((s) => s.composerDraft);
  const composerSeq = useNavigation((s) => s.composerSeq);
  const openComposer = useNavigation((s) => s.openComposer);
  const closeComposer = useNavigation((s) => s.closeComposer);
  const openThreadId = useSelection((s) => s.openThreadId);
  const openThread = useSelection((s) => s.openThread);
  if (composerDraft) return <Composer key={composerSeq} draft={composerDraft} seq={composerSeq} onClose={closeComposer} />;
  if (openThreadId && accountId) {
    return (
      <ThreadView
        accountId={accountId}
        threadId={openThreadId}
        onPopOut={openComposer}
        onBack={standalone ? () => openThread(null) : undefined}
      />
    );
  }
  return (
    <Pane label="Reading pane">
      <EmptyState title="Select a message" hint="j/k to browse · ↵ to open · ? for shortcuts" />
    </Pane>
  );
}

function Split({ left, right, scale }: { left: ReactNode; right: ReactNode; scale: number }) {
  const width = useUi((s) => s.threadListWidth);
  const setWidth = useUi((s) => s.setThreadListWidth);
  return (
    <SplitView
      scale={scale}
      size={width}
      onSizeChange={setWidth}
      min={THREAD_LIST_WIDTH.min}
      max={THREAD_LIST_WIDTH.max}
      defaultSize={UI_DEFAULTS.threadListWidth}
      label="Resize thread list"
    >
      {left}
      {right}
    </SplitView>
  );
}

/**
 * Two panes: the list stays mounted but hidden while the reading area stands
 * in its place, so it keeps its rows, its place and the thread to move on to.
 */
function TwoPane({ list, reading, covered }: { list: ReactNode; reading: ReactNode; covered: Covered }) {
  return (
    <div className="two-pane" data-covered={covered ?? 'none'}>
      {list}
      {covered ? reading : null}
    </div>
  );
}

function MailArea({ view, layout }: { view: MailView; layout: MainLayout }) {
  const covered = useCovered(layout.twoPane);
  if (layout.twoPane) {
    return (
      <TwoPane
        covered={covered}
        list={<ThreadListPane view={view} covered={covered} />}
        reading={<ReadingArea accountId={view.accountId} standalone />}
      />
    );
  }
  return (
    <Split
      scale={layout.listScale}
      left={<ThreadListPane view={view} covered={null} />}
      right={<ReadingArea accountId={view.accountId} />}
    />
  );
}

function SearchArea({ query, layout }: { query: string; layout: MainLayout }) {
  const covered = useCovered(layout.twoPane);
  const searchAccount = useNavigation((s) => s.searchThreadAccount);
  const navigate = useNavigation((s) => s.navigate);
  const setSearchThreadAccount = useNavigation((s) => s.setSearchThreadAccount);
  const openThread = useSelection((s) => s.openThread);
  const left = (
    <Suspense fallback={<LoadingPane label="Search" keys="list" />}>
      <SearchMode
        query={query}
        onQueryChange={(q) => navigate({ kind: 'search', query: q })}
        onOpenThread={(t) => {
          setSearchThreadAccount(t.accountId);
          openThread(t.threadId);
        }}
        onExit={leaveSearch}
        covered={covered}
      />
    </Suspense>
  );
  if (layout.twoPane) return <TwoPane covered={covered} list={left} reading={<ReadingArea accountId={searchAccount} standalone />} />;
  return <Split scale={layout.listScale} left={left} right={<ReadingArea accountId={searchAccount} />} />;
}

/** A view whose module is on its way; the presses meant for it in `keys` wait for it. */
function LoadingPane({ label, keys }: { label: string; keys?: KeyContext }) {
  useHeldKeys(keys);
  return (
    <Pane label={label}>
      <SkeletonRows label={`Loading ${label.toLowerCase()}`} />
    </Pane>
  );
}

/**
 * The main area's element, which follows its own drawn width. Only a width
 * that changes the layout draws the view again: the first measure, right
 * after the first render, mostly does not.
 */
export function MainRegion({ view }: { view: AppView }) {
  const main = useRef<HTMLElement>(null);
  const width = useWidth(main);
  const chosen = useUi((s) => s.layout);
  const threadListWidth = useUi((s) => s.threadListWidth);
  const { twoPane, listScale } = mainLayout(width, threadListWidth, chosen);
  return (
    <main ref={main} className="main-area" aria-label="Main">
      <MainArea view={view} twoPane={twoPane} listScale={listScale} />
    </main>
  );
}

/** One view at a time, laid out as `twoPane` and `listScale` say. */
export const MainArea = memo(function MainArea({ view, twoPane, listScale }: { view: AppView } & MainLayout) {
  const openComposer = useNavigation((s) => s.openComposer);
  const layout: MainLayout = { twoPane, listScale };
  switch (view.kind) {
    case 'mail':
      return <MailArea view={view} layout={layout} />;
    case 'search':
      return <SearchArea query={view.query} layout={layout} />;
    case 'calendar':
      return (
        <Suspense fallback={<LoadingPane label="Calendar" keys="calendar" />}>
          <CalendarView />
        </Suspense>
      );
    case 'contacts':
      return (
        <Suspense fallback={<LoadingPane label="Contacts" keys="list" />}>
          <ContactsView onCompose={(c) => openComposer({ to: [{ name: c.displayName || null, email: c.emails[0] ?? '' }] })} />
        </Suspense>
      );
    case 'settings':
      return (
        <Suspense fallback={<LoadingPane label="Settings" />}>
          <SettingsView />
        </Suspense>
      );
    case 'outbox':
      return (
        <Suspense fallback={<LoadingPane label="Outbox" />}>
          <OutboxView />
        </Suspense>
      );
  }
});
