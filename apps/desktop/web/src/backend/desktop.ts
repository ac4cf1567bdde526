// `DesktopBackend`: each method is one command with exactly the argument
// object the shell reads. Loaded on demand; runs over either transport.
import type { Backend, BackendEvent } from './backend';
import {
  shownAccount,
  shownBody,
  shownContact,
  shownEvent,
  shownHit,
  shownMailbox,
  shownOutboxEntry,
  shownPage,
  shownText,
  shownThread,
} from './shownText';
import type { Transport } from './transport';
import type {
  ConnStatePayload,
  ContactsQuery,
  DeleteThreadsArgs,
  DraftPayload,
  EventsQuery,
  LoginOidcArgs,
  LoginPasswordArgs,
  MailChangedPayload,
  McpConfigUpdate,
  MoveThreadsArgs,
  RestoreMailboxesArgs,
  ResendMfaCodeArgs,
  OpRejectedPayload,
  SearchQuery,
  SetKeywordsArgs,
  SetSpamArgs,
  SyncStatus,
  ThreadQuery,
  VerifyMfaCodeArgs,
} from './types';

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

export class DesktopBackend implements Backend {
  private readonly callbacks = new Set<(event: BackendEvent) => void>();
  private subscribed = false;

  constructor(private readonly transport: Transport) {}

  async listAccounts() {
    return (await this.transport.invoke('list_accounts', {})).map(shownAccount);
  }
  async removeAccount(accountId: string) {
    await this.transport.invoke('remove_account', { accountId });
  }
  async signOut() {
    await this.transport.invoke('sign_out', {});
  }
  async listMailboxes(accountId: string) {
    return (await this.transport.invoke('list_mailboxes', { accountId })).map(shownMailbox);
  }
  async queryThreads(q: ThreadQuery) {
    const { accountId, mailboxId, limit, cursor } = q;
    const page = await this.transport.invoke('query_threads', {
      q: cursor === undefined ? { accountId, mailboxId, limit } : { accountId, mailboxId, limit, cursor },
    });
    return shownPage(page);
  }
  async getThread(accountId: string, threadId: string) {
    return shownThread(await this.transport.invoke('get_thread', { accountId, threadId }));
  }
  async getMessageBody(accountId: string, emailId: string) {
    return shownBody(await this.transport.invoke('get_message_body', { accountId, emailId }));
  }
  async search(q: SearchQuery) {
    const args: SearchQuery = { query: q.query, limit: q.limit };
    if (q.accountId !== undefined) args.accountId = q.accountId;
    if (q.cursor !== undefined) args.cursor = q.cursor;
    return shownPage(await this.transport.invoke('search', { q: args }));
  }
  async setKeywords(p: SetKeywordsArgs) {
    await this.transport.invoke('set_keywords', { p });
  }
  moveThreads(p: MoveThreadsArgs) {
    return this.transport.invoke('move_threads', { p });
  }
  deleteThreads(p: DeleteThreadsArgs) {
    return this.transport.invoke('delete_threads', { p });
  }
  restoreMailboxes(p: RestoreMailboxesArgs) {
    return this.transport.invoke('restore_mailboxes', { p });
  }
  setSpam(p: SetSpamArgs) {
    return this.transport.invoke('set_spam', { p });
  }
  saveDraft(d: DraftPayload) {
    return this.transport.invoke('save_draft', { d });
  }
  sendDraft(localId: string) {
    return this.transport.invoke('send_draft', { localId });
  }
  async cancelSend(outboxId: string) {
    await this.transport.invoke('cancel_send', { outboxId });
  }
  async retrySend(outboxId: string) {
    await this.transport.invoke('retry_send', { outboxId });
  }
  async getOutbox() {
    return (await this.transport.invoke('get_outbox', {})).map(shownOutboxEntry);
  }
  async listContacts(q: ContactsQuery | null) {
    return (await this.transport.invoke('list_contacts', { q: q ?? null })).map(shownContact);
  }
  async autocompleteRecipients(prefix: string, limit: number) {
    return (await this.transport.invoke('autocomplete_recipients', { prefix, limit })).map(shownHit);
  }
  async listEvents(q: EventsQuery) {
    return (await this.transport.invoke('list_events', { q: { startUtc: q.startUtc, endUtc: q.endUtc } })).map(shownEvent);
  }
  async getSyncStatus(): Promise<SyncStatus> {
    const s = await this.transport.invoke('get_sync_status', {});
    // A core that predates the authentication flag and the accounts' own times leaves them out.
    return {
      connection: s.connection,
      lastSyncedAt: s.lastSyncedAt ?? null,
      syncingPhase: s.syncingPhase ?? null,
      authFailed: s.authFailed === true,
      accounts: Array.isArray(s.accounts) ? s.accounts : null,
      storeError: s.storeError ?? null,
      pushSince: s.pushSince ?? null,
      keychainError: s.keychainError ?? null,
    };
  }
  getUnsentWork() {
    return this.transport.invoke('get_unsent_work', {});
  }
  getSignInIdentity() {
    return this.transport.invoke('get_sign_in_identity', {});
  }
  searchPlainWords(query: string) {
    return this.transport.invoke('search_plain_words', { query });
  }
  async reconnect() {
    await this.transport.invoke('reconnect', {});
  }
  discoverLoginMethods(host: string) {
    return this.transport.invoke('discover_login_methods', { host });
  }
  loginPassword(args: LoginPasswordArgs) {
    return this.transport.invoke('login_password', { args });
  }
  async resendMfaCode(args: ResendMfaCodeArgs) {
    await this.transport.invoke('resend_mfa_code', { args });
  }
  verifyMfaCode(args: VerifyMfaCodeArgs) {
    return this.transport.invoke('verify_mfa_code', { args });
  }
  loginOidc(args: LoginOidcArgs) {
    return this.transport.invoke('login_oidc', { args });
  }
  statDroppedFiles(paths: string[]) {
    return this.transport.invoke('stat_dropped_files', { paths });
  }
  getMcpStatus() {
    return this.transport.invoke('mcp_status', {});
  }
  setMcpConfig(u: McpConfigUpdate) {
    return this.transport.invoke('mcp_set_config', { u });
  }
  regenerateMcpToken() {
    return this.transport.invoke('mcp_regenerate_token', {});
  }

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
