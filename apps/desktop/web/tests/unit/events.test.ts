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
import { countPendingOutbox, handleBackendEvent } from '../../src/queries/events';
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
    ['conn://state', { state: 'polling' }, { kind: 'conn-state', state: 'polling' }],
    ['conn://state', { state: 'sideways' }, null],
    ['op://rejected', { accountId: 'a', description: 'Move refused' }, { kind: 'op-rejected', description: 'Move refused' }],
    ['outbox://changed', { id: '1', state: 'sent' }, { kind: 'outbox-changed' }],
    ['accounts://changed', { added: ['x'], removed: [] }, { kind: 'accounts-changed' }],
    ['sync://progress', { phase: 'mail', done: 1, total: 2 }, null],
  ])('%s %j', (name, payload, expected) => {
    expect(toBackendEvent(name, payload)).toEqual(expected);
  });

  it('subscribes to the five names once, hands each event to every callback, and unsubscribes only the callback', () => {
    const hub = new EventHub();
    const listen = vi.fn((name: string, handler: (payload: unknown) => void) => hub.listen(name, handler));
    const desktop = new DesktopBackend({ invoke: vi.fn(), listen } as unknown as Transport);
    const first = vi.fn();
    const second = vi.fn();
    const offFirst = desktop.onEvent(first);
    desktop.onEvent(second);
    expect(listen.mock.calls.map(([name]) => name)).toEqual(['mail://changed', 'conn://state', 'op://rejected', 'outbox://changed', 'accounts://changed']);
    hub.emit('conn://state', { state: 'offline' });
    offFirst();
    hub.emit('op://rejected', { accountId: 'a', description: 'x' });
    expect(first.mock.calls).toEqual([[{ kind: 'conn-state', state: 'offline' }]]);
    expect(second).toHaveBeenCalledTimes(2);
    expect(listen).toHaveBeenCalledTimes(5);
  });
});

describe('what each event does to the cache and the status', () => {
  const seeded = () => {
    const client = createQueryClient();
    for (const key of [keys.accounts(), keys.mailboxes('a'), keys.mailboxes('b'), keys.threads('a', 'm'), keys.thread('a', 't'), keys.threads('b', 'm'), keys.body('a', 'e'), keys.search(undefined, 'q'), keys.outbox()]) {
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
    ['mail-changed', { kind: 'mail-changed', accountId: 'a', mailboxIds: [] }, ['mailboxes/a', 'search/all/q', 'thread/a/t', 'threads/a/m']],
    ['outbox-changed', { kind: 'outbox-changed' }, ['outbox']],
    ['accounts-changed', { kind: 'accounts-changed' }, ['accounts', 'mailboxes/a', 'mailboxes/b']],
    ['conn-state', { kind: 'conn-state', state: 'polling' }, []],
    ['op-rejected', { kind: 'op-rejected', description: 'x' }, []],
  ])('%s', async (_name, event, expected) => {
    const client = seeded();
    handleBackendEvent(client, event);
    expect(invalidated(client)).toEqual(expected);
  });

  it('mail-changed marks the time of sync and clears the phase; conn-state sets the connection', () => {
    useSyncStatus.setState({ syncingPhase: 'Fetching older mail', lastSyncedAt: null });
    handleBackendEvent(createQueryClient(), { kind: 'mail-changed', accountId: 'a', mailboxIds: [] });
    expect(useSyncStatus.getState().syncingPhase).toBeNull();
    expect(useSyncStatus.getState().lastSyncedAt).toBeCloseTo(Date.now() / 1000, -1);
    handleBackendEvent(createQueryClient(), { kind: 'conn-state', state: 'polling' });
    expect(useSyncStatus.getState().connection).toBe('polling');
  });

  it('two rejections with the same text are two distinct values', () => {
    const client = createQueryClient();
    handleBackendEvent(client, { kind: 'op-rejected', description: 'same' });
    const first = useSyncStatus.getState().lastOpRejection;
    handleBackendEvent(client, { kind: 'op-rejected', description: 'same' });
    expect(first).toEqual({ seq: 1, description: 'same' });
    expect(useSyncStatus.getState().lastOpRejection).toEqual({ seq: 2, description: 'same' });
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
      getSyncStatus: async () => ({ connection: 'polling', lastSyncedAt: 42, syncingPhase: 'Backfill' }),
    });
    expect(useSyncStatus.getState().connection).toBe('offline');
    mount();
    await eventually(() => expect(useSyncStatus.getState()).toMatchObject({ connection: 'polling', lastSyncedAt: 42, syncingPhase: 'Backfill' }));
    await eventually(() => expect(backend.listeners.size).toBe(1));
    backend.emit({ kind: 'conn-state', state: 'push' });
    expect(useSyncStatus.getState().connection).toBe('push');
  });

  it('a failed seed leaves the status as it was', async () => {
    backend = fakeBackend({ getSyncStatus: async () => Promise.reject(new Error('store is closed')) });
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
    answer({ connection: 'push', lastSyncedAt: 1, syncingPhase: null });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(useSyncStatus.getState().connection).toBe('offline');
  });
});
