// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { invalidateAccountMail } from '../../src/queries/cache';
import { QueryObserver } from '@tanstack/react-query';
import { createQueryClient, KEPT_UNSHOWN } from '../../src/queries/client';
import { keys } from '../../src/queries/keys';

describe('the key factory', () => {
  it.each([
    ['accounts', keys.accounts(), ['accounts']],
    ['mailboxes of an account', keys.mailboxes('a'), ['mailboxes', 'a']],
    ['mailboxes with no account chosen', keys.mailboxes(null), ['mailboxes', '']],
    ['a thread list', keys.threads('a', 'm'), ['threads', 'a', 'm']],
    ['a thread', keys.thread('a', 't'), ['thread', 'a', 't']],
    ['a body', keys.body('a', 'e'), ['body', 'a', 'e']],
    ['a search in one account', keys.search('a', 'q'), ['search', 'a', 'q']],
    ['a search in every account', keys.search(undefined, 'q'), ['search', 'all', 'q']],
    ['the outbox', keys.outbox(), ['outbox']],
    ['suggestions share one entry whatever the case', keys.autocomplete('AnNa', 8), ['autocomplete', 'anna', 8]],
    ['agent-access status', keys.mcpStatus(), ['mcp-status']],
  ])('%s', (_name, key, expected) => {
    expect(key).toEqual(expected);
  });
});

describe('invalidating one account’s mail', () => {
  it('drops that account’s lists, details and mailboxes and every search, nothing else', async () => {
    const client = createQueryClient();
    const entries = {
      list: keys.threads('a', 'inbox'),
      otherList: keys.threads('b', 'inbox'),
      detail: keys.thread('a', 't'),
      otherDetail: keys.thread('b', 't'),
      mailboxes: keys.mailboxes('a'),
      otherMailboxes: keys.mailboxes('b'),
      searchAll: keys.search(undefined, 'x'),
      searchOther: keys.search('b', 'y'),
      body: keys.body('a', 'e'),
      accounts: keys.accounts(),
      outbox: keys.outbox(),
    };
    for (const key of Object.values(entries)) client.setQueryData(key, { cached: true });
    await invalidateAccountMail(client, 'a');
    const invalid = Object.fromEntries(Object.entries(entries).map(([name, key]) => [name, client.getQueryState(key)!.isInvalidated]));
    expect(invalid).toEqual({
      list: true,
      otherList: false,
      detail: true,
      otherDetail: false,
      mailboxes: true,
      otherMailboxes: false,
      searchAll: true,
      searchOther: true,
      body: false,
      accounts: false,
      outbox: false,
    });
  });

  it('an account id that is a prefix of another touches only its own keys', async () => {
    const client = createQueryClient();
    client.setQueryData(keys.threads('a1', 'inbox'), {});
    await invalidateAccountMail(client, 'a');
    expect(client.getQueryState(keys.threads('a1', 'inbox'))!.isInvalidated).toBe(false);
  });
});

describe('the cache policy', () => {
  it('never lets answers go stale by age, retries a read once, never a mutation, and ignores the browser’s online state', () => {
    const { queries, mutations } = createQueryClient().getDefaultOptions();
    expect(queries).toMatchObject({
      staleTime: Infinity,
      retry: 1,
      retryDelay: 1000,
      refetchOnWindowFocus: false,
      gcTime: 300_000,
      networkMode: 'always',
    });
    expect(mutations).toMatchObject({ retry: false, networkMode: 'always' });
  });
});

describe('what the cache keeps of threads no longer shown', () => {
  it('the most recently shown threads and bodies, so many of each; shown ones and other kinds stay', async () => {
    const client = createQueryClient();
    const cache = client.getQueryCache();
    const show = (key: readonly unknown[]) => {
      const observer = new QueryObserver(client, { queryKey: key, queryFn: async () => ({}) });
      return observer.subscribe(() => {});
    };
    // The user opens many threads in turn, each showing one body; one list stays shown throughout.
    const list = show(keys.threads('a', 'inbox'));
    const opened = KEPT_UNSHOWN.thread! + 15;
    for (let i = 0; i < opened; i++) {
      const hide = [show(keys.thread('a', `t${i}`)), show(keys.body('a', `e${i}`)), show(keys.search('a', `q${i}`))];
      for (const off of hide) off();
    }
    await Promise.resolve();
    const held = (kind: string) =>
      cache
        .getAll()
        .filter((q) => q.queryKey[0] === kind)
        .map((q) => q.queryKey[2]);
    const last = (prefix: string, n: number) => Array.from({ length: n }, (_, i) => `${prefix}${opened - n + i}`);
    expect(held('thread')).toEqual(last('t', KEPT_UNSHOWN.thread!));
    expect(held('body')).toEqual(last('e', Math.min(opened, KEPT_UNSHOWN.body!)));
    // Other answers wait for their five minutes.
    expect(held('search')).toHaveLength(opened);
    expect(held('threads')).toEqual(['inbox']);
    // A thread shown again moves to the back of the line.
    const again = show(keys.thread('a', `t${opened - KEPT_UNSHOWN.thread!}`));
    again();
    show(keys.thread('a', 'new'))();
    await Promise.resolve();
    expect(held('thread')).toContain(`t${opened - KEPT_UNSHOWN.thread!}`);
    expect(held('thread')).not.toContain(`t${opened - KEPT_UNSHOWN.thread! + 1}`);
    list();
  });

  it('drops a mutation once it has settled: its context holds a snapshot of the lists', async () => {
    const client = createQueryClient();
    await client
      .getMutationCache()
      .build(client, { mutationFn: async () => 'done' })
      .execute(undefined);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(client.getMutationCache().getAll()).toEqual([]);
  });
});
