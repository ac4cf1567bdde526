// The records the page exchanges with the desktop shell: command results,
// command arguments and event payloads, in their JSON form (camelCase keys,
// absent optional values as null, times in epoch seconds, outbox ids as text).

export type ConnectionState = 'push' | 'polling' | 'offline';

export type MailboxRole = 'inbox' | 'archive' | 'drafts' | 'sent' | 'trash' | 'junk' | 'all' | 'important';

export type OutboxState = 'scheduled' | 'queued' | 'sending' | 'sent' | 'failed_retryable' | 'failed' | 'cancelled';

/** Epoch seconds, UTC. */
export type EpochSeconds = number;

export interface Account {
  id: string;
  /** A display name with the address in angle brackets, or a bare address. */
  name: string;
  isPersonal: boolean;
  isReadOnly: boolean;
}

export interface MailboxRights {
  mayReadItems: boolean;
  mayAddItems: boolean;
  mayRemoveItems: boolean;
  maySetSeen: boolean;
  maySetKeywords: boolean;
  mayCreateChild: boolean;
  mayRename: boolean;
  mayDelete: boolean;
  maySubmit: boolean;
}

export interface Mailbox {
  accountId: string;
  id: string;
  parentId: string | null;
  name: string;
  role: MailboxRole | null;
  sortOrder: number;
  totalEmails: number;
  unreadEmails: number;
  isSubscribed: boolean;
  myRights: MailboxRights;
}

export interface EmailAddress {
  name: string | null;
  email: string;
}

export interface ThreadSummary {
  accountId: string;
  threadId: string;
  subject: string;
  participants: EmailAddress[];
  preview: string;
  newestAt: EpochSeconds;
  emailCount: number;
  unreadCount: number;
  isFlagged: boolean;
  hasAttachment: boolean;
}

export interface MessageEnvelope {
  accountId: string;
  id: string;
  threadId: string;
  from: EmailAddress[];
  to: EmailAddress[];
  cc: EmailAddress[];
  subject: string;
  preview: string;
  receivedAt: EpochSeconds;
  isSeen: boolean;
  isFlagged: boolean;
  isDraft: boolean;
  hasAttachment: boolean;
}

export interface ThreadDetail {
  accountId: string;
  threadId: string;
  subject: string;
  messages: MessageEnvelope[];
}

export interface Attachment {
  partId: string;
  name: string | null;
  mimeType: string;
  size: number;
  isInline: boolean;
}

export interface MessageBody {
  emailId: string;
  text: string;
  /** Null when the message has no HTML part. Blocked remote images carry `data-vantle-blocked-src`. */
  htmlSanitized: string | null;
  attachments: Attachment[];
  hasBlockedRemoteContent: boolean;
  /** The server cut the body short: only its first part was downloaded. */
  isTruncated?: boolean;
}

export interface Contact {
  id: string;
  accountId: string;
  displayName: string;
  emails: string[];
  org: string | null;
}

export interface AutocompleteHit {
  displayName: string;
  email: string;
}

export interface CalendarEvent {
  id: string;
  accountId: string;
  calendarId: string;
  title: string;
  startUtc: EpochSeconds;
  endUtc: EpochSeconds;
  isAllDay: boolean;
  location: string | null;
}

export interface OutboxEntry {
  /** Decimal text of the entry's signed 64-bit id. */
  id: string;
  accountId: string;
  subject: string;
  to: EmailAddress[];
  state: OutboxState;
  attempts: number;
  lastError: string | null;
  createdAt: EpochSeconds;
}

/** One account's own sync: the last pass that completed against the server. */
export interface AccountSyncStatus {
  accountId: string;
  lastSyncedAt: EpochSeconds | null;
}

export interface SyncStatus {
  connection: ConnectionState;
  /** The last pass that completed against the server, over every account; never a local change. */
  lastSyncedAt: EpochSeconds | null;
  syncingPhase: string | null;
  /** The server refused the credentials and no request has succeeded since (the connection is then offline). */
  authFailed: boolean;
  /** Each account's own; null from a core that does not report them one by one. */
  accounts: AccountSyncStatus[] | null;
  /** What keeps the local store from working (a full disk, a damaged file); null or absent while it works. */
  storeError?: StoreProblem | null;
  /**
   * Since when (the core's clock) the connection has been push without a
   * break; null while it is not push, absent from a core that does not say.
   */
  pushSince?: EpochSeconds | null;
  /** The system keychain's words while the stored account's keys cannot be read from it; null or absent while it answers. */
  keychainError?: string | null;
}

/** The store's trouble as the core names it, with the store's own words. */
export interface StoreProblem {
  kind: 'diskFull' | 'damaged' | 'indexDamaged' | 'readOnly' | 'ioError' | 'other';
  message: string;
}

/** What signing out now would lose: local changes not yet on the server, and outbox entries not yet sent. */
export interface UnsentWork {
  pendingChanges: number;
  /** Scheduled, queued, sending or waiting to retry. */
  unsentMessages: number;
  /** Failed for good, waiting for the user's retry. */
  failedMessages: number;
}

/** The stored sign-in's server and address: where "Sign in again" starts. */
export interface SignInIdentity {
  server: string;
  email: string;
}

export type PasswordLoginPayload =
  { kind: 'connected'; accounts: Account[] } | { kind: 'mfaRequired'; mfaToken: string; webauthnOnly: boolean };

export interface Page<T> {
  items: T[];
  /** Opaque; null on the last page. */
  nextCursor: string | null;
}

export interface DroppedFileInfo {
  name: string;
  size: number;
  mimeType: string;
}

/** One way of signing in; `iconUrl` is left out when the provider has none. */
export type LoginMethod = { type: 'password' } | { type: 'oidc'; provider: string; displayName: string; iconUrl?: string };

export interface McpScopes {
  read: boolean;
  modify: boolean;
  send: boolean;
}

export interface McpStatus {
  enabled: boolean;
  port: number;
  scopes: McpScopes;
  requireToken: boolean;
  token: string;
  running: boolean;
  url: string | null;
  /** Why agent access is on but not running, when a start failed ("port 8737 is in use by another program"). */
  error: string | null;
}

/** The draft as the composer hands it to `save_draft`; it carries no attachments. */
export interface DraftPayload {
  localId: string | null;
  accountId: string;
  from: EmailAddress;
  to: EmailAddress[];
  cc: EmailAddress[];
  bcc: EmailAddress[];
  subject: string;
  textBody: string;
  inReplyTo: string | null;
}

export interface SaveDraftResult {
  localId: string;
}

export interface SendDraftResult {
  outboxId: string;
}

// Argument records nested under "q", "p", "args" and "u".

export interface ThreadQuery {
  accountId: string;
  mailboxId: string;
  /** Left out on the first page. */
  cursor?: string;
  limit: number;
}

export interface SearchQuery {
  query: string;
  limit: number;
  accountId?: string;
  cursor?: string;
}

export interface SetKeywordsArgs {
  accountId: string;
  emailIds: string[];
  add: string[];
  remove: string[];
}

export interface MoveThreadsArgs {
  accountId: string;
  threadIds: string[];
  toMailboxId: string;
  /** The mailbox the threads are shown in: the move takes their messages there. Absent in search. */
  fromMailboxId?: string | null;
}

export interface DeleteThreadsArgs {
  accountId: string;
  threadIds: string[];
  fromMailboxId?: string | null;
}

/** Where a moved e-mail was before the move. */
export interface PriorMailboxes {
  emailId: string;
  mailboxIds: string[];
}

/** The Undo of a move or delete: the e-mails it changed and where each was. */
export interface MoveUndo {
  emails: PriorMailboxes[];
}

/** A thread a change left as it was, and why ("only in Drafts", "already in Archive"). */
export interface UnchangedThread {
  threadId: string;
  reason: string;
}

/** What a move, delete or spam filing did: the e-mails it changed, the threads it left as they were, and its Undo. */
export interface ThreadsChanged {
  changed: number;
  unchanged: UnchangedThread[];
  undo: MoveUndo;
}

/** An entry of an Undo that was not carried out, and why. */
export interface SkippedEmail {
  emailId: string;
  reason: string;
}

/** What an Undo did: the e-mails it put back, and every other entry with its reason. */
export interface Restored {
  restored: number;
  skipped: SkippedEmail[];
}

export interface RestoreMailboxesArgs {
  accountId: string;
  emails: PriorMailboxes[];
}

export interface SetSpamArgs {
  accountId: string;
  threadIds: string[];
  spam: boolean;
  /** Required in both directions. */
  fromMailboxId: string;
}

export interface EventsQuery {
  startUtc: EpochSeconds;
  endUtc: EpochSeconds;
}

export interface ContactsQuery {
  query?: string | null;
}

export interface LoginPasswordArgs {
  host: string;
  email: string;
  password: string;
}

export interface ResendMfaCodeArgs {
  host: string;
  mfaToken: string;
}

export interface VerifyMfaCodeArgs {
  host: string;
  mfaToken: string;
  code: string;
}

export interface LoginOidcArgs {
  host: string;
  provider: string;
}

/** A partial update: a field left out (or null) stays unchanged. */
export interface McpConfigUpdate {
  enabled?: boolean | null;
  port?: number | null;
  scopes?: McpScopes | null;
  requireToken?: boolean | null;
}

// Event payloads, as the shell emits them.

export interface MailChangedPayload {
  accountId: string;
  mailboxIds: string[];
}

export interface SyncProgressPayload {
  phase: string;
  done: number;
  total: number;
}

export interface ConnStatePayload {
  state: ConnectionState;
  authFailed: boolean;
}

export interface OpRejectedPayload {
  accountId: string;
  description: string;
}

export interface AccountsChangedPayload {
  added: string[];
  removed: string[];
}

export interface EventPayloads {
  'mail://changed': MailChangedPayload;
  'sync://progress': SyncProgressPayload;
  'conn://state': ConnStatePayload;
  'op://rejected': OpRejectedPayload;
  'accounts://changed': AccountsChangedPayload;
  'store://status': { accountId: string; failed: boolean };
  'outbox://changed': OutboxEntry;
}

export type EventName = keyof EventPayloads;

type NoArgs = Record<string, never>;

/** Every command of the shell: its argument object (keys = parameter names) and its result. */
export interface Commands {
  list_accounts: { args: NoArgs; result: Account[] };
  remove_account: { args: { accountId: string }; result: null };
  sign_out: { args: NoArgs; result: null };
  list_mailboxes: { args: { accountId: string }; result: Mailbox[] };
  query_threads: { args: { q: ThreadQuery }; result: Page<ThreadSummary> };
  get_thread: { args: { accountId: string; threadId: string }; result: ThreadDetail };
  get_message_body: { args: { accountId: string; emailId: string }; result: MessageBody };
  get_sync_status: { args: NoArgs; result: SyncStatus };
  get_unsent_work: { args: NoArgs; result: UnsentWork };
  get_sign_in_identity: { args: NoArgs; result: SignInIdentity | null };
  reconnect: { args: NoArgs; result: null };
  search_plain_words: { args: { query: string }; result: string[] };
  discover_login_methods: { args: { host: string }; result: LoginMethod[] };
  login_password: { args: { args: LoginPasswordArgs }; result: PasswordLoginPayload };
  resend_mfa_code: { args: { args: ResendMfaCodeArgs }; result: null };
  verify_mfa_code: { args: { args: VerifyMfaCodeArgs }; result: Account[] };
  login_oidc: { args: { args: LoginOidcArgs }; result: Account[] };
  set_keywords: { args: { p: SetKeywordsArgs }; result: null };
  move_threads: { args: { p: MoveThreadsArgs }; result: ThreadsChanged };
  delete_threads: { args: { p: DeleteThreadsArgs }; result: ThreadsChanged };
  restore_mailboxes: { args: { p: RestoreMailboxesArgs }; result: Restored };
  set_spam: { args: { p: SetSpamArgs }; result: ThreadsChanged };
  save_draft: { args: { d: DraftPayload }; result: SaveDraftResult };
  send_draft: { args: { localId: string }; result: SendDraftResult };
  cancel_send: { args: { outboxId: string }; result: null };
  retry_send: { args: { outboxId: string }; result: null };
  get_outbox: { args: NoArgs; result: OutboxEntry[] };
  list_contacts: { args: { q: ContactsQuery | null }; result: Contact[] };
  autocomplete_recipients: { args: { prefix: string; limit: number }; result: AutocompleteHit[] };
  list_events: { args: { q: EventsQuery }; result: CalendarEvent[] };
  search: { args: { q: SearchQuery }; result: Page<ThreadSummary> };
  mcp_status: { args: NoArgs; result: McpStatus };
  mcp_set_config: { args: { u: McpConfigUpdate }; result: McpStatus };
  mcp_regenerate_token: { args: NoArgs; result: McpStatus };
  app_version: { args: NoArgs; result: string };
  stat_dropped_files: { args: { paths: string[] }; result: DroppedFileInfo[] };
}

export type CommandName = keyof Commands;
export type CommandArgs<C extends CommandName> = Commands[C]['args'];
export type CommandResult<C extends CommandName> = Commands[C]['result'];
