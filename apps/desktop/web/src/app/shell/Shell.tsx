// The frame of the signed-in front end: title bar, sidebar, main area and
// status bar, with the palette, the shortcut overlay and the rejection
// toasts above them. Before any account exists the onboarding card shows.
import { useEffect } from 'react';
import type { MailboxRole } from '../../backend/types';
import { ShortcutOverlay } from '../../components/ShortcutOverlay';
import { useToast } from '../../components/Toast';
import { useEscape, useKeys } from '../../keyboard/useKeys';
import { countPendingOutbox, useBackendEvents } from '../../queries/events';
import { useAccounts, useMailboxes, useMailboxesForAccounts, useOutbox } from '../../queries/hooks';
import { DEFAULT_MAIL_VIEW, useNavigation } from '../../stores/navigation';
import { useSelection } from '../../stores/selection';
import { useSyncStatus } from '../../stores/syncStatus';
import { useUi } from '../../stores/ui';
import { MainArea } from './MainArea';
import { ShellPalette } from './ShellPalette';
import { Sidebar } from './Sidebar';
import { StatusBar } from './StatusBar';
import { firstMailbox, roleTarget, startAccount } from './rules';

/**
 * Every new op rejection becomes a danger toast. It follows the store itself,
 * not renders, so two rejections in one tick still give two toasts.
 */
export function OpRejectionToasts() {
  const toast = useToast();
  useEffect(
    () =>
      useSyncStatus.subscribe((state, previous) => {
        const rejection = state.lastOpRejection;
        if (rejection && rejection !== previous.lastOpRejection) toast.show({ message: rejection.description, tone: 'danger' });
      }),
    [toast],
  );
  return null;
}

/** Whenever the view is mail without a mailbox, opens the start account's inbox (or its first mailbox). */
function useFirstMailbox() {
  const view = useNavigation((s) => s.view);
  const accounts = useAccounts().data ?? [];
  const account = view.kind === 'mail' && !view.mailboxId ? startAccount(accounts, view.accountId) : undefined;
  const mailboxes = useMailboxes(account?.id ?? null).data;
  useEffect(() => {
    const { view: current, navigate } = useNavigation.getState();
    if (!account || !mailboxes || current.kind !== 'mail' || current.mailboxId) return;
    const first = firstMailbox(mailboxes);
    if (first) navigate({ kind: 'mail', accountId: account.id, mailboxId: first.id });
  }, [account, mailboxes]);
}

/** The outbox chip follows the outbox list whenever it changes. */
function useOutboxMirror() {
  const outbox = useOutbox().data;
  useEffect(() => {
    if (outbox) useSyncStatus.getState().setOutboxCount(countPendingOutbox(outbox));
  }, [outbox]);
}

function useGlobalKeys() {
  const accounts = useAccounts().data ?? [];
  const mailboxes = useMailboxesForAccounts(accounts.map((a) => a.id));
  const { view, navigate, openComposer, composerDraft } = useNavigation();
  const { openThreadId, openThread } = useSelection();
  const { toggleSidebar, cycleLayout } = useUi();
  const gotoRole = (role: MailboxRole) => () => {
    const target = roleTarget(role, view, accounts, mailboxes);
    if (!target) return;
    openThread(null);
    navigate({ kind: 'mail', ...target });
  };
  useKeys({
    'compose.new': () => openComposer({}),
    'search.focus': () => navigate({ kind: 'search', query: '' }),
    'goto.mail': () =>
      navigate(view.kind === 'mail' ? { kind: 'mail', accountId: view.accountId, mailboxId: view.mailboxId } : DEFAULT_MAIL_VIEW),
    'goto.calendar.mod': () => navigate({ kind: 'calendar' }),
    'goto.calendar': () => navigate({ kind: 'calendar' }),
    'goto.contacts.mod': () => navigate({ kind: 'contacts' }),
    'goto.contacts': () => navigate({ kind: 'contacts' }),
    'sidebar.toggle': toggleSidebar,
    'layout.cycle': cycleLayout,
    'settings.open': () => navigate({ kind: 'settings' }),
    'goto.settings': () => navigate({ kind: 'settings' }),
    'goto.inbox': gotoRole('inbox'),
    'goto.drafts': gotoRole('drafts'),
    'goto.sent': gotoRole('sent'),
    'goto.archive': gotoRole('archive'),
    'goto.trash': gotoRole('trash'),
    'goto.outbox': () => navigate({ kind: 'outbox' }),
  });
  // The lowest Esc layer: closes the open thread of the mail view.
  useEscape(() => openThread(null), 0, view.kind === 'mail' && openThreadId !== null && composerDraft === null);
}

export function AppShell() {
  useBackendEvents();
  useFirstMailbox();
  useOutboxMirror();
  useGlobalKeys();
  const view = useNavigation((s) => s.view);
  const collapsed = useUi((s) => s.sidebarCollapsed);
  const density = useUi((s) => s.density);
  return (
    <div className="app" data-density={density}>
      <div className="title-bar" data-drag-region="">
        <span className="title-word">vantle</span>
      </div>
      <div className="app-body">
        {collapsed ? null : <Sidebar />}
        <main className="main-area" aria-label="Main">
          <MainArea view={view} />
        </main>
      </div>
      <StatusBar />
      <ShellPalette />
      <ShortcutOverlay />
      <OpRejectionToasts />
    </div>
  );
}

/** Where the onboarding card (the sign-in form) goes; its completion re-reads ["accounts"]. */
function OnboardingSlot() {
  return (
    <main className="onboarding" aria-label="Sign in" data-slot="onboarding">
      <div className="title-word">vantle</div>
    </main>
  );
}

export function Shell() {
  const accounts = useAccounts();
  if (accounts.isPending) return null;
  if (accounts.isError || accounts.data.length === 0) return <OnboardingSlot />;
  return <AppShell />;
}
