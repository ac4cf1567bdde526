// `Backend`: the page's one gateway to the core. Each method is a row of
// `PAGE_COMMANDS`: the command it sends, how the method's arguments make the
// command's argument object, and what the page keeps of the answer, all
// checked by the compiler against the command's entry in `Commands`. A new
// command is that entry, one row here and the fixture's keys and handler
// (fixture/args.ts, fixture/server.ts). Beside the rows, `onEvent` is the one
// subscription to the events the page listens to. The window's own commands
// (the updater, the restart, its colour) are the desktop platform's
// (platform.ts).
import {
  shownAccount,
  shownBody,
  shownContact,
  shownEvent,
  shownHit,
  shownMailbox,
  shownOutboxEntry,
  shownPage,
  shownThread,
} from './shownText';
import type { Transport } from './transport';
import type {
  CommandArgs,
  CommandName,
  CommandResult,
  ConnectionState,
  ContactsQuery,
  DeleteThreadsArgs,
  DraftPayload,
  EventsQuery,
  LoginOidcArgs,
  LoginPasswordArgs,
  McpConfigUpdate,
  MoveThreadsArgs,
  ResendMfaCodeArgs,
  RestoreMailboxesArgs,
  SearchQuery,
  SetKeywordsArgs,
  SetSpamArgs,
  SyncStatus,
  ThreadQuery,
  VerifyMfaCodeArgs,
} from './types';

/** A page command: a method taking `A` and answering `R`, sent as one command. */
export interface Row<A extends unknown[], R> {
  readonly send: (transport: Transport, args: A) => Promise<R>;
}

/** `X` with no key that `T` lacks: an argument object the shell would not read is refused. */
type Exactly<X, T> = X & Record<Exclude<keyof X, keyof T>, never>;

/**
 * The row of command `cmd`: `args` makes its argument object from the
 * method's arguments, `shown` what the page keeps of its answer (the answer
 * itself when left out; `noResult` for none).
 */
export function row<C extends CommandName, A extends unknown[], X extends CommandArgs<C>>(
  cmd: C,
  args: (...a: A) => Exactly<X, CommandArgs<C>>,
): Row<A, CommandResult<C>>;
export function row<C extends CommandName, A extends unknown[], X extends CommandArgs<C>, R>(
  cmd: C,
  args: (...a: A) => Exactly<X, CommandArgs<C>>,
  shown: (result: CommandResult<C>) => R,
): Row<A, R>;
export function row<A extends unknown[]>(
  cmd: CommandName,
  args: (...a: A) => object,
  shown: (result: unknown) => unknown = (result) => result,
): Row<A, unknown> {
  return { send: async (transport, a) => shown(await transport.invoke(cmd, args(...a) as never)) };
}

/** The answer of a command that answers null, kept as nothing. */
export const noResult = (_result: null): void => undefined;

/** A list answer with `shown` applied to each item. */
const each =
  <T>(shown: (item: T) => T) =>
  (items: T[]): T[] =>
    items.map(shown);

/** The page's commands, one row per method of `Backend`. */
export const PAGE_COMMANDS = {
  listAccounts: row('list_accounts', () => ({}), each(shownAccount)),
  removeAccount: row('remove_account', (accountId: string) => ({ accountId }), noResult),
  signOut: row('sign_out', () => ({}), noResult),
  listMailboxes: row('list_mailboxes', (accountId: string) => ({ accountId }), each(shownMailbox)),
  queryThreads: row(
    'query_threads',
    ({ accountId, mailboxId, limit, cursor }: ThreadQuery) => ({
      q: cursor === undefined ? { accountId, mailboxId, limit } : { accountId, mailboxId, limit, cursor },
    }),
    shownPage,
  ),
  getThread: row('get_thread', (accountId: string, threadId: string) => ({ accountId, threadId }), shownThread),
  getMessageBody: row('get_message_body', (accountId: string, emailId: string) => ({ accountId, emailId }), shownBody),
  search: row(
    'search',
    (q: SearchQuery) => {
      const args: SearchQuery = { query: q.query, limit: q.limit };
      if (q.accountId !== undefined) args.accountId = q.accountId;
      if (q.cursor !== undefined) args.cursor = q.cursor;
      return { q: args };
    },
    shownPage,
  ),
  setKeywords: row('set_keywords', (p: SetKeywordsArgs) => ({ p }), noResult),
  moveThreads: row('move_threads', (p: MoveThreadsArgs) => ({ p })),
  deleteThreads: row('delete_threads', (p: DeleteThreadsArgs) => ({ p })),
  restoreMailboxes: row('restore_mailboxes', (p: RestoreMailboxesArgs) => ({ p })),
  setSpam: row('set_spam', (p: SetSpamArgs) => ({ p })),
  saveDraft: row('save_draft', (d: DraftPayload) => ({ d })),
  sendDraft: row('send_draft', (localId: string) => ({ localId })),
  cancelSend: row('cancel_send', (outboxId: string) => ({ outboxId }), noResult),
  retrySend: row('retry_send', (outboxId: string) => ({ outboxId }), noResult),
  getOutbox: row('get_outbox', () => ({}), each(shownOutboxEntry)),
  listContacts: row('list_contacts', (q: ContactsQuery | null) => ({ q: q ?? null }), each(shownContact)),
  autocompleteRecipients: row('autocomplete_recipients', (prefix: string, limit: number) => ({ prefix, limit }), each(shownHit)),
  listEvents: row('list_events', (q: EventsQuery) => ({ q: { startUtc: q.startUtc, endUtc: q.endUtc } }), each(shownEvent)),
  getSyncStatus: row(
    'get_sync_status',
    () => ({}),
    // A core that predates the authentication flag and the accounts' own times leaves them out.
    (s): SyncStatus => ({
      connection: s.connection,
      lastSyncedAt: s.lastSyncedAt ?? null,
      syncingPhase: s.syncingPhase ?? null,
      authFailed: s.authFailed === true,
      accounts: Array.isArray(s.accounts) ? s.accounts : null,
      storeError: s.storeError ?? null,
      pushSince: s.pushSince ?? null,
      keychainError: s.keychainError ?? null,
    }),
  ),
  /** What signing out now would lose. */
  getUnsentWork: row('get_unsent_work', () => ({})),
  /** The stored sign-in's server and address; null when there is none. */
  getSignInIdentity: row('get_sign_in_identity', () => ({})),
  /** The terms of a search query that look like syntax but are searched as plain words. */
  searchPlainWords: row('search_plain_words', (query: string) => ({ query })),
  /** Connects again, reading the keychain again first. */
  reconnect: row('reconnect', () => ({}), noResult),
  discoverLoginMethods: row('discover_login_methods', (host: string) => ({ host })),
  loginPassword: row('login_password', (a: LoginPasswordArgs) => ({ args: a })),
  resendMfaCode: row('resend_mfa_code', (a: ResendMfaCodeArgs) => ({ args: a }), noResult),
  verifyMfaCode: row('verify_mfa_code', (a: VerifyMfaCodeArgs) => ({ args: a })),
  loginOidc: row('login_oidc', (a: LoginOidcArgs) => ({ args: a })),
  /** What each dropped file is, read by the shell (a drop carries only paths). */
  statDroppedFiles: row('stat_dropped_files', (paths: string[]) => ({ paths })),
  getMcpStatus: row('mcp_status', () => ({})),
  setMcpConfig: row('mcp_set_config', (u: McpConfigUpdate) => ({ u })),
  regenerateMcpToken: row('mcp_regenerate_token', () => ({})),
};

/** The method a row stands for. */
type Method<T> = T extends Row<infer A, infer R> ? (...args: A) => Promise<R> : never;

/** Every row of `rows` as a method. */
export type RowMethods<T> = { [K in keyof T]: Method<T[K]> };

export type BackendEvent =
  | { kind: 'mail-changed'; accountId: string; mailboxIds: string[] }
  | { kind: 'conn-state'; state: ConnectionState; authFailed: boolean }
  /** `accountId` null from a shell that does not name it. */
  | { kind: 'op-rejected'; description: string; accountId: string | null }
  | { kind: 'outbox-changed' }
  | { kind: 'accounts-changed' }
  /** A sync pass failed on the local store, or got through again: the status says which. */
  | { kind: 'store-status' };

export interface Backend extends RowMethods<typeof PAGE_COMMANDS> {
  /** Returns a function that removes `callback` again. */
  onEvent(callback: (event: BackendEvent) => void): () => void;
}
