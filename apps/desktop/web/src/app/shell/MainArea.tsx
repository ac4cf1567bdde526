// The main area: one view at a time.
import type { ReactNode } from 'react';
import { Pane } from '../../components/Pane';
import { SplitView } from '../../components/SplitView';
import { EmptyState, ErrorState, SkeletonRows } from '../../components/small';
import { CalendarView } from '../../features/calendar/CalendarView';
import { ContactsView } from '../../features/contacts/ContactsView';
import { Composer } from '../../features/mail/Composer/Composer';
import { ThreadView } from '../../features/mail/ReadingPane/ThreadView';
import { ThreadList } from '../../features/mail/ThreadList/ThreadList';
import { OutboxView } from '../../features/outbox/OutboxView';
import { SearchMode } from '../../features/search/SearchMode';
import { SettingsView } from '../../features/settings/SettingsView';
import { useAccounts, useMailboxes } from '../../queries/hooks';
import { useNavigation, leaveSearch, type AppView, type MailView } from '../../stores/navigation';
import { useSelection } from '../../stores/selection';
import { THREAD_LIST_WIDTH, UI_DEFAULTS, useUi } from '../../stores/ui';
import { startAccount } from './rules';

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

function ThreadListPane({ view }: { view: MailView }) {
  if (!view.accountId || !view.mailboxId) return <NoMailboxPane view={view} />;
  return <ThreadList accountId={view.accountId} mailboxId={view.mailboxId} onOpenThread={() => {}} />;
}

function ReadingArea({ accountId }: { accountId: string | null }) {
  const composerDraft = useNavigation((s) => s.composerDraft);
  const openComposer = useNavigation((s) => s.openComposer);
  const closeComposer = useNavigation((s) => s.closeComposer);
  const openThreadId = useSelection((s) => s.openThreadId);
  if (composerDraft) return <Composer draft={composerDraft} onClose={closeComposer} />;
  if (openThreadId && accountId) return <ThreadView accountId={accountId} threadId={openThreadId} onPopOut={openComposer} />;
  return (
    <Pane label="Reading pane">
      <EmptyState title="Select a message" hint="j/k to browse · ↵ to open · ? for shortcuts" />
    </Pane>
  );
}

function Split({ left, right }: { left: ReactNode; right: ReactNode }) {
  const width = useUi((s) => s.threadListWidth);
  const setWidth = useUi((s) => s.setThreadListWidth);
  return (
    <SplitView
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

function MailArea({ view }: { view: MailView }) {
  const layout = useUi((s) => s.layout);
  const composerDraft = useNavigation((s) => s.composerDraft);
  const openThreadId = useSelection((s) => s.openThreadId);
  if (layout === 'two-pane') {
    return openThreadId || composerDraft ? <ReadingArea accountId={view.accountId} /> : <ThreadListPane view={view} />;
  }
  return <Split left={<ThreadListPane view={view} />} right={<ReadingArea accountId={view.accountId} />} />;
}

function SearchArea({ query }: { query: string }) {
  const searchAccount = useNavigation((s) => s.searchThreadAccount);
  const navigate = useNavigation((s) => s.navigate);
  const setSearchThreadAccount = useNavigation((s) => s.setSearchThreadAccount);
  const openThread = useSelection((s) => s.openThread);
  const left = (
    <SearchMode
      query={query}
      onQueryChange={(q) => navigate({ kind: 'search', query: q })}
      onOpenThread={(t) => {
        setSearchThreadAccount(t.accountId);
        openThread(t.threadId);
      }}
      onExit={leaveSearch}
    />
  );
  return <Split left={left} right={<ReadingArea accountId={searchAccount} />} />;
}

export function MainArea({ view }: { view: AppView }) {
  const openComposer = useNavigation((s) => s.openComposer);
  switch (view.kind) {
    case 'mail':
      return <MailArea view={view} />;
    case 'search':
      return <SearchArea query={view.query} />;
    case 'calendar':
      return <CalendarView />;
    case 'contacts':
      return <ContactsView onCompose={(c) => openComposer({ to: [{ name: c.displayName || null, email: c.emails[0] ?? '' }] })} />;
    case 'settings':
      return <SettingsView />;
    case 'outbox':
      return <OutboxView />;
  }
}
