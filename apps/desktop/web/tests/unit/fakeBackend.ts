// A Backend whose methods are mocks over a little data, with an event pump.
import { vi } from 'vitest';
import type { Backend, BackendEvent } from '../../src/backend';

export type FakeBackend = { [K in keyof Backend]: ReturnType<typeof vi.fn> } & {
  emit(event: BackendEvent): void;
  listeners: Set<(event: BackendEvent) => void>;
};

export function fakeBackend(overrides: Partial<Record<keyof Backend, (...args: never[]) => unknown>> = {}): FakeBackend {
  const listeners = new Set<(event: BackendEvent) => void>();
  const none = async () => undefined;
  const impl: Record<string, (...args: never[]) => unknown> = {
    listAccounts: async () => [],
    removeAccount: none,
    signOut: none,
    listMailboxes: async () => [],
    queryThreads: async () => ({ items: [], nextCursor: null }),
    getThread: none,
    getMessageBody: none,
    search: async () => ({ items: [], nextCursor: null }),
    setKeywords: none,
    moveThreads: none,
    deleteThreads: none,
    setSpam: none,
    saveDraft: async () => ({ localId: 'l1' }),
    sendDraft: async () => ({ outboxId: '1' }),
    cancelSend: none,
    retrySend: none,
    getOutbox: async () => [],
    listContacts: async () => [],
    autocompleteRecipients: async () => [],
    listEvents: async () => [],
    getSyncStatus: async () => ({ connection: 'push', lastSyncedAt: null, syncingPhase: null, authFailed: false, accounts: [] }),
    getUnsentWork: async () => ({ pendingChanges: 0, unsentMessages: 0, failedMessages: 0 }),
    getSignInIdentity: async () => null,
    searchPlainWords: async () => [],
    getMcpStatus: none,
    setMcpConfig: none,
    regenerateMcpToken: none,
    ...overrides,
  };
  const fake = Object.fromEntries(Object.entries(impl).map(([k, f]) => [k, vi.fn(f)])) as unknown as FakeBackend;
  fake.onEvent = vi.fn((cb: (event: BackendEvent) => void) => {
    listeners.add(cb);
    return () => listeners.delete(cb);
  });
  fake.listeners = listeners;
  fake.emit = (event) => {
    for (const cb of [...listeners]) cb(event);
  };
  return fake;
}
