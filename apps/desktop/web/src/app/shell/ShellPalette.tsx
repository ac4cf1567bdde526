// The palette's rows as the shell supplies them: its actions and every
// mailbox of every account.
import { Moon, PanelLeft, PenSquare, Search, Settings, ShieldAlert } from 'lucide-react';
import { CommandPalette, type PaletteAction, type PaletteMailbox } from '../../components/CommandPalette';
import { runSpamAction } from '../../features/mail/ThreadList/spamAction';
import { useAccounts, useMailboxesForAccounts } from '../../queries/hooks';
import { useNavigation } from '../../stores/navigation';
import { useSelection } from '../../stores/selection';
import { useUi } from '../../stores/ui';

export function ShellPalette() {
  const accounts = useAccounts().data ?? [];
  const mailboxes = useMailboxesForAccounts(accounts.map((a) => a.id));
  const { view, navigate, openComposer } = useNavigation();
  const openThread = useSelection((s) => s.openThread);
  const { theme, setTheme, toggleSidebar } = useUi();

  const actions: PaletteAction[] = [
    { id: 'compose', label: 'Compose', icon: PenSquare, binding: 'compose.new', run: () => openComposer({}) },
    { id: 'search', label: 'Search mail', icon: Search, binding: 'search.focus', run: () => navigate({ kind: 'search', query: '' }) },
  ];
  if (view.kind === 'mail' && view.accountId && view.mailboxId) {
    const index = accounts.findIndex((a) => a.id === view.accountId);
    const current = mailboxes[index]?.find((m) => m.id === view.mailboxId);
    const label = current?.role === 'junk' ? 'Not spam' : 'Mark as spam';
    actions.push({ id: 'spam', label, icon: ShieldAlert, binding: 'list.spam', run: () => void runSpamAction() });
  }
  actions.push(
    { id: 'theme', label: 'Toggle dark/light theme', icon: Moon, run: () => setTheme(theme === 'light' ? 'dark' : 'light') },
    { id: 'sidebar', label: 'Toggle sidebar', icon: PanelLeft, binding: 'sidebar.toggle', run: toggleSidebar },
    { id: 'settings', label: 'Open settings', icon: Settings, binding: 'settings.open', run: () => navigate({ kind: 'settings' }) },
  );

  const rows: PaletteMailbox[] = accounts.flatMap((account, i) =>
    (mailboxes[i] ?? []).map((m) => ({
      label: m.name,
      accountName: account.name,
      run: () => {
        openThread(null);
        navigate({ kind: 'mail', accountId: account.id, mailboxId: m.id });
      },
    })),
  );

  return <CommandPalette actions={actions} mailboxes={rows} onSearch={(query) => navigate({ kind: 'search', query })} />;
}
