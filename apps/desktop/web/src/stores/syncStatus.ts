// What the status bar shows of the core's state, in memory only. Nothing is
// known before the first `get_sync_status` answer, so the bar starts offline
// rather than claiming a push connection it has not seen.
import { create } from 'zustand';
import type { ConnectionState, EpochSeconds, SyncStatus } from '../backend/types';

export interface OpRejection {
  /** Makes two rejections with the same text two distinct values, so each is shown. */
  seq: number;
  description: string;
}

export interface SyncStatusFields {
  connection: ConnectionState;
  lastSyncedAt: EpochSeconds | null;
  syncingPhase: string | null;
  outboxCount: number;
  /** "g" while a key sequence is armed. */
  pendingSequence: string | null;
  lastOpRejection: OpRejection | null;
}

export interface SyncStatusStore extends SyncStatusFields {
  seed(status: SyncStatus): void;
  setConnection(connection: ConnectionState): void;
  markSynced(now?: EpochSeconds): void;
  setOutboxCount(count: number): void;
  setPendingSequence(pending: string | null): void;
  pushOpRejection(description: string): void;
}

export const INITIAL_SYNC_STATUS: SyncStatusFields = {
  connection: 'offline',
  lastSyncedAt: null,
  syncingPhase: null,
  outboxCount: 0,
  pendingSequence: null,
  lastOpRejection: null,
};

export const nowInSeconds = (): EpochSeconds => Math.floor(Date.now() / 1000);

export const useSyncStatus = create<SyncStatusStore>()((set) => ({
  ...INITIAL_SYNC_STATUS,
  seed: ({ connection, lastSyncedAt, syncingPhase }) => set({ connection, lastSyncedAt, syncingPhase }),
  setConnection: (connection) => set({ connection }),
  markSynced: (now = nowInSeconds()) => set({ lastSyncedAt: now, syncingPhase: null }),
  setOutboxCount: (outboxCount) => set({ outboxCount }),
  setPendingSequence: (pendingSequence) => set({ pendingSequence }),
  pushOpRejection: (description) =>
    set((s) => ({ lastOpRejection: { seq: (s.lastOpRejection?.seq ?? 0) + 1, description } })),
}));
