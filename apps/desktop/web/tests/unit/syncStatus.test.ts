// @vitest-environment node
import { beforeEach, describe, expect, it } from 'vitest';
import { INITIAL_SYNC_STATUS, useSyncStatus } from '../../src/stores/syncStatus';

beforeEach(() => useSyncStatus.setState(INITIAL_SYNC_STATUS));

describe('the status store', () => {
  it('starts offline, with nothing known, until the first answer', () => {
    expect(useSyncStatus.getState()).toMatchObject({
      connection: 'offline',
      lastSyncedAt: null,
      syncingPhase: null,
      outboxCount: 0,
      pendingSequence: null,
      lastOpRejection: null,
    });
  });

  it('takes connection, time and phase from the seed and nothing else', () => {
    useSyncStatus.getState().setOutboxCount(3);
    useSyncStatus.getState().seed({ connection: 'push', lastSyncedAt: 100, syncingPhase: 'Mailboxes' });
    expect(useSyncStatus.getState()).toMatchObject({ connection: 'push', lastSyncedAt: 100, syncingPhase: 'Mailboxes', outboxCount: 3 });
  });

  it('markSynced sets the time in whole seconds and clears the phase', () => {
    useSyncStatus.getState().seed({ connection: 'push', lastSyncedAt: null, syncingPhase: 'Backfill' });
    useSyncStatus.getState().markSynced(1234);
    expect(useSyncStatus.getState()).toMatchObject({ lastSyncedAt: 1234, syncingPhase: null });
    useSyncStatus.getState().markSynced();
    expect(Number.isInteger(useSyncStatus.getState().lastSyncedAt)).toBe(true);
  });

  it('numbers rejections from 1, one more each time', () => {
    const s = useSyncStatus.getState();
    s.pushOpRejection('a');
    s.pushOpRejection('b');
    s.pushOpRejection('b');
    expect(useSyncStatus.getState().lastOpRejection).toEqual({ seq: 3, description: 'b' });
  });
});
