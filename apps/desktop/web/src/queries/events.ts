// The core's live events, turned into cache invalidation and status-bar state.
import { useQueryClient, type QueryClient } from '@tanstack/react-query';
import { useEffect } from 'react';
import type { BackendEvent } from '../backend';
import type { OutboxEntry, OutboxState } from '../backend/types';
import { useSyncStatus } from '../stores/syncStatus';
import { backendClient } from './backendClient';
import { invalidateAccountMail } from './cache';
import { keys } from './keys';

/**
 * The outbox chip's count: the entries still on their way (scheduled,
 * queued, sending, waiting to retry) and the failed ones, which wait for the
 * user's retry; never the sent or cancelled ones.
 */
export function countPendingOutbox(entries: readonly OutboxEntry[]): number {
  return entries.filter((e) => WAITING.has(e.state)).length;
}
const WAITING = new Set<OutboxState>(['scheduled', 'queued', 'sending', 'failed_retryable', 'failed']);

export function handleBackendEvent(client: QueryClient, event: BackendEvent): void {
  const status = useSyncStatus.getState();
  switch (event.kind) {
    case 'mail-changed':
      void invalidateAccountMail(client, event.accountId);
      status.markSynced();
      break;
    case 'outbox-changed':
      // The chip follows the outbox list (the shell's mirror of it): a
      // re-read replaces the one in flight, so an older answer never wins.
      void client.invalidateQueries({ queryKey: keys.outbox() });
      break;
    case 'conn-state':
      status.setConnection(event.state);
      break;
    case 'op-rejected':
      // The core's revert is followed by its own mail-changed event.
      status.pushOpRejection(event.description);
      break;
    case 'accounts-changed':
      // Every account's mailboxes: a revoked account's id is no longer known here.
      void client.invalidateQueries({ queryKey: keys.accounts() });
      void client.invalidateQueries({ queryKey: keys.allMailboxes() });
      break;
  }
}

/** Mounted once, by the application shell, for as long as the shell is shown. */
export function useBackendEvents(): void {
  const client = useQueryClient();
  useEffect(() => {
    let live = true;
    let unsubscribe: () => void = () => {};
    void backendClient().then((backend) => {
      if (!live) return;
      backend.getSyncStatus().then(
        (status) => {
          if (live) useSyncStatus.getState().seed(status);
        },
        () => {},
      );
      unsubscribe = backend.onEvent((event) => handleBackendEvent(client, event));
    });
    return () => {
      live = false;
      unsubscribe();
    };
  }, [client]);
}
