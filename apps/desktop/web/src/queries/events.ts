// The core's live events, turned into cache invalidation and status-bar state.
import { useQueryClient, type QueryClient } from '@tanstack/react-query';
import { useEffect } from 'react';
import type { BackendEvent } from '../backend';
import type { OutboxEntry } from '../backend/types';
import { useSyncStatus } from '../stores/syncStatus';
import { backendClient } from './backendClient';
import { invalidateAccountMail } from './cache';
import { keys } from './keys';

/** A fallback for missed outbox events. */
export const OUTBOX_RECOUNT_MS = 30_000;

/**
 * The outbox chip's count: every entry that is neither sent nor cancelled.
 * Failed entries count too — they wait for the user's retry. The shell's
 * mirror of the outbox list uses the same rule, so the two feeds agree.
 */
export function countPendingOutbox(entries: readonly OutboxEntry[]): number {
  return entries.filter((e) => e.state !== 'sent' && e.state !== 'cancelled').length;
}

export function handleBackendEvent(client: QueryClient, event: BackendEvent, recountOutbox: () => void): void {
  const status = useSyncStatus.getState();
  switch (event.kind) {
    case 'mail-changed':
      void invalidateAccountMail(client, event.accountId);
      status.markSynced();
      break;
    case 'outbox-changed':
      void client.invalidateQueries({ queryKey: keys.outbox() });
      recountOutbox();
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
    let timer: ReturnType<typeof setInterval> | undefined;
    void backendClient().then((backend) => {
      if (!live) return;
      const recount = () => {
        backend.getOutbox().then(
          (entries) => {
            if (live) useSyncStatus.getState().setOutboxCount(countPendingOutbox(entries));
          },
          () => {},
        );
      };
      backend.getSyncStatus().then(
        (status) => {
          if (live) useSyncStatus.getState().seed(status);
        },
        () => {},
      );
      recount();
      timer = setInterval(recount, OUTBOX_RECOUNT_MS);
      unsubscribe = backend.onEvent((event) => handleBackendEvent(client, event, recount));
    });
    return () => {
      live = false;
      unsubscribe();
      clearInterval(timer);
    };
  }, [client]);
}
