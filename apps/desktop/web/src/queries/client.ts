// The page's query cache policy. Answers never go stale by age: staleness
// comes from the core's events and from explicit invalidation. The page is
// local-first, so neither reads nor commands wait for the browser to report
// being online: the core answers from its local copy and queues changes.
import { QueryClient } from '@tanstack/react-query';

export const RETRY_DELAY_MS = 1000;
export const UNUSED_ANSWER_MS = 5 * 60 * 1000;

export function createQueryClient(): QueryClient {
  return new QueryClient({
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
      },
    },
  });
}
