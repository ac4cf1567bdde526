// The shell's decisions, apart from React: which mailbox opens first, where a
// "go to" lands, how the mailbox tree is ordered and what the status bar says.
import type { LucideIcon } from 'lucide-react';
import { Archive, FileText, Folder, Inbox, OctagonAlert, Send, Trash2 } from 'lucide-react';
import type { Account, Mailbox, MailboxRole, StoreProblem } from '../../backend/types';
import type { SyncStatusFields } from '../../stores/syncStatus';
import type { AppView } from '../../stores/navigation';
import { formatCount } from '../../lib/format';

/** The account the first-mailbox rule opens: the view's, else the personal one, else the first. */
export function startAccount(accounts: readonly Account[], viewAccountId: string | null): Account | undefined {
  return (viewAccountId ? accounts.find((a) => a.id === viewAccountId) : undefined) ?? accounts.find((a) => a.isPersonal) ?? accounts[0];
}

/** The inbox-role mailbox, else the first mailbox. */
export function firstMailbox(mailboxes: readonly Mailbox[]): Mailbox | undefined {
  return mailboxes.find((m) => m.role === 'inbox') ?? mailboxes[0];
}

/**
 * "Go to" a role: the mailbox with that role in the current mail view's
 * account, else the one in the first account; null when neither has one.
 */
export function roleTarget(
  role: MailboxRole,
  view: AppView,
  accounts: readonly Account[],
  mailboxesByAccount: readonly (readonly Mailbox[])[],
): { accountId: string; mailboxId: string } | null {
  const find = (index: number) => mailboxesByAccount[index]?.find((m) => m.role === role);
  const current = view.kind === 'mail' && view.accountId ? accounts.findIndex((a) => a.id === view.accountId) : -1;
  const hit = (current >= 0 ? find(current) : undefined) ?? find(0);
  return hit ? { accountId: hit.accountId, mailboxId: hit.id } : null;
}

const ROLE_RANK: Partial<Record<MailboxRole, number>> = { inbox: 0, drafts: 1, sent: 2, archive: 3, trash: 4, junk: 5 };

export function mailboxRank(m: Mailbox): number {
  if (m.role === null) return 100 + m.sortOrder;
  return ROLE_RANK[m.role] ?? 90;
}

export interface MailboxNode {
  mailbox: Mailbox;
  children: MailboxNode[];
}

/** Roots (no parent) with their children, each level by rank and then by name. */
export function mailboxTree(mailboxes: readonly Mailbox[]): MailboxNode[] {
  const byParent = new Map<string | null, Mailbox[]>();
  const ids = new Set(mailboxes.map((m) => m.id));
  for (const m of mailboxes) {
    const parent = m.parentId !== null && ids.has(m.parentId) ? m.parentId : null;
    const list = byParent.get(parent) ?? [];
    list.push(m);
    byParent.set(parent, list);
  }
  const build = (parent: string | null, seen: Set<string>): MailboxNode[] =>
    (byParent.get(parent) ?? [])
      .filter((m) => !seen.has(m.id))
      .sort((a, b) => mailboxRank(a) - mailboxRank(b) || a.name.localeCompare(b.name))
      .map((m) => ({ mailbox: m, children: build(m.id, new Set([...seen, m.id])) }));
  return build(null, new Set());
}

export function roleIcon(role: MailboxRole | null): LucideIcon {
  switch (role) {
    case 'inbox':
      return Inbox;
    case 'drafts':
      return FileText;
    case 'sent':
      return Send;
    case 'archive':
      return Archive;
    case 'trash':
      return Trash2;
    case 'junk':
      return OctagonAlert;
    default:
      return Folder;
  }
}

/** The identity colour of the account at `index` (personal accounts first, then shared ones). */
export function accountTone(index: number): string {
  return `var(--acct-${(index % 6) + 1})`;
}

/** "never", "just now", "42s ago", "5m ago", "3h ago" (whole units, rounded down). */
export function sinceText(lastSyncedAt: number | null, now: number): string {
  if (lastSyncedAt === null) return 'never';
  const seconds = Math.max(0, now - lastSyncedAt);
  if (seconds < 10) return 'just now';
  if (seconds < 60) return `${Math.floor(seconds)}s ago`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`;
  return `${Math.floor(seconds / 3600)}h ago`;
}

export type StatusTone = 'warning' | 'accent' | 'success' | 'danger' | 'muted';

/** The connection follows the server by polling only: changes there wait for the next poll. */
export const NO_LIVE_UPDATES = 'No live updates';

/** What the status line is drawn from: the core's answers, never the page's guesses. */
export type SyncFacts = Pick<SyncStatusFields, 'connection' | 'authFailed' | 'lastSyncedAt' | 'syncingPhase'> &
  Partial<Pick<SyncStatusFields, 'unsent' | 'pushLiveSince' | 'storeError'>>;

/** The status line for a store that cannot do its work; it stands above every other state. */
export function storeLine(problem: StoreProblem): string {
  switch (problem.kind) {
    case 'diskFull':
      return 'Disk full — Vantle cannot store new mail';
    case 'damaged':
      return 'Local database damaged — restart Vantle to set it aside and download the mail again';
    case 'indexDamaged':
      return 'Search index damaged — restart Vantle to build it anew from the stored mail';
    default:
      return `Cannot store mail — ${problem.message}`;
  }
}

export interface StatusLine {
  tone: StatusTone;
  pulse: boolean;
  text: string;
}

const counted = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

/**
 * The changes and messages still on their way to the server: 0 when none,
 * or when the core has not said. A message that failed for good waits for
 * the user's retry, not for the connection: the outbox chip counts it.
 */
export function waitingWork(status: SyncFacts): number {
  const u = status.unsent;
  return u ? u.pendingChanges + u.unsentMessages : 0;
}

/** "2 changes waiting", "1 message in the Outbox", or both; null when nothing waits. */
export function waitingText(status: SyncFacts): string | null {
  const u = status.unsent;
  if (!u) return null;
  const messages = u.unsentMessages;
  const parts = [
    u.pendingChanges ? `${counted(u.pendingChanges, 'change', 'changes')} waiting` : null,
    messages ? `${counted(messages, 'message', 'messages')} in the Outbox` : null,
  ].filter((p): p is string => p !== null);
  return parts.length ? parts.join(' · ') : null;
}

/**
 * The status line's states, first match wins. Each says only what the core
 * measured: "Synced" never stands beside work that is not on the server, and
 * "Up to date" needs a pass that succeeded while push was live (push then
 * announces whatever changes later). A new state slots in as one more rule.
 */
const LINE_RULES: ReadonlyArray<(status: SyncFacts, now: number) => StatusLine | null> = [
  // A store that cannot do its work stands above every other state.
  (s) => (s.storeError ? { tone: 'danger', pulse: false, text: storeLine(s.storeError) } : null),
  (s) => (s.authFailed ? { tone: 'danger', pulse: false, text: 'Sign-in refused — changes kept on this device' } : null),
  (s, now) => {
    if (s.connection !== 'offline') return null;
    const last = s.lastSyncedAt === null ? '' : ` · last synced ${sinceText(s.lastSyncedAt, now)}`;
    return { tone: 'warning', pulse: false, text: `${waitingWork(s) > 0 ? 'Offline — changes queued' : 'Offline'}${last}` };
  },
  (s) => (s.syncingPhase ? { tone: 'accent', pulse: true, text: s.syncingPhase } : null),
  (s) => {
    const waiting = waitingText(s);
    return waiting ? { tone: 'accent', pulse: false, text: waiting } : null;
  },
  // The push channel is down (the server stopped, or it has no push): what
  // changes there arrives only with the next poll, so nothing says "Synced".
  (s, now) => {
    if (s.connection !== 'polling') return null;
    const last = s.lastSyncedAt === null ? '' : ` · last synced ${sinceText(s.lastSyncedAt, now)}`;
    return { tone: 'warning', pulse: false, text: `${NO_LIVE_UPDATES}${last}` };
  },
  (s) => (s.lastSyncedAt === null ? { tone: 'muted', pulse: false, text: 'Connected · not synced yet' } : null),
  (s) =>
    s.connection === 'push' && s.pushLiveSince != null && s.lastSyncedAt !== null && s.lastSyncedAt >= s.pushLiveSince
      ? { tone: 'success', pulse: false, text: 'Up to date' }
      : null,
];

export function syncLine(status: SyncFacts, now: number): StatusLine {
  for (const rule of LINE_RULES) {
    const line = rule(status, now);
    if (line) return line;
  }
  return { tone: 'success', pulse: false, text: `Synced · ${sinceText(status.lastSyncedAt, now)}` };
}

/** The status bar's centre when no key sequence is pending. */
export function contextText(view: AppView, mailbox: Mailbox | undefined): string {
  if (view.kind === 'mail' && mailbox) {
    const unread = mailbox.unreadEmails > 0 ? ` · ${formatCount(mailbox.unreadEmails)} unread` : '';
    return `${mailbox.name} · ${formatCount(mailbox.totalEmails)} messages${unread}`;
  }
  return view.kind.charAt(0).toUpperCase() + view.kind.slice(1);
}
