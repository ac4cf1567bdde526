// The page's reads: each observes one key and re-renders its surface when
// the entry changes.
import {
  infiniteQueryOptions,
  keepPreviousData,
  queryOptions,
  useInfiniteQuery,
  useQueries,
  useQuery,
  useQueryClient,
  type InfiniteData,
} from '@tanstack/react-query';
import { useCallback, useEffect, useRef, useState } from 'react';
import type { AutocompleteHit, Mailbox, Page, ThreadSummary } from '../backend/types';
import { backendClient } from './backendClient';
import { keys } from './keys';

export const THREADS_PAGE_SIZE = 50;
export const SEARCH_PAGE_SIZE = 50;
export const AUTOCOMPLETE_DEBOUNCE_MS = 150;
export const OUTBOX_REFRESH_MS = 30_000;
export const MCP_STATUS_REFRESH_MS = 10_000;

const NO_MAILBOXES: Mailbox[] = [];
const NO_HITS: AutocompleteHit[] = [];

// The reads of the first view, shared by the hooks and by the entry, which
// starts them before the first render.
export const accountsQuery = () =>
  queryOptions({
    queryKey: keys.accounts(),
    queryFn: async () => (await backendClient()).listAccounts(),
  });

export const mailboxesQuery = (accountId: string | null) =>
  queryOptions({
    queryKey: keys.mailboxes(accountId),
    queryFn: async () => (await backendClient()).listMailboxes(accountId!),
    enabled: Boolean(accountId),
  });

const nextCursor = (last: Page<ThreadSummary>) => last.nextCursor ?? undefined;

export const threadsQuery = (accountId: string | null, mailboxId: string | null) =>
  infiniteQueryOptions({
    queryKey: keys.threads(accountId ?? '', mailboxId ?? ''),
    queryFn: async ({ pageParam }) =>
      (await backendClient()).queryThreads({
        accountId: accountId!,
        mailboxId: mailboxId!,
        limit: THREADS_PAGE_SIZE,
        ...(pageParam === undefined ? {} : { cursor: pageParam }),
      }),
    initialPageParam: undefined as string | undefined,
    getNextPageParam: nextCursor,
    enabled: Boolean(accountId && mailboxId),
  });

export function useAccounts() {
  return useQuery(accountsQuery());
}

export function useMailboxes(accountId: string | null) {
  return useQuery(mailboxesQuery(accountId));
}

/** The mailboxes of each account, aligned with `ids`; an account still loading gives an empty list. */
export function useMailboxesForAccounts(ids: readonly string[]): Mailbox[][] {
  return useQueries({
    queries: ids.map((id) => ({
      queryKey: keys.mailboxes(id),
      queryFn: async () => (await backendClient()).listMailboxes(id),
    })),
    combine: (results) => results.map((r) => r.data ?? NO_MAILBOXES),
  });
}

export function useThreads({ accountId, mailboxId }: { accountId: string | null; mailboxId: string | null }) {
  return useInfiniteQuery({
    ...threadsQuery(accountId, mailboxId),
    // The previous mailbox's rows stay on screen until the new first page arrives.
    placeholderData: keepPreviousData,
  });
}

export function useThread(accountId: string, threadId: string) {
  return useQuery({
    queryKey: keys.thread(accountId, threadId),
    queryFn: async () => (await backendClient()).getThread(accountId, threadId),
  });
}

/** Bodies are never invalidated by events: a message's body does not change. */
export function useMessageBody(accountId: string, emailId: string, enabled = true) {
  return useQuery({
    queryKey: keys.body(accountId, emailId),
    queryFn: async () => (await backendClient()).getMessageBody(accountId, emailId),
    enabled,
  });
}

export function useSearch(query: string, accountId?: string) {
  const trimmed = query.trim();
  return useInfiniteQuery({
    queryKey: keys.search(accountId, trimmed),
    queryFn: async ({ pageParam }) =>
      (await backendClient()).search({
        query: trimmed,
        limit: SEARCH_PAGE_SIZE,
        ...(accountId === undefined ? {} : { accountId }),
        ...(pageParam === undefined ? {} : { cursor: pageParam }),
      }),
    initialPageParam: undefined as string | undefined,
    getNextPageParam: nextCursor,
    enabled: trimmed !== '',
    placeholderData: keepPreviousData,
  });
}

export function useOutbox() {
  return useQuery({
    queryKey: keys.outbox(),
    queryFn: async () => (await backendClient()).getOutbox(),
    refetchInterval: OUTBOX_REFRESH_MS,
  });
}

/** The terms of the query (trimmed) that look like syntax but are searched as plain words. */
export function useSearchPlainWords(query: string) {
  const trimmed = query.trim();
  return useQuery({
    queryKey: keys.searchPlainWords(trimmed),
    queryFn: async () => (await backendClient()).searchPlainWords(trimmed),
    enabled: trimmed.length > 0,
    staleTime: Infinity,
  });
}

export function useMcpStatus() {
  return useQuery({
    queryKey: keys.mcpStatus(),
    queryFn: async () => (await backendClient()).getMcpStatus(),
    refetchInterval: MCP_STATUS_REFRESH_MS,
  });
}

/** Recipient suggestions for the trimmed text, asked for after a short pause in typing. */
export function useRecipientAutocomplete(text: string, limit = 8): AutocompleteHit[] {
  return useRecipientSuggestions(text, limit).hits;
}

export interface RecipientSuggestions {
  hits: AutocompleteHit[];
  current: boolean;
  /** The suggestions for a text now, without the pause: what a Tab that cannot wait commits. */
  now(text: string): Promise<AutocompleteHit[]>;
}

/**
 * The suggestions for `text`, and whether they answer that text: while a
 * newer text waits for its pause or its answer, the hits of an earlier one
 * stay shown (no flicker) but are not `current`.
 */
export function useRecipientSuggestions(text: string, limit = 8): RecipientSuggestions {
  const client = useQueryClient();
  const trimmed = text.trim();
  const [prefix, setPrefix] = useState('');
  // A timer of an earlier text never commits it, even if it fires before its effect is cleaned up.
  const latest = useRef(trimmed);
  latest.current = trimmed;
  useEffect(() => {
    const handle = setTimeout(() => {
      if (latest.current === trimmed) setPrefix(trimmed);
    }, AUTOCOMPLETE_DEBOUNCE_MS);
    return () => clearTimeout(handle);
  }, [trimmed]);
  const query = useQuery({
    queryKey: keys.autocomplete(prefix, limit),
    queryFn: async () => (await backendClient()).autocompleteRecipients(prefix, limit),
    enabled: prefix !== '',
    placeholderData: keepPreviousData,
  });
  const now = useCallback(
    (typed: string) =>
      client.fetchQuery({
        queryKey: keys.autocomplete(typed.trim(), limit),
        queryFn: async () => (await backendClient()).autocompleteRecipients(typed.trim(), limit),
      }),
    [client, limit],
  );
  if (trimmed === '') return { hits: NO_HITS, current: true, now };
  return { hits: query.data ?? NO_HITS, current: prefix === trimmed && query.data !== undefined && !query.isPlaceholderData, now };
}

/** The items of all pages in page order. */
export function flattenThreads(pages: InfiniteData<Page<ThreadSummary>> | Page<ThreadSummary>[] | undefined): ThreadSummary[] {
  if (!pages) return [];
  const list = Array.isArray(pages) ? pages : pages.pages;
  return list.flatMap((p) => p.items);
}
