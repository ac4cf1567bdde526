// `Backend`: the page's one gateway to the core. One method per command the
// page calls, its arguments and its result taken from the command's type in
// `Commands`, and one subscription to the events the page listens to. The
// window's own commands (the updater, the restart, its colour) are the
// desktop platform's (platform.ts).
import type { CommandArgs, CommandName, CommandResult, ConnectionState } from './types';

/** The result of command `C`. */
type Answer<C extends CommandName> = Promise<CommandResult<C>>;
/** Argument `K` of command `C`. */
type Arg<C extends CommandName, K extends keyof CommandArgs<C>> = CommandArgs<C>[K];

export type BackendEvent =
  | { kind: 'mail-changed'; accountId: string; mailboxIds: string[] }
  | { kind: 'conn-state'; state: ConnectionState; authFailed: boolean }
  /** `accountId` null from a shell that does not name it. */
  | { kind: 'op-rejected'; description: string; accountId: string | null }
  | { kind: 'outbox-changed' }
  | { kind: 'accounts-changed' }
  /** A sync pass failed on the local store, or got through again: the status says which. */
  | { kind: 'store-status' };

export interface Backend {
  listAccounts(): Answer<'list_accounts'>;
  removeAccount(accountId: Arg<'remove_account', 'accountId'>): Promise<void>;
  signOut(): Promise<void>;
  listMailboxes(accountId: Arg<'list_mailboxes', 'accountId'>): Answer<'list_mailboxes'>;
  queryThreads(q: Arg<'query_threads', 'q'>): Answer<'query_threads'>;
  getThread(accountId: Arg<'get_thread', 'accountId'>, threadId: Arg<'get_thread', 'threadId'>): Answer<'get_thread'>;
  getMessageBody(accountId: Arg<'get_message_body', 'accountId'>, emailId: Arg<'get_message_body', 'emailId'>): Answer<'get_message_body'>;
  search(q: Arg<'search', 'q'>): Answer<'search'>;
  setKeywords(p: Arg<'set_keywords', 'p'>): Promise<void>;
  moveThreads(p: Arg<'move_threads', 'p'>): Answer<'move_threads'>;
  deleteThreads(p: Arg<'delete_threads', 'p'>): Answer<'delete_threads'>;
  restoreMailboxes(p: Arg<'restore_mailboxes', 'p'>): Answer<'restore_mailboxes'>;
  setSpam(p: Arg<'set_spam', 'p'>): Answer<'set_spam'>;
  saveDraft(d: Arg<'save_draft', 'd'>): Answer<'save_draft'>;
  sendDraft(localId: Arg<'send_draft', 'localId'>): Answer<'send_draft'>;
  cancelSend(outboxId: Arg<'cancel_send', 'outboxId'>): Promise<void>;
  retrySend(outboxId: Arg<'retry_send', 'outboxId'>): Promise<void>;
  getOutbox(): Answer<'get_outbox'>;
  listContacts(q: Arg<'list_contacts', 'q'>): Answer<'list_contacts'>;
  autocompleteRecipients(
    prefix: Arg<'autocomplete_recipients', 'prefix'>,
    limit: Arg<'autocomplete_recipients', 'limit'>,
  ): Answer<'autocomplete_recipients'>;
  listEvents(q: Arg<'list_events', 'q'>): Answer<'list_events'>;
  getSyncStatus(): Answer<'get_sync_status'>;
  /** What signing out now would lose. */
  getUnsentWork(): Answer<'get_unsent_work'>;
  /** The stored sign-in's server and address; null when there is none. */
  getSignInIdentity(): Answer<'get_sign_in_identity'>;
  /** The terms of a search query that look like syntax but are searched as plain words. */
  searchPlainWords(query: Arg<'search_plain_words', 'query'>): Answer<'search_plain_words'>;
  /** Connects again, reading the keychain again first. */
  reconnect(): Promise<void>;
  discoverLoginMethods(host: Arg<'discover_login_methods', 'host'>): Answer<'discover_login_methods'>;
  loginPassword(a: Arg<'login_password', 'args'>): Answer<'login_password'>;
  resendMfaCode(a: Arg<'resend_mfa_code', 'args'>): Promise<void>;
  verifyMfaCode(a: Arg<'verify_mfa_code', 'args'>): Answer<'verify_mfa_code'>;
  loginOidc(a: Arg<'login_oidc', 'args'>): Answer<'login_oidc'>;
  /** What each dropped file is, read by the shell (a drop carries only paths). */
  statDroppedFiles(paths: Arg<'stat_dropped_files', 'paths'>): Answer<'stat_dropped_files'>;
  getMcpStatus(): Answer<'mcp_status'>;
  setMcpConfig(u: Arg<'mcp_set_config', 'u'>): Answer<'mcp_set_config'>;
  regenerateMcpToken(): Answer<'mcp_regenerate_token'>;
  /** Returns a function that removes `callback` again. */
  onEvent(callback: (event: BackendEvent) => void): () => void;
}
