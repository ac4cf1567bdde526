// Settings: accounts, appearance, behaviour, agent access, the keyboard
// table, updates and about, one pane at a time.
import { useQueryClient } from '@tanstack/react-query';
import { LogOut, Trash2, Users } from 'lucide-react';
import { useCallback, useEffect, useState } from 'react';
import { useShallow } from 'zustand/react/shallow';
import type { Account } from '../../backend/types';
import { NO_LIVE_UPDATES, sinceText, storeLine, waitingWork, type SyncFacts } from '../../app/shell/rules';
import { useNow } from '../../lib/useNow';
import { useSyncStatus, type SyncStatusFields } from '../../stores/syncStatus';
import { Button, IconButton } from '../../components/Button';
import { SegmentedControl } from '../../components/controls';
import { Dialog } from '../../components/Dialog';
import { Kbd } from '../../components/Kbd';
import { Pane, PaneHeader } from '../../components/Pane';
import { Badge, Dot, ErrorState, SkeletonRows, type DotTone } from '../../components/small';
import { useToast } from '../../components/Toast';
import { KEY_BINDINGS, type KeyContext } from '../../keyboard/registry';
import { backendClient } from '../../queries/backendClient';
import { keys } from '../../queries/keys';
import { checkForUpdate, loadUpdateAvailability, useUpdater, type UpdaterState } from '../../stores/updater';
import { useUi, type Density, type Theme } from '../../stores/ui';
import { AccountConnectForm } from '../accounts/AccountConnectForm';
import { useAppVersion, versionText } from '../onboarding/OnboardingCard';
import { McpPane } from './McpPane';
import { SignOutDialog } from './SignOutDialog';
import { SettingRow } from './parts';
import { useSettings, type MarkReadTiming } from './settingsStore';
import { errorText } from '../../lib/errors';

const SECTIONS = ['Accounts', 'Appearance', 'Behavior', 'Agent access', 'Keyboard', 'Updates', 'About'] as const;
type Section = (typeof SECTIONS)[number];

/** "Ada Lindqvist <ada@x>" → label and address; otherwise both are the whole name. */
export function splitAccountName(name: string): { label: string; address: string } {
  const m = /^(.*?)\s+<([^<>]+)>$/.exec(name.trim());
  return m ? { label: m[1]!, address: m[2]! } : { label: name, address: name };
}

/**
 * One account's state: the connection and the phase are the core's one
 * (every account syncs over the same connection), the time of the last pass
 * is the account's own when the core reports it.
 */
export function accountSyncLine(
  status: SyncFacts & Pick<SyncStatusFields, 'accountSyncedAt'>,
  accountId: string,
  now: number,
): { tone: DotTone; pulse: boolean; text: string } {
  const own = status.accountSyncedAt ? (status.accountSyncedAt[accountId] ?? null) : status.lastSyncedAt;
  const synced = own === null ? '' : ` · synced ${sinceText(own, now)}`;
  // The store serves every account: what keeps it from working is each account's trouble, as the status bar says.
  if (status.storeError) return { tone: 'danger', pulse: false, text: storeLine(status.storeError) };
  if (status.authFailed) return { tone: 'danger', pulse: false, text: 'sign-in refused — sign in again' };
  if (status.connection === 'offline') {
    const queued = waitingWork(status) > 0 ? 'offline — changes queued' : 'offline';
    return { tone: 'warning', pulse: false, text: `${queued}${synced}` };
  }
  if (status.syncingPhase) return { tone: 'accent', pulse: true, text: status.syncingPhase };
  if (status.connection === 'polling') return { tone: 'warning', pulse: false, text: `${NO_LIVE_UPDATES.toLowerCase()}${synced}` };
  if (own === null) return { tone: 'muted', pulse: false, text: 'not synced yet' };
  return { tone: 'success', pulse: false, text: `synced ${sinceText(own, now)}` };
}

function AccountSyncLine({ accountId }: { accountId: string }) {
  const status = useSyncStatus(
    useShallow((s) => ({
      connection: s.connection,
      authFailed: s.authFailed,
      lastSyncedAt: s.lastSyncedAt,
      accountSyncedAt: s.accountSyncedAt,
      syncingPhase: s.syncingPhase,
      unsent: s.unsent,
      storeError: s.storeError,
    })),
  );
  const line = accountSyncLine(status, accountId, useNow());
  return (
    <div className="account-status" data-testid="account-sync">
      <Dot tone={line.tone} pulse={line.pulse} /> {line.text}
    </div>
  );
}

function AccountsPane() {
  const client = useQueryClient();
  const toast = useToast();
  const [accounts, setAccounts] = useState<Account[] | null>(null);
  const [failure, setFailure] = useState<{ error: unknown } | null>(null);
  const [adding, setAdding] = useState(false);
  const [confirm, setConfirm] = useState<Account | null>(null);
  const [working, setWorking] = useState(false);

  // A list that cannot be read is shown as the failure, never as "no accounts" with a sign-in form.
  const reload = useCallback(async () => {
    try {
      setAccounts(await (await backendClient()).listAccounts());
      setFailure(null);
    } catch (error) {
      setFailure({ error });
    }
  }, []);
  useEffect(() => {
    void reload();
  }, [reload]);
  const changed = () => {
    void reload();
    void client.invalidateQueries({ queryKey: keys.accounts() });
  };

  const remove = async () => {
    if (!confirm) return;
    setWorking(true);
    try {
      const backend = await backendClient();
      if (confirm.isPersonal) await backend.signOut();
      else await backend.removeAccount(confirm.id);
      setConfirm(null);
      changed();
    } catch (e) {
      toast.show({ message: errorText(e), tone: 'danger' });
    } finally {
      setWorking(false);
    }
  };

  if (!accounts && failure) {
    return (
      <div className="settings-pane">
        <ErrorState
          title="Couldn't load your accounts"
          error={failure.error}
          onRetry={() => {
            setFailure(null);
            void reload();
          }}
        />
      </div>
    );
  }
  if (!accounts) return <SkeletonRows count={2} height={72} label="Loading your accounts" />;
  if (!accounts.length) {
    return (
      <div className="settings-pane">
        <h3 className="settings-card-title">Connect your first account</h3>
        <p className="setting-description">Enter your FernCast server and credentials to get started.</p>
        <AccountConnectForm onDone={changed} />
      </div>
    );
  }
  const address = confirm ? splitAccountName(confirm.name).address : '';
  return (
    <div className="settings-pane">
      {accounts.map((a) => {
        const { label, address: addr } = splitAccountName(a.name);
        return (
          <section key={a.id} className="account-card" aria-label={a.name}>
            <div className="account-card-text">
              <div className="setting-title">
                {a.isPersonal ? null : <Users size={14} strokeWidth={1.75} aria-hidden="true" />} {label}{' '}
                {a.isPersonal ? null : <Badge>SHARED</Badge>}
              </div>
              <div className="setting-description">{addr}</div>
              <AccountSyncLine accountId={a.id} />
            </div>
            <IconButton
              icon={a.isPersonal ? LogOut : Trash2}
              aria-label={a.isPersonal ? 'Sign out' : 'Remove account'}
              tooltip={a.isPersonal ? 'Sign out' : 'Remove account'}
              onClick={() => setConfirm(a)}
            />
          </section>
        );
      })}
      <Button variant="ghost" onClick={() => setAdding(true)}>
        Add account
      </Button>
      <Dialog open={adding} onOpenChange={setAdding} title="Add account">
        <AccountConnectForm
          onDone={() => {
            setAdding(false);
            changed();
          }}
        />
      </Dialog>
      <SignOutDialog
        address={address}
        open={confirm?.isPersonal === true}
        working={working}
        onCancel={() => setConfirm(null)}
        onSignOut={() => void remove()}
      />
      <Dialog
        open={confirm !== null && !confirm.isPersonal}
        onOpenChange={(open) => !open && !working && setConfirm(null)}
        title="Remove account"
        description={`Remove ${address}? You can reconnect later if you're still granted access.`}
        footer={
          <>
            <Button disabled={working} onClick={() => setConfirm(null)}>
              Cancel
            </Button>
            <Button variant="danger" disabled={working} onClick={() => void remove()}>
              Remove
            </Button>
          </>
        }
      />
    </div>
  );
}

function AppearancePane() {
  const { theme, setTheme, density, setDensity } = useUi();
  return (
    <div className="settings-pane">
      <SettingRow title="Theme" description="System follows the OS preference.">
        <SegmentedControl<Theme>
          aria-label="Theme"
          value={theme}
          onChange={setTheme}
          options={[
            { value: 'dark', label: 'Dark' },
            { value: 'light', label: 'Light' },
            { value: 'system', label: 'System' },
          ]}
        />
      </SettingRow>
      <SettingRow title="Density" description="Compact fits more thread rows per screen.">
        <SegmentedControl<Density>
          aria-label="Density"
          value={density}
          onChange={setDensity}
          options={[
            { value: 'default', label: 'Default' },
            { value: 'compact', label: 'Compact' },
          ]}
        />
      </SettingRow>
    </div>
  );
}

const MARK_READ: Array<[MarkReadTiming, string]> = [
  ['immediate', 'Immediately on open'],
  ['after-1s', 'After 1 second'],
  ['after-3s', 'After 3 seconds'],
  ['manual', 'Only when marked (u)'],
];

// Only preferences the application acts on are offered. Remote images cannot
// be loaded at all yet (the mail frame loads nothing remote), and the undo
// window of a send is the core's, a fixed ten seconds: a choice for either
// would be a promise nothing keeps.
function BehaviorPane() {
  const s = useSettings();
  return (
    <div className="settings-pane">
      <SettingRow title="Mark as read" description="When an opened thread counts as read.">
        <div role="radiogroup" aria-label="Mark as read" className="radio-list">
          {MARK_READ.map(([value, label]) => (
            <label key={value} className="checkbox-label">
              <input type="radio" name="mark-read" checked={s.markRead === value} onChange={() => s.setMarkRead(value)} />
              <span>{label}</span>
            </label>
          ))}
        </div>
      </SettingRow>
    </div>
  );
}

const CONTEXT_LABELS: ReadonlyArray<[KeyContext, string]> = [
  ['global', 'Global'],
  ['list', 'Thread list'],
  ['reading', 'Reading pane'],
  ['composer', 'Composer'],
  ['calendar', 'Calendar'],
  ['contacts', 'Contacts'],
];

function KeyboardPane() {
  return (
    <div className="settings-pane">
      {CONTEXT_LABELS.map(([context, label]) => {
        const rows = KEY_BINDINGS.filter((b) => b.context === context);
        if (!rows.length) return null;
        return (
          <section key={context} aria-label={label}>
            <h3 className="section-label">{label}</h3>
            <table className="key-table">
              <tbody>
                {rows.map((b) => (
                  <tr key={b.id}>
                    <td>{b.description}</td>
                    <td>
                      <Kbd binding={b.id} />
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </section>
        );
      })}
    </div>
  );
}

export function updateStatusLine(u: UpdaterState): { tone: DotTone; pulse: boolean; text: string } {
  const busy = u.status === 'checking' || u.status === 'downloading';
  const tone: DotTone = u.status === 'error' ? 'danger' : u.status === 'ready' ? 'success' : 'muted';
  const text = {
    // Only a check that ran can say the version is current.
    idle: u.lastCheckedAt === null ? 'Not checked yet' : 'Up to date',
    checking: 'Checking for updates…',
    downloading: `Downloading update… ${u.progress}%`,
    ready: 'Update ready — restart to apply',
    error: `Update check failed${u.errorMessage ? ` — ${u.errorMessage}` : ''}`,
    unavailable: 'This build receives no updates',
  }[u.status];
  return { tone, pulse: busy, text };
}

function UpdatesPane() {
  const version = useAppVersion();
  const updater = useUpdater();
  const busy = updater.status === 'checking' || updater.status === 'downloading';
  const unavailable = updater.status === 'unavailable';
  const line = updateStatusLine(updater);
  const last = updater.lastCheckedAt ? new Date(updater.lastCheckedAt * 1000).toLocaleString() : 'Never';
  useEffect(() => void loadUpdateAvailability(), []);
  return (
    <div className="settings-pane">
      <SettingRow title="Current version" description={`vantle ${versionText(version)}`}>
        <Button disabled={busy || unavailable} onClick={() => void checkForUpdate()}>
          {busy ? 'Checking…' : 'Check for updates'}
        </Button>
      </SettingRow>
      <p className="update-status">
        <Dot tone={line.tone} pulse={line.pulse} /> {line.text}
      </p>
      {unavailable ? (
        <p className="setting-description">
          This build was made without an update source: it never checks for updates or contacts a release host. Install new versions the way
          you installed this one.
        </p>
      ) : (
        <p className="setting-description">
          Last checked: {last}. vantle checks automatically on launch and periodically while open, downloads updates in the background, and
          prompts you to restart once one's ready.
        </p>
      )}
    </div>
  );
}

function AboutPane() {
  const version = useAppVersion();
  return (
    <div className="settings-pane about">
      <div className="wordmark">vantle</div>
      <div className="setting-description">{versionText(version)}</div>
      <p>vantle — a FernCast client</p>
    </div>
  );
}

const PANES: Record<Section, () => React.JSX.Element | null> = {
  Accounts: AccountsPane,
  Appearance: AppearancePane,
  Behavior: BehaviorPane,
  'Agent access': McpPane,
  Keyboard: KeyboardPane,
  Updates: UpdatesPane,
  About: AboutPane,
};

export function SettingsView() {
  // Accounts first, every time the view opens.
  const [section, setSection] = useState<Section>('Accounts');
  const Current = PANES[section];
  return (
    <Pane label="Settings" slot="settings" header={<PaneHeader title={section} />} scroll={false}>
      <div className="settings">
        <nav className="settings-nav" aria-label="Settings sections">
          <div className="section-label">Settings</div>
          {SECTIONS.map((s) => (
            <button
              key={s}
              type="button"
              className="settings-nav-item"
              aria-current={s === section ? 'page' : undefined}
              onClick={() => setSection(s)}
            >
              {s}
            </button>
          ))}
        </nav>
        <div className="settings-body" tabIndex={0} role="region" aria-label={section}>
          <Current />
        </div>
      </div>
    </Pane>
  );
}
