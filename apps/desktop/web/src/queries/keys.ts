// Every query key of the page. Invalidation works by prefix, so the order of
// the elements matters: account first, then the narrower id.
export const keys = {
  accounts: () => ['accounts'] as const,
  /** Every account's mailboxes. */
  allMailboxes: () => ['mailboxes'] as const,
  /** "" stands for "no account chosen". */
  mailboxes: (accountId: string | null) => ['mailboxes', accountId ?? ''] as const,
  /** Every thread list of one account. */
  accountThreads: (accountId: string) => ['threads', accountId] as const,
  threads: (accountId: string, mailboxId: string) => ['threads', accountId, mailboxId] as const,
  /** Every thread detail of one account. */
  accountThreadDetails: (accountId: string) => ['thread', accountId] as const,
  thread: (accountId: string, threadId: string) => ['thread', accountId, threadId] as const,
  body: (accountId: string, emailId: string) => ['body', accountId, emailId] as const,
  allSearches: () => ['search'] as const,
  search: (accountId: string | null | undefined, query: string) => ['search', accountId ?? 'all', query] as const,
  outbox: () => ['outbox'] as const,
  autocomplete: (prefix: string, limit: number) => ['autocomplete', prefix.toLowerCase(), limit] as const,
  mcpStatus: () => ['mcp-status'] as const,
  /** Apart from the searches: what the parser reads plainly never changes with the mail. */
  searchPlainWords: (query: string) => ['search-plain-words', query] as const,
};
