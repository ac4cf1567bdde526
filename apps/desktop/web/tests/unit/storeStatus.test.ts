// A local store that cannot do its work: the core's words reach the status
// line, above every other state, and the page reads the status again when
// a pass fails on the store or gets through.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { storeLine, syncLine } from '../../src/app/shell/rules';
import { toBackendEvent } from '../../src/backend/desktop';
import type { StoreProblem, SyncStatus } from '../../src/backend/types';
import { createQueryClient } from '../../src/queries/client';
import { handleBackendEvent } from '../../src/queries/events';
import { INITIAL_SYNC_STATUS, useSyncStatus } from '../../src/stores/syncStatus';

beforeEach(() => {
  useSyncStatus.setState(INITIAL_SYNC_STATUS);
});

describe('the status line of a store in trouble', () => {
  it.each<[StoreProblem, string]>([
    [{ kind: 'diskFull', message: 'sqlite error: database or disk is full' }, 'Disk full — Vantle cannot store new mail'],
    [
      { kind: 'damaged', message: 'sqlite error: database disk image is malformed' },
      'Local database damaged — restart Vantle to set it aside and download the mail again',
    ],
    [
      { kind: 'indexDamaged', message: 'sqlite error: database disk image is malformed' },
      'Search index damaged — restart Vantle to build it anew from the stored mail',
    ],
    [{ kind: 'ioError', message: 'sqlite error: disk I/O error' }, 'Cannot store mail — sqlite error: disk I/O error'],
    [{ kind: 'other', message: 'store is closed' }, 'Cannot store mail — store is closed'],
  ])('%j', (problem, text) => {
    expect(storeLine(problem)).toBe(text);
    // Above a recent sync, a phase and a refused sign-in alike: what was
    // synced before is not what the store holds now.
    for (const status of [
      { connection: 'push', authFailed: false, lastSyncedAt: 99, syncingPhase: null },
      { connection: 'push', authFailed: false, lastSyncedAt: 99, syncingPhase: 'Backfill' },
      { connection: 'offline', authFailed: true, lastSyncedAt: 99, syncingPhase: null },
    ] as const) {
      expect(syncLine({ ...status, storeError: problem }, 100)).toEqual({ tone: 'danger', pulse: false, text });
    }
  });

  it('without one the line is as before', () => {
    const status = { connection: 'push', authFailed: false, lastSyncedAt: 99, syncingPhase: null } as const;
    expect(syncLine({ ...status, storeError: null }, 100)).toEqual(syncLine(status, 100));
  });

  it('the status read from the core carries it, and one without it clears it', () => {
    const base: SyncStatus = { connection: 'push', lastSyncedAt: 1, syncingPhase: null, authFailed: false, accounts: [] };
    useSyncStatus.getState().seed({ ...base, storeError: { kind: 'diskFull', message: 'x' } });
    expect(useSyncStatus.getState().storeError).toEqual({ kind: 'diskFull', message: 'x' });
    useSyncStatus.getState().seed(base);
    expect(useSyncStatus.getState().storeError).toBeNull();
  });

  it('store://status makes the page ask the core again, and changes nothing itself', () => {
    expect(toBackendEvent('store://status', { accountId: 'a', failed: true })).toEqual({ kind: 'store-status' });
    const refresh = vi.fn();
    handleBackendEvent(createQueryClient(), { kind: 'store-status' }, refresh);
    expect(refresh).toHaveBeenCalledTimes(1);
    expect(useSyncStatus.getState().storeError).toBeNull();
  });
});
