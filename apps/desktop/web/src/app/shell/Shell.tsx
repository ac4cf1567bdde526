// The frame of the signed-in front end: title bar, sidebar, main area and
// status bar, with the palette, the shortcut overlay and the rejection
// toasts above them. Before any account exists the onboarding card shows.
import { useQueryClient } from '@tanstack/react-query';
import { Suspense, useEffect } from 'react';
import { isDesktopRuntime } from '../../backend/bridge';
import { desktopPlatform } from '../../backend/platform';
import type { MailboxRole } from '../../backend/types';
import { ShortcutOverlay } from '../../components/ShortcutOverlay';
import { mailActionGroup } from '../../features/mail/actions';
import { useComposerKeeping } from '../../features/mail/Composer/composerSession';
import { useToast } from '../../components/Toast';
import { keys } from '../../queries/keys';
import { checkForUpdate, UPDATE_CHECK_DELAY_MS, UPDATE_RECHECK_INTERVAL_MS, useUpdater } from '../../stores/updater';
import { useEscape, useKeys } from '../../keyboard/useKeys';
import { countPendingOutbox, useBackendEvents } from '../../queries/events';
import { useAccounts, useMailboxes, useMailboxesForAccounts, useOutbox } from '../../queries/hooks';
import { DEFAULT_MAIL_VIEW, useNavigation } from '../../stores/navigation';
import { useSelection } from '../../stores/selection';
import { useSyncStatus } from '../../stores/syncStatus';
import { useUi } from '../../stores/ui';
import { OnboardingCard } from '../lazyViews';
import { AuthBanner } from './AuthBanner';
import { MainRegion } from './MainArea';
import { ShellPalette } from './ShellPalette';
import { Sidebar } from './Sidebar';
import { StatusBar } from './StatusBar';
import { firstMailbox, roleTarget, startAccount } from './rules';

/** A refusal stays long enough to be read whole: it says what the server refused and why. */
export const REJECTION_TOAST_MS = 10_000;

/** The core's text as a sentence: it starts in lower case ("the folder … no longer exists"). */
export function sentence(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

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
        if (!rejection || rejection === previous.lastOpRejection) return;
        // The refused change is back where it was: its "Moved to … · Undo" would undo nothing.
        if (rejection.accountId !== null) toast.dismissGroup(mailActionGroup(rejection.accountId));
        toast.show({ message: sentence(rejection.description), tone: 'danger', duration: REJECTION_TOAST_MS });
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

/** Inside the desktop shell: a check 10 s after the shell shows, then every 4 hours. */
export function useUpdateSchedule(enabled: boolean = isDesktopRuntime): void {
  useEffect(() => {
    if (!enabled) return;
    let interval: ReturnType<typeof setInterval> | undefined;
    const first = setTimeout(() => {
      void checkForUpdate();
      interval = setInterval(() => void checkForUpdate(), UPDATE_RECHECK_INTERVAL_MS);
    }, UPDATE_CHECK_DELAY_MS);
    return () => {
      clearTimeout(first);
      clearInterval(interval);
    };
  }, [enabled]);
}

/** The restart prompt: shown whenever an update is staged and no composer is open. */
export function UpdateReadyToast() {
  const toast = useToast();
  const status = useUpdater((s) => s.status);
  const version = useUpdater((s) => s.readyVersion);
  const composing = useNavigation((s) => s.composerDraft !== null);
  useEffect(() => {
    if (status !== 'ready' || composing) return;
    const id = toast.show({
      message: version ? `Update ready — v${version}` : 'Update ready',
      duration: 0,
      action: { label: 'Restart now', onClick: () => void desktopPlatform().then((p) => p?.relaunch()) },
    });
    return () => toast.dismiss(id);
  }, [status, version, composing, toast]);
  return null;
}

function useGlobalKeys() {
  const accounts = useAccounts().data ?? [];
  const mailboxes = useMailboxesForAccounts(accounts.map((a) => a.id));
  const { view, navigate, openComposer, composerDraft } = useNavigation();
  const { openThreadId, openThread } = useSelection();
  const { toggleSidebar, cycleLayout } = useUi();
  const toast = useToast();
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
    // Undoes what the newest toast still offers to undo (an archive, a send…);
    // a press that finds nothing says so rather than doing nothing silently.
    'action.undo': () => {
      if (!toast.undoLatest()) toast.show({ message: 'Nothing to undo' });
    },
  });
  // The lowest Esc layer: closes the open thread of the mail view.
  useEscape(() => openThread(null), 0, view.kind === 'mail' && openThreadId !== null && composerDraft === null);
}

export function AppShell() {
  useBackendEvents();
  useFirstMailbox();
  useOutboxMirror();
  useUpdateSchedule();
  useGlobalKeys();
  useComposerKeeping();
  const view = useNavigation((s) => s.view);
  const collapsed = useUi((s) => s.sidebarCollapsed);
  const density = useUi((s) => s.density);
  return (
    <div className="app" data-density={density}>
      <header className="title-bar" data-drag-region="">
        <h1 className="title-word">vantle</h1>
      </header>
      <AuthBanner />
      <div className="app-body">
        {collapsed ? null : <Sidebar />}
        <MainRegion view={view} />
      </div>
      <StatusBar />
      <ShellPalette />
      <ShortcutOverlay />
      <OpRejectionToasts />
      <UpdateReadyToast />
    </div>
  );
}

export function Shell() {
  const accounts = useAccounts();
  const client = useQueryClient();
  if (accounts.data?.length === 0) {
    return (
      <Suspense fallback={null}>
        <OnboardingCard onDone={() => void client.invalidateQueries({ queryKey: keys.accounts() })} />
      </Suspense>
    );
  }
  // The frame stands from the first paint: while the account list is on its
  // way, and when it cannot be read (the panes say so, with Retry).
  return <AppShell />;
}
