// What the status bar and the account cards show of the core's state, in
// memory only. Every field comes from the core: the connection and the
// authentication flag from `get_sync_status` and `conn://state`, the times
// and the phase from `get_sync_status` alone. The page never marks itself
// synced. Nothing is known before the first answer, so the bar starts
// offline rather than claiming a connection it has not seen.
import { create } from 'zustand';
import type { ConnectionState, EpochSeconds, StoreProblem, SyncStatus, UnsentWork } from '../backend/types';

export interface OpRejection {
  /** Makes two rejections with the same text two distinct values, so each is shown. */
  seq: number;
  description: string;
  /** The account whose change the server refused; null when not named. */
  accountId: string | null;
}

export interface SyncStatusFields {
  connection: ConnectionState;
  /** The server refused the credentials and nothing has succeeded since. */
  authFailed: boolean;
  lastSyncedAt: EpochSeconds | null;
  /** Each account's last completed pass; null when the core does not report them one by one. */
  accountSyncedAt: Readonly<Record<string, EpochSeconds | null>> | null;
  syncingPhase: string | null;
  /** What keeps the local store from working; null while it works. */
  storeError: StoreProblem | null;
  /** The keychain's words while the stored account's keys cannot be read; null while it answers. */
  keychainError: string | null;
  /** The core's count of what has not reached the server yet; null until it answers. */
  unsent: UnsentWork | null;
  /**
   * Since when (the core's clock, whole seconds) the connection has been
   * push without a break; null otherwise, and until the core has said.
   */
  pushLiveSince: EpochSeconds | null;
  outboxCount: number;
  /** "g" while a key sequence is armed. */
  pendingSequence: string | null;
  lastOpRejection: OpRejection | null;
}

export interface SyncStatusStore extends SyncStatusFields {
  seed(status: SyncStatus): void;
  setUnsent(unsent: UnsentWork): void;
  setConnection(connection: ConnectionState, authFailed?: boolean): void;
  setOutboxCount(count: number): void;
  setPendingSequence(pending: string | null): void;
  pushOpRejection(description: string, accountId?: string | null): void;
}

export const INITIAL_SYNC_STATUS: SyncStatusFields = {
  connection: 'offline',
  authFailed: false,
  lastSyncedAt: null,
  accountSyncedAt: null,
  syncingPhase: null,
  storeError: null,
  keychainError: null,
  unsent: null,
  pushLiveSince: null,
  outboxCount: 0,
  pendingSequence: null,
  lastOpRejection: null,
};

export const nowInSeconds = (): EpochSeconds => Math.floor(Date.now() / 1000);

/**
 * Push live since when, after a connection event: gone when it is not push,
 * else kept while it stays push. A new push has no start until the status
 * read that the event asks for brings the core's: the page's own clock
 * would date it to when the page looked, not to when push came up.
 */
const pushSince = (before: SyncStatusFields, connection: ConnectionState): EpochSeconds | null =>
  connection === 'push' && before.connection === 'push' ? before.pushLiveSince : null;

export const useSyncStatus = create<SyncStatusStore>()((set) => ({
  ...INITIAL_SYNC_STATUS,
  seed: ({ connection, authFailed, lastSyncedAt, syncingPhase, accounts, storeError, keychainError, pushSince: since }) =>
    set(() => ({
      connection,
      authFailed,
      lastSyncedAt,
      syncingPhase,
      storeError: storeError ?? null,
      keychainError: keychainError ?? null,
      pushLiveSince: connection === 'push' ? (since ?? null) : null,
      accountSyncedAt: accounts ? Object.fromEntries(accounts.map((a) => [a.accountId, a.lastSyncedAt])) : null,
    })),
  setUnsent: (unsent) => set({ unsent }),
  setConnection: (connection, authFailed = false) => set((s) => ({ connection, authFailed, pushLiveSince: pushSince(s, connection) })),
  setOutboxCount: (outboxCount) => set({ outboxCount }),
  setPendingSequence: (pendingSequence) => set({ pendingSequence }),
  pushOpRejection: (description, accountId = null) =>
    set((s) => ({ lastOpRejection: { seq: (s.lastOpRejection?.seq ?? 0) + 1, description, accountId } })),
}));
