// `Backend`: the page's one gateway to the core. One method per command, and
// one subscription to the five events the page listens to.
import type {
  Account,
  AutocompleteHit,
  CalendarEvent,
  ConnectionState,
  Contact,
  ContactsQuery,
  DeleteThreadsArgs,
  DraftPayload,
  EventsQuery,
  Mailbox,
  SignInIdentity,
  McpConfigUpdate,
  McpStatus,
  MessageBody,
  MoveThreadsArgs,
  ThreadsChanged,
  RestoreMailboxesArgs,
  OutboxEntry,
  Page,
  SaveDraftResult,
  SearchQuery,
  SendDraftResult,
  SetKeywordsArgs,
  SetSpamArgs,
  SyncStatus,
  ThreadDetail,
  ThreadQuery,
  ThreadSummary,
  UnsentWork,
} from './types';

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
  listAccounts(): Promise<Account[]>;
  removeAccount(accountId: string): Promise<void>;
  signOut(): Promise<void>;
  listMailboxes(accountId: string): Promise<Mailbox[]>;
  queryThreads(q: ThreadQuery): Promise<Page<ThreadSummary>>;
  getThread(accountId: string, threadId: string): Promise<ThreadDetail>;
  getMessageBody(accountId: string, emailId: string): Promise<MessageBody>;
  search(q: SearchQuery): Promise<Page<ThreadSummary>>;
  setKeywords(p: SetKeywordsArgs): Promise<void>;
  moveThreads(p: MoveThreadsArgs): Promise<ThreadsChanged>;
  deleteThreads(p: DeleteThreadsArgs): Promise<ThreadsChanged>;
  restoreMailboxes(p: RestoreMailboxesArgs): Promise<void>;
  setSpam(p: SetSpamArgs): Promise<void>;
  saveDraft(d: DraftPayload): Promise<SaveDraftResult>;
  sendDraft(localId: string): Promise<SendDraftResult>;
  cancelSend(outboxId: string): Promise<void>;
  retrySend(outboxId: string): Promise<void>;
  getOutbox(): Promise<OutboxEntry[]>;
  listContacts(q: ContactsQuery | null): Promise<Contact[]>;
  autocompleteRecipients(prefix: string, limit: number): Promise<AutocompleteHit[]>;
  listEvents(q: EventsQuery): Promise<CalendarEvent[]>;
  getSyncStatus(): Promise<SyncStatus>;
  /** What signing out now would lose. */
  getUnsentWork(): Promise<UnsentWork>;
  /** The stored sign-in's server and address; null when there is none. */
  getSignInIdentity(): Promise<SignInIdentity | null>;
  /** The terms of a search query that look like syntax but are searched as plain words. */
  searchPlainWords(query: string): Promise<string[]>;
  getMcpStatus(): Promise<McpStatus>;
  setMcpConfig(u: McpConfigUpdate): Promise<McpStatus>;
  regenerateMcpToken(): Promise<McpStatus>;
  /** Returns a function that removes `callback` again. */
  onEvent(callback: (event: BackendEvent) => void): () => void;
}
