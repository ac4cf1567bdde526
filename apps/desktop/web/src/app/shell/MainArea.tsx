// The main area: one view at a time. Feature views that are not built yet
// hold their place with an empty region of the same shape.
import type { ReactNode } from 'react';
import { Pane, PaneHeader } from '../../components/Pane';
import { SplitView } from '../../components/SplitView';
import { EmptyState } from '../../components/small';
import { useMailboxes } from '../../queries/hooks';
import { useNavigation, type AppView, type MailView } from '../../stores/navigation';
import { useSelection } from '../../stores/selection';
import { THREAD_LIST_WIDTH, UI_DEFAULTS, useUi } from '../../stores/ui';

/** The place of a view that arrives later: its title and an empty body. */
function ViewSlot({ title, slot }: { title: string; slot: string }) {
  return (
    <Pane label={title} header={<PaneHeader title={title} />}>
      <div className="view-slot" data-slot={slot} />
    </Pane>
  );
}

function ThreadListPane({ view }: { view: MailView }) {
  const mailboxes = useMailboxes(view.accountId).data;
  if (!view.accountId || !view.mailboxId) {
    return (
      <Pane label="Threads">
        <EmptyState title="No mailbox selected" />
      </Pane>
    );
  }
  const name = mailboxes?.find((m) => m.id === view.mailboxId)?.name ?? 'Mail';
  return <ViewSlot title={name} slot="thread-list" />;
}

function ReadingArea({ accountId }: { accountId: string | null }) {
  const composerDraft = useNavigation((s) => s.composerDraft);
  const openThreadId = useSelection((s) => s.openThreadId);
  if (composerDraft) return <ViewSlot title="New message" slot="composer" />;
  if (openThreadId && accountId) return <ViewSlot title="Thread" slot="reading-pane" />;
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

export function MainArea({ view }: { view: AppView }) {
  const searchAccount = useNavigation((s) => s.searchThreadAccount);
  switch (view.kind) {
    case 'mail':
      return <MailArea view={view} />;
    case 'search':
      return <Split left={<ViewSlot title="Search" slot="search" />} right={<ReadingArea accountId={searchAccount} />} />;
    case 'calendar':
      return <ViewSlot title="Calendar" slot="calendar" />;
    case 'contacts':
      return <ViewSlot title="Contacts" slot="contacts" />;
    case 'settings':
      return <ViewSlot title="Settings" slot="settings" />;
    case 'outbox':
      return <ViewSlot title="Outbox" slot="outbox" />;
  }
}
