import { QueryClientProvider } from '@tanstack/react-query';
import { render } from '@testing-library/react';
import { createElement } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { eventually } from './eventually';
import type { BackendEvent } from '../../src/backend';
import { DesktopBackend, toBackendEvent } from '../../src/backend/desktop';
import { EventHub, type Transport } from '../../src/backend/transport';
import type { OutboxEntry, OutboxState } from '../../src/backend/types';
import { createQueryClient } from '../../src/queries/client';
import { countPendingOutbox, handleBackendEvent, STATUS_REFRESH_MS } from '../../src/queries/events';
import { keys } from '../../src/queries/keys';
import { INITIAL_SYNC_STATUS, useSyncStatus } from '../../src/stores/syncStatus';
import { fakeBackend, type FakeBackend } from './fakeBackend';

let backend: FakeBackend;
vi.mock('../../src/queries/backendClient', () => ({ backendClient: () => Promise.resolve(backend) }));
const { useBackendEvents } = await import('../../src/queries/events');

beforeEach(() => {
  useSyncStatus.setState(INITIAL_SYNC_STATUS);
});

describe('events from the shell', () => {
  it.each<[string, unknown, BackendEvent | null]>([
    ['mail://changed', { accountId: 'a', mailboxIds: ['m'] }, { kind: 'mail-changed', accountId: 'a', mailboxIds: ['m'] }],
    ['conn://state', { state: 'polling' }, { kind: 'conn-state', state: 'polling', authFailed: false }],
    ['conn://state', { state: 'offline', authFailed: true }, { kind: 'conn-state', state: 'offline', authFailed: true }],
    ['conn://state', { state: 'offline', authFailed: 'yes' }, { kind: 'conn-state', state: 'offline', authFailed: false }],
    ['conn://state', { state: 'sideways' }, null],
    [
      'op://rejected',
      { accountId: 'a', description: 'Move refused' },
      { kind: 'op-rejected', description: 'Move refused', accountId: 'a' },
    ],
    [
      'op://rejected',
      { description: 'Move of \u202Eexe.fdp\u202C refused' },
      { kind: 'op-rejected', description: 'Move of exe.fdp refused', accountId: null },
    ],
    ['outbox://changed', { id: '1', state: 'sent' }, { kind: 'outbox-changed' }],
    ['accounts://changed', { added: ['x'], removed: [] }, { kind: 'accounts-changed' }],
    ['sync://progress', { phase: 'mail', done: 1, total: 2 }, null],
  ])('%s %j', (name, payload, expected) => {
    expect(toBackendEvent(name, payload)).toEqual(expected);
  });

  it('subscribes to the six names once, hands each event to every callback, and unsubscribes only the callback', () => {
    const hub = new EventHub();
    const listen = vi.fn((name: string, handler: (payload: unknown) => void) => hub.listen(name, handler));
    const desktop = new DesktopBackend({ invoke: vi.fn(), listen } as unknown as Transport);
    const first = vi.fn();
    const second = vi.fn();
    const offFirst = desktop.onEvent(first);
    desktop.onEvent(second);
    expect(listen.mock.calls.map(([name]) => name)).toEqual([
      'mail://changed',
      'conn://state',
      'op://rejected',
      'outbox://changed',
      'accounts://changed',
      'store://status',
    ]);
    hub.emit('conn://state', { state: 'offline' });
    offFirst();
    hub.emit('op://rejected', { accountId: 'a', description: 'x' });
    expect(first.mock.calls).toEqual([[{ kind: 'conn-state', state: 'offline', authFailed: false }]]);
    expect(second).toHaveBeenCalledTimes(2);
    expect(listen).toHaveBeenCalledTimes(6);
  });
});

describe('what each event does to the cache and the status', () => {
  const seeded = () => {
    const client = createQueryClient();
    for (const key of [
      keys.accounts(),
      keys.mailboxes('a'),
      keys.mailboxes('b'),
      keys.threads('a', 'm'),
      keys.thread('a', 't'),
      keys.threads('b', 'm'),
      keys.body('a', 'e'),
      keys.search(undefined, 'q'),
      keys.outbox(),
    ]) {
      client.setQueryData(key, {});
    }
    return client;
  };
  const invalidated = (client: ReturnType<typeof createQueryClient>) =>
    client
      .getQueryCache()
      .getAll()
      .filter((q) => q.state.isInvalidated)
      .map((q) => q.queryKey.join('/'))
      .sort();

  it.each<[string, BackendEvent, string[]]>([
    [
      'mail-changed',
      { kind: 'mail-changed', accountId: 'a', mailboxIds: [] },
      ['mailboxes/a', 'search/all/q', 'thread/a/t', 'threads/a/m'],
    ],
    ['outbox-changed', { kind: 'outbox-changed' }, ['outbox']],
    // A sign-out or a removal cancels the account's unsent messages: the outbox is read again.
    ['accounts-changed', { kind: 'accounts-changed' }, ['accounts', 'mailboxes/a', 'mailboxes/b', 'outbox']],
    ['conn-state', { kind: 'conn-state', state: 'polling', authFailed: false }, []],
    ['op-rejected', { kind: 'op-rejected', description: 'x', accountId: 'a' }, []],
  ])('%s', async (_name, event, expected) => {
    const client = seeded();
    handleBackendEvent(client, event);
    expect(invalidated(client)).toEqual(expected);
  });

  it('a mail change never marks the page synced: it asks the core again, as a connection change and an outbox change do', () => {
    useSyncStatus.setState({ syncingPhase: 'Fetching older mail', lastSyncedAt: null });
    const refresh = vi.fn();
    handleBackendEvent(createQueryClient(), { kind: 'mail-changed', accountId: 'a', mailboxIds: [] }, refresh);
    expect(useSyncStatus.getState()).toMatchObject({ syncingPhase: 'Fetching older mail', lastSyncedAt: null });
    expect(refresh).toHaveBeenCalledTimes(1);
    handleBackendEvent(createQueryClient(), { kind: 'conn-state', state: 'offline', authFailed: true }, refresh);
    expect(useSyncStatus.getState()).toMatchObject({ connection: 'offline', authFailed: true });
    expect(refresh).toHaveBeenCalledTimes(2);
    handleBackendEvent(createQueryClient(), { kind: 'outbox-changed' }, refresh);
    expect(refresh).toHaveBeenCalledTimes(3);
    // A sign-out changes the pending count (its unsent messages are cancelled).
    handleBackendEvent(createQueryClient(), { kind: 'accounts-changed' }, refresh);
    expect(refresh).toHaveBeenCalledTimes(4);
  });

  it('two rejections with the same text are two distinct values', () => {
    const client = createQueryClient();
    handleBackendEvent(client, { kind: 'op-rejected', description: 'same', accountId: 'a' });
    const first = useSyncStatus.getState().lastOpRejection;
    handleBackendEvent(client, { kind: 'op-rejected', description: 'same', accountId: 'a' });
    expect(first).toEqual({ seq: 1, description: 'same', accountId: 'a' });
    expect(useSyncStatus.getState().lastOpRejection).toEqual({ seq: 2, description: 'same', accountId: 'a' });
  });
});

describe('the outbox count', () => {
  it('counts the entries on their way and the failed ones, never the sent or cancelled', () => {
    const states: OutboxState[] = ['scheduled', 'queued', 'sending', 'sent', 'failed_retryable', 'failed', 'cancelled'];
    const entries = states.map((state, i) => ({ id: String(i), state }) as OutboxEntry);
    expect(countPendingOutbox(entries)).toBe(5);
  });
});

describe('useBackendEvents', () => {
  function mount() {
    const client = createQueryClient();
    const Probe = () => {
      useBackendEvents();
      return null;
    };
    return { client, ...render(createElement(QueryClientProvider, { client }, createElement(Probe))) };
  }

  it('seeds the status, then follows events', async () => {
    backend = fakeBackend({
      getSyncStatus: async () => ({ connection: 'polling', lastSyncedAt: 42, syncingPhase: 'Backfill', authFailed: false, accounts: null }),
    });
    expect(useSyncStatus.getState().connection).toBe('offline');
    mount();
    await eventually(() =>
      expect(useSyncStatus.getState()).toMatchObject({ connection: 'polling', lastSyncedAt: 42, syncingPhase: 'Backfill' }),
    );
    await eventually(() => expect(backend.listeners.size).toBe(1));
    backend.emit({ kind: 'conn-state', state: 'push', authFailed: false });
    expect(useSyncStatus.getState().connection).toBe('push');
  });

  it('re-reads the status on a mail change, and keeps only the newest answer', async () => {
    const answers: Array<(s: unknown) => void> = [];
    const status = (connection: string, lastSyncedAt: number) => ({
      connection,
      lastSyncedAt,
      syncingPhase: null,
      authFailed: false,
      accounts: [],
    });
    backend = fakeBackend({ getSyncStatus: () => new Promise((resolve) => answers.push(resolve)) });
    mount();
    await eventually(() => expect(backend.listeners.size).toBe(1));
    answers.shift()!(status('push', 10));
    await eventually(() => expect(useSyncStatus.getState().lastSyncedAt).toBe(10));
    backend.emit({ kind: 'mail-changed', accountId: 'a', mailboxIds: [] });
    backend.emit({ kind: 'mail-changed', accountId: 'a', mailboxIds: [] });
    expect(answers).toHaveLength(2);
    // The later read answers first; the earlier one, older, is dropped.
    answers[1]!(status('push', 30));
    await eventually(() => expect(useSyncStatus.getState().lastSyncedAt).toBe(30));
    answers[0]!(status('push', 20));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(useSyncStatus.getState().lastSyncedAt).toBe(30);
    // A read on its way when the connection drops says nothing of the drop.
    backend.emit({ kind: 'mail-changed', accountId: 'a', mailboxIds: [] });
    backend.emit({ kind: 'conn-state', state: 'offline', authFailed: true });
    answers[2]!(status('push', 40));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(useSyncStatus.getState()).toMatchObject({ connection: 'offline', authFailed: true, lastSyncedAt: 30 });
    answers[3]!({ ...status('offline', 40), authFailed: true });
    await eventually(() => expect(useSyncStatus.getState().lastSyncedAt).toBe(40));
  });

  it('re-reads the status on a slow timer', async () => {
    vi.useFakeTimers({ toFake: ['setInterval'] });
    backend = fakeBackend();
    try {
      mount();
      await eventually(() => expect(backend.listeners.size).toBe(1));
      expect(backend.getSyncStatus).toHaveBeenCalledTimes(1);
      vi.advanceTimersByTime(STATUS_REFRESH_MS);
      expect(backend.getSyncStatus).toHaveBeenCalledTimes(2);
    } finally {
      vi.useRealTimers();
    }
  });

  it('a failed seed leaves the status as it was', async () => {
    backend = fakeBackend({
      getSyncStatus: async () => Promise.reject(new Error('store is closed')),
      getUnsentWork: async () => Promise.reject(new Error('store is closed')),
    });
    mount();
    await eventually(() => expect(backend.listeners.size).toBe(1));
    expect(useSyncStatus.getState()).toMatchObject(INITIAL_SYNC_STATUS);
  });

  it('after unmounting, events are no longer handled and a late seed is dropped', async () => {
    let answer!: (s: unknown) => void;
    backend = fakeBackend({ getSyncStatus: () => new Promise((resolve) => (answer = resolve)) });
    const { unmount } = mount();
    await eventually(() => expect(backend.listeners.size).toBe(1));
    unmount();
    expect(backend.listeners.size).toBe(0);
    answer({ connection: 'push', lastSyncedAt: 1, syncingPhase: null, authFailed: false, accounts: [] });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(useSyncStatus.getState().connection).toBe('offline');
  });
});
