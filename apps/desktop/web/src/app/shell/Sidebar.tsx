// The sidebar: section tabs, Compose, each account's mailbox tree (personal
// accounts first, then the shared ones), and Settings.
import { PenSquare, Settings, Users } from 'lucide-react';
import { useState } from 'react';
import type { Account, Mailbox } from '../../backend/types';
import { Button } from '../../components/Button';
import { Icon } from '../../components/Icon';
import { Badge, SectionLabel, SkeletonRows } from '../../components/small';
import { Tooltip } from '../../components/Tooltip';
import { TreeItem } from '../../components/TreeItem';
import { errorText } from '../../lib/errors';
import { useAccounts, useMailboxes, useMailboxesForAccounts } from '../../queries/hooks';
import { DEFAULT_MAIL_VIEW, useNavigation, type AppView } from '../../stores/navigation';
import { useSelection } from '../../stores/selection';
import { useUi } from '../../stores/ui';
import { accountTone, mailboxTree, roleIcon, type MailboxNode } from './rules';

export function orderedAccounts(accounts: readonly Account[]): Account[] {
  return [...accounts.filter((a) => a.isPersonal), ...accounts.filter((a) => !a.isPersonal)];
}

function SectionTabs({ view }: { view: AppView }) {
  const navigate = useNavigation((s) => s.navigate);
  const tabs: Array<[string, AppView['kind'], AppView]> = [
    ['Mail', 'mail', DEFAULT_MAIL_VIEW],
    ['Calendar', 'calendar', { kind: 'calendar' }],
    ['Contacts', 'contacts', { kind: 'contacts' }],
  ];
  return (
    <div className="section-tabs" role="tablist" aria-label="Sections">
      {tabs.map(([label, kind, target]) => (
        <button
          key={kind}
          type="button"
          role="tab"
          className="section-tab"
          aria-selected={view.kind === kind}
          onClick={() => navigate(target)}
        >
          {label}
        </button>
      ))}
    </div>
  );
}

function MailboxRows({ nodes, depth, account, view }: { nodes: MailboxNode[]; depth: number; account: Account; view: AppView }) {
  const navigate = useNavigation((s) => s.navigate);
  const openThread = useSelection((s) => s.openThread);
  return nodes.map(({ mailbox, children }) => (
    <div key={mailbox.id} role="none">
      <TreeItem
        depth={depth}
        icon={roleIcon(mailbox.role)}
        label={mailbox.name}
        count={mailbox.unreadEmails > 0 ? mailbox.unreadEmails : undefined}
        active={view.kind === 'mail' && view.accountId === account.id && view.mailboxId === mailbox.id}
        onClick={() => {
          openThread(null);
          navigate({ kind: 'mail', accountId: account.id, mailboxId: mailbox.id });
        }}
      />
      {children.length ? <MailboxRows nodes={children} depth={depth + 1} account={account} view={view} /> : null}
    </div>
  ));
}

/** The tree of one account while its mailboxes load, or when they cannot be read. */
function MailboxTreeState({ account }: { account: Account }) {
  const query = useMailboxes(account.id);
  if (query.isPending) return <SkeletonRows count={4} height={28} label={`Loading the mailboxes of ${account.name}`} />;
  if (query.isError && !query.data) {
    return (
      <div className="sidebar-error" role="alert">
        <span className="sidebar-error-text">Mailboxes unavailable: {errorText(query.error)}</span>
        <button type="button" className="link-button" onClick={() => void query.refetch()}>
          Retry
        </button>
      </div>
    );
  }
  return null;
}

function AccountGroup({ account, index, mailboxes, view }: { account: Account; index: number; mailboxes: Mailbox[]; view: AppView }) {
  const [open, setOpen] = useState(true);
  return (
    <div className="account-group" aria-label={account.name} role="group">
      <button type="button" className="account-header" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span className="account-dot" style={{ background: accountTone(index) }} aria-hidden="true" />
        {account.isPersonal ? null : <Icon icon={Users} size={14} />}
        <span className="account-name">{account.name}</span>
        {account.isReadOnly ? <Badge>read-only</Badge> : null}
        <span className="account-chevron" data-open={open} aria-hidden="true">
          ›
        </span>
      </button>
      {open ? (
        <>
          <MailboxTreeState account={account} />
          <MailboxRows nodes={mailboxTree(mailboxes)} depth={account.isPersonal ? 0 : 1} account={account} view={view} />
        </>
      ) : null}
    </div>
  );
}

export function Sidebar() {
  const view = useNavigation((s) => s.view);
  const navigate = useNavigation((s) => s.navigate);
  const openComposer = useNavigation((s) => s.openComposer);
  const width = useUi((s) => s.sidebarWidth);
  const accountsQuery = useAccounts();
  const accounts = orderedAccounts(accountsQuery.data ?? []);
  const mailboxes = useMailboxesForAccounts(accounts.map((a) => a.id));
  const firstShared = accounts.findIndex((a) => !a.isPersonal);
  return (
    <nav className="sidebar" aria-label="Mailboxes" style={{ width, flex: `0 0 ${width}px` }}>
      <SectionTabs view={view} />
      <div className="sidebar-compose">
        <Tooltip content="Compose (c)">
          <Button variant="solid" icon={PenSquare} onClick={() => openComposer({})}>
            Compose
          </Button>
        </Tooltip>
      </div>
      <div className="sidebar-accounts">
        {accountsQuery.isPending ? <SkeletonRows count={8} height={28} label="Loading mailboxes" /> : null}
        {accounts.map((account, i) => (
          <div key={account.id}>
            {i === firstShared ? <SectionLabel>Shared</SectionLabel> : null}
            <AccountGroup account={account} index={i} mailboxes={mailboxes[i] ?? []} view={view} />
          </div>
        ))}
      </div>
      <div className="sidebar-footer">
        <TreeItem icon={Settings} label="Settings" active={view.kind === 'settings'} onClick={() => navigate({ kind: 'settings' })} />
      </div>
    </nav>
  );
}
