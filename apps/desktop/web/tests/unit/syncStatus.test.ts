// @vitest-environment node
import { beforeEach, describe, expect, it } from 'vitest';
import { INITIAL_SYNC_STATUS, useSyncStatus } from '../../src/stores/syncStatus';

beforeEach(() => useSyncStatus.setState(INITIAL_SYNC_STATUS));

describe('the status store', () => {
  it('starts offline, with nothing known, until the first answer', () => {
    expect(useSyncStatus.getState()).toMatchObject({
      connection: 'offline',
      authFailed: false,
      lastSyncedAt: null,
      syncingPhase: null,
      outboxCount: 0,
      pendingSequence: null,
      lastOpRejection: null,
    });
  });

  it('takes the connection, the times, the phase and the refusal from the core, and nothing else', () => {
    useSyncStatus.getState().setOutboxCount(3);
    useSyncStatus.getState().seed({
      connection: 'offline',
      lastSyncedAt: 100,
      syncingPhase: 'Mailboxes',
      authFailed: true,
      accounts: [
        { accountId: 'a', lastSyncedAt: 100 },
        { accountId: 'b', lastSyncedAt: null },
      ],
    });
    expect(useSyncStatus.getState()).toMatchObject({
      connection: 'offline',
      authFailed: true,
      lastSyncedAt: 100,
      syncingPhase: 'Mailboxes',
      accountSyncedAt: { a: 100, b: null },
      outboxCount: 3,
    });
    useSyncStatus.getState().seed({ connection: 'push', lastSyncedAt: 100, syncingPhase: null, authFailed: false, accounts: null });
    expect(useSyncStatus.getState()).toMatchObject({ connection: 'push', authFailed: false, accountSyncedAt: null });
  });

  it('takes since when push is live from the core, not from when the page first heard of it', () => {
    const seed = { connection: 'push', lastSyncedAt: 200, syncingPhase: null, authFailed: false, accounts: null } as const;
    // A page opened long after push came up (at 150) and after the pass that followed it (at 200).
    useSyncStatus.getState().seed({ ...seed, pushSince: 150 });
    expect(useSyncStatus.getState().pushLiveSince).toBe(150);
    // A later answer keeps the core's time; a drop to polling ends it.
    useSyncStatus.getState().setConnection('push');
    expect(useSyncStatus.getState().pushLiveSince).toBe(150);
    useSyncStatus.getState().setConnection('polling');
    expect(useSyncStatus.getState().pushLiveSince).toBeNull();
    // Back to push: unknown until the core says since when.
    useSyncStatus.getState().setConnection('push');
    expect(useSyncStatus.getState().pushLiveSince).toBeNull();
    useSyncStatus.getState().seed({ ...seed, pushSince: 300 });
    expect(useSyncStatus.getState().pushLiveSince).toBe(300);
    useSyncStatus.getState().seed({ ...seed, connection: 'polling', pushSince: 300 });
    expect(useSyncStatus.getState().pushLiveSince).toBeNull();
  });

  it('a connection event clears a refusal unless it reports one', () => {
    useSyncStatus.getState().setConnection('offline', true);
    expect(useSyncStatus.getState()).toMatchObject({ connection: 'offline', authFailed: true });
    useSyncStatus.getState().setConnection('push');
    expect(useSyncStatus.getState()).toMatchObject({ connection: 'push', authFailed: false });
  });

  it('numbers rejections from 1, one more each time', () => {
    const s = useSyncStatus.getState();
    s.pushOpRejection('a');
    s.pushOpRejection('b');
    s.pushOpRejection('b', 'acct');
    expect(useSyncStatus.getState().lastOpRejection).toEqual({ seq: 3, description: 'b', accountId: 'acct' });
  });
});
