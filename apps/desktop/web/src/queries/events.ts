// The core's live events, turned into cache invalidation and re-reads of
// the core's status.
import { useQueryClient, type QueryClient } from '@tanstack/react-query';
import { useEffect } from 'react';
import type { Backend, BackendEvent } from '../backend';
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

/** How often the status is re-read when no event asks for it: relative times tick on the page meanwhile. */
export const STATUS_REFRESH_MS = 30_000;
/**
 * While changes or messages wait, how soon the counts are read again: the
 * pass that pushes a change announces nothing when the server's copy then
 * matches, and the bar should not say "waiting" for half a minute after.
 */
export const WAITING_REFRESH_MS = 2_000;

/**
 * Applies one event. `refreshStatus` re-reads the core's status: the page
 * never marks itself synced, since a mail change may be a local one that
 * has not reached the server.
 */
export function handleBackendEvent(client: QueryClient, event: BackendEvent, refreshStatus: () => void = () => {}): void {
  const status = useSyncStatus.getState();
  switch (event.kind) {
    case 'mail-changed':
      void invalidateAccountMail(client, event.accountId);
      refreshStatus();
      break;
    case 'outbox-changed':
      // The chip follows the outbox list (the shell's mirror of it): a
      // re-read replaces the one in flight, so an older answer never wins.
      void client.invalidateQueries({ queryKey: keys.outbox() });
      // The status line counts the messages still to go.
      refreshStatus();
      break;
    case 'conn-state':
      status.setConnection(event.state, event.authFailed);
      refreshStatus();
      break;
    case 'op-rejected':
      // The core's revert is followed by its own mail-changed event.
      status.pushOpRejection(event.description, event.accountId);
      break;
    case 'accounts-changed':
      // Every account's mailboxes: a revoked account's id is no longer known here.
      void client.invalidateQueries({ queryKey: keys.accounts() });
      void client.invalidateQueries({ queryKey: keys.allMailboxes() });
      // A sign-out or a removal cancels the account's mail still on its way,
      // without an outbox event for each entry: the outbox, its chip and the
      // status's count of unsent mail are read again.
      void client.invalidateQueries({ queryKey: keys.outbox() });
      refreshStatus();
      break;
    case 'store-status':
      refreshStatus();
      break;
  }
}

/**
 * Reads the core's status and its count of unsent work into the store. Only
 * the newest answer of each counts: one that a later read (or, for the
 * status, a connection event) has overtaken is dropped. While work waits,
 * the counts are read again after `WAITING_REFRESH_MS`.
 */
export function statusReader(backend: Pick<Backend, 'getSyncStatus' | 'getUnsentWork'>, live: () => boolean) {
  let asked = 0;
  let settled = 0;
  let countsAsked = 0;
  let countsSettled = 0;
  let again: ReturnType<typeof setTimeout> | undefined;
  const readCounts = () => {
    const seq = ++countsAsked;
    clearTimeout(again);
    backend.getUnsentWork().then(
      (answer) => {
        if (!live() || seq <= countsSettled) return;
        countsSettled = seq;
        useSyncStatus.getState().setUnsent(answer);
        if (answer.pendingChanges + answer.unsentMessages > 0) again = setTimeout(() => live() && readCounts(), WAITING_REFRESH_MS);
      },
      () => {},
    );
  };
  return {
    read(): void {
      const seq = ++asked;
      backend.getSyncStatus().then(
        (answer) => {
          if (!live() || seq <= settled) return;
          settled = seq;
          useSyncStatus.getState().seed(answer);
        },
        () => {},
      );
      readCounts();
    },
    stop(): void {
      clearTimeout(again);
    },
    /** What the store holds now is newer than every read still on its way. */
    overtake(): void {
      settled = asked;
    },
  };
}

/** Mounted once, by the application shell, for as long as the shell is shown. */
export function useBackendEvents(): void {
  const client = useQueryClient();
  useEffect(() => {
    let live = true;
    let unsubscribe: () => void = () => {};
    let timer: ReturnType<typeof setInterval> | undefined;
    let stopReader = () => {};
    void backendClient().then((backend) => {
      if (!live) return;
      const status = statusReader(backend, () => live);
      stopReader = status.stop;
      status.read();
      timer = setInterval(status.read, STATUS_REFRESH_MS);
      unsubscribe = backend.onEvent((event) => {
        if (event.kind === 'conn-state') status.overtake();
        handleBackendEvent(client, event, status.read);
      });
    });
    return () => {
      live = false;
      unsubscribe();
      clearInterval(timer);
      stopReader();
    };
  }, [client]);
}
