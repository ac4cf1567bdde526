// The page's query cache policy. Answers never go stale by age: staleness
// comes from the core's events and from explicit invalidation. The page is
// local-first, so neither reads nor commands wait for the browser to report
// being online: the core answers from its local copy and queues changes.
//
// What the page holds stays bounded however many threads are opened in a
// session: an answer no surface shows goes five minutes after the last one
// let go of it, and sooner for the opened threads and their bodies, of which
// only the most recently shown are kept; a mutation is dropped once settled
// (its context pins the snapshot of every list it was taken from).
import { QueryClient, type Query } from '@tanstack/react-query';

export const RETRY_DELAY_MS = 1000;
export const UNUSED_ANSWER_MS = 5 * 60 * 1000;

/** Of these kinds of answer, only so many that no surface shows are kept, the most recently shown. */
export const KEPT_UNSHOWN: Readonly<Record<string, number>> = { thread: 20, body: 40 };

export function createQueryClient(): QueryClient {
  const client = new QueryClient({
    defaultOptions: {
      queries: {
        staleTime: Infinity,
        gcTime: UNUSED_ANSWER_MS,
        retry: 1,
        retryDelay: RETRY_DELAY_MS,
        refetchOnWindowFocus: false,
        refetchOnReconnect: false,
        networkMode: 'always',
      },
      mutations: {
        retry: false,
        networkMode: 'always',
        gcTime: 0,
      },
    },
  });
  boundUnshown(client);
  return client;
}

/** Drops the answers of `KEPT_UNSHOWN`'s kinds past their number, those unshown longest first. */
function boundUnshown(client: QueryClient): void {
  const cache = client.getQueryCache();
  // Per kind, the unshown answers in the order they were let go of.
  const unshown = new Map<string, Map<string, Query>>();
  const trim = (kind: string) => {
    const list = unshown.get(kind);
    const keep = KEPT_UNSHOWN[kind] ?? Infinity;
    if (!list) return;
    for (const [hash, query] of list) {
      if (list.size <= keep) break;
      list.delete(hash);
      // One shown again meanwhile, or already gone, is left alone.
      if (query.getObserversCount() === 0 && cache.get(hash) === query) cache.remove(query);
    }
  };
  cache.subscribe((event) => {
    if (event.type !== 'added' && event.type !== 'removed' && event.type !== 'observerAdded' && event.type !== 'observerRemoved') return;
    const query = event.query;
    const kind = String(query.queryKey[0]);
    if (!(kind in KEPT_UNSHOWN)) return;
    const list = unshown.get(kind) ?? new Map<string, Query>();
    unshown.set(kind, list);
    list.delete(query.queryHash);
    if (event.type === 'removed' || query.getObserversCount() > 0) return;
    list.set(query.queryHash, query);
    // Not from inside the cache's own notification.
    if (list.size > KEPT_UNSHOWN[kind]!) queueMicrotask(() => trim(kind));
  });
}
