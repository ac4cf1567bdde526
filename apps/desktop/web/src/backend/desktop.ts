// `DesktopBackend`: the rows of `PAGE_COMMANDS` as methods, each sending its
// command with exactly the argument object the shell reads, and the page's
// one subscription to the shell's events. Loaded with the main script; runs
// over any transport.
import { PAGE_COMMANDS, type Backend, type BackendEvent, type Row, type RowMethods } from './backend';
import { shownText } from './shownText';
import type { Transport } from './transport';
import type { ConnStatePayload, MailChangedPayload, OpRejectedPayload } from './types';

/** The events the page listens to; `sync://progress` is not among them. */
export const LISTENED_EVENTS = [
  'mail://changed',
  'conn://state',
  'op://rejected',
  'outbox://changed',
  'accounts://changed',
  'store://status',
] as const;

/** Maps a shell event to its page form; null for anything else. */
export function toBackendEvent(name: string, payload: unknown): BackendEvent | null {
  const p = (payload ?? {}) as Record<string, unknown>;
  switch (name) {
    case 'mail://changed': {
      const { accountId, mailboxIds } = p as Partial<MailChangedPayload>;
      if (typeof accountId !== 'string') return null;
      return { kind: 'mail-changed', accountId, mailboxIds: Array.isArray(mailboxIds) ? mailboxIds : [] };
    }
    case 'conn://state': {
      const { state, authFailed } = p as Partial<ConnStatePayload>;
      if (state !== 'push' && state !== 'polling' && state !== 'offline') return null;
      return { kind: 'conn-state', state, authFailed: authFailed === true };
    }
    case 'op://rejected': {
      const { description, accountId } = p as Partial<OpRejectedPayload>;
      return {
        kind: 'op-rejected',
        description: typeof description === 'string' ? shownText(description) : '',
        accountId: typeof accountId === 'string' ? accountId : null,
      };
    }
    case 'outbox://changed':
      return { kind: 'outbox-changed' };
    case 'accounts://changed':
      return { kind: 'accounts-changed' };
    case 'store://status':
      return { kind: 'store-status' };
    default:
      return null;
  }
}

/**
 * A class whose methods are the rows of `rows`, each sending its command over
 * the transport its constructor is given.
 */
function rowMethods<T extends Record<string, Row<never, unknown>>>(rows: T) {
  class Methods {
    constructor(protected readonly transport: Transport) {}
  }
  for (const [name, r] of Object.entries(rows)) {
    Object.defineProperty(Methods.prototype, name, {
      value(this: Methods, ...args: unknown[]) {
        return r.send(this.transport, args as never);
      },
      writable: true,
      configurable: true,
    });
  }
  // The rows' methods exist once the loop above has run: typed here, not declared.
  return Methods as new (transport: Transport) => Methods & RowMethods<T>;
}

export class DesktopBackend extends rowMethods(PAGE_COMMANDS) implements Backend {
  private readonly callbacks = new Set<(event: BackendEvent) => void>();
  private subscribed = false;

  onEvent(callback: (event: BackendEvent) => void): () => void {
    if (!this.subscribed) {
      // One subscription per name for the page's life; callbacks come and go.
      this.subscribed = true;
      for (const name of LISTENED_EVENTS) {
        this.transport.listen(name, (payload) => {
          const event = toBackendEvent(name, payload);
          if (!event) return;
          for (const cb of [...this.callbacks]) cb(event);
        });
      }
    }
    this.callbacks.add(callback);
    return () => {
      this.callbacks.delete(callback);
    };
  }
}
