import { QueryClientProvider, type QueryClient } from '@tanstack/react-query';
import { act, renderHook, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Page, ThreadSummary } from '../../src/backend/types';
import { createQueryClient } from '../../src/queries/client';
import { keys } from '../../src/queries/keys';
import { cursorAfterRemoval } from '../../src/lib/cursor';
import { useAnchoredCursor } from '../../src/lib/useAnchoredCursor';
import { fakeBackend, type FakeBackend } from './fakeBackend';
import { summary } from './mailData';

let backend: FakeBackend;
vi.mock('../../src/queries/backendClient', () => ({ backendClient: () => Promise.resolve(backend) }));
const { flattenThreads, useMailboxesForAccounts, useMessageBody, useRecipientAutocomplete, useRecipientSuggestions, useThreads } =
  await import('../../src/queries/hooks');
const { handleBackendEvent } = await import('../../src/queries/events');

let client: QueryClient;
const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;

beforeEach(() => {
  client = createQueryClient();
});
afterEach(() => vi.useRealTimers());

describe('thread pages', () => {
  it('reads 50 at a time, follows the cursor, and stops at a null cursor', async () => {
    const answers: Record<string, Page<ThreadSummary>> = {
      first: { items: [summary('t1', 1, 0)], nextCursor: 'c1' },
      c1: { items: [summary('t2', 1, 0)], nextCursor: null },
    };
    backend = fakeBackend({ queryThreads: async (q: { cursor?: string }) => answers[q.cursor ?? 'first'] });
    const { result } = renderHook(() => useThreads({ accountId: 'a', mailboxId: 'm' }), { wrapper });
    await waitFor(() => expect(result.current.hasNextPage).toBe(true));
    await act(() => result.current.fetchNextPage());
    await waitFor(() => expect(flattenThreads(result.current.data).map((s) => s.threadId)).toEqual(['t1', 't2']));
    expect(result.current.hasNextPage).toBe(false);
    expect(backend.queryThreads.mock.calls.map(([q]) => q)).toEqual([
      { accountId: 'a', mailboxId: 'm', limit: 50 },
      { accountId: 'a', mailboxId: 'm', limit: 50, cursor: 'c1' },
    ]);
  });

  it('reads nothing without an account and a mailbox', async () => {
    backend = fakeBackend();
    // Mounted beside one that reads: by the time that read is asked for, this one would have been too.
    const { result } = renderHook(
      () => [
        useThreads({ accountId: 'a', mailboxId: null }),
        useThreads({ accountId: null, mailboxId: 'm' }),
        useThreads({ accountId: 'a', mailboxId: 'm' }),
      ],
      { wrapper },
    );
    await waitFor(() => expect(result.current[2]!.isSuccess).toBe(true));
    expect(backend.queryThreads.mock.calls.map(([q]) => q)).toEqual([{ accountId: 'a', mailboxId: 'm', limit: 50 }]);
    expect(result.current.slice(0, 2).map((r) => r.fetchStatus)).toEqual(['idle', 'idle']);
  });

  it('keeps the previous mailbox’s rows until the new first page arrives', async () => {
    let release!: () => void;
    backend = fakeBackend({
      queryThreads: (q: { mailboxId: string }) =>
        q.mailboxId === 'm1'
          ? Promise.resolve({ items: [summary('old', 1, 0)], nextCursor: null })
          : new Promise((resolve) => (release = () => resolve({ items: [summary('new', 1, 0)], nextCursor: null }))),
    });
    const { result, rerender } = renderHook(({ mailboxId }) => useThreads({ accountId: 'a', mailboxId }), {
      wrapper,
      initialProps: { mailboxId: 'm1' },
    });
    await waitFor(() => expect(flattenThreads(result.current.data)[0]?.threadId).toBe('old'));
    rerender({ mailboxId: 'm2' });
    await waitFor(() => expect(backend.queryThreads).toHaveBeenCalledTimes(2));
    expect(flattenThreads(result.current.data)[0]?.threadId).toBe('old');
    act(() => release());
    await waitFor(() => expect(flattenThreads(result.current.data)[0]?.threadId).toBe('new'));
  });
});

describe('message bodies', () => {
  it('stay cached while the account’s lists and details are re-read', async () => {
    backend = fakeBackend({
      getMessageBody: async () => ({ emailId: 'e', text: 'hi', htmlSanitized: null, attachments: [], hasBlockedRemoteContent: false }),
    });
    const { result } = renderHook(() => useMessageBody('a', 'e'), { wrapper });
    await waitFor(() => expect(result.current.data?.text).toBe('hi'));
    handleBackendEvent(client, { kind: 'mail-changed', accountId: 'a', mailboxIds: [] });
    expect(client.getQueryState(keys.body('a', 'e'))!.isInvalidated).toBe(false);
    expect(backend.getMessageBody).toHaveBeenCalledTimes(1);
  });
});

describe('mailboxes of several accounts', () => {
  it('are aligned with the ids, an account still loading giving an empty list', async () => {
    backend = fakeBackend({
      listMailboxes: (id: string) => (id === 'slow' ? new Promise(() => {}) : Promise.resolve([{ id: `${id}-inbox` }])),
    });
    const { result } = renderHook(() => useMailboxesForAccounts(['a', 'slow', 'b']), { wrapper });
    await waitFor(() => expect(result.current.map((list) => list.map((m) => m.id))).toEqual([['a-inbox'], [], ['b-inbox']]));
  });
});

describe('recipient suggestions', () => {
  it('ask after a pause in typing, with the prefix as typed, and are empty at once for blank text', async () => {
    // Only the debounce's own timers are faked, before anything renders: the test alone moves time.
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    backend = fakeBackend({ autocompleteRecipients: async (prefix: string) => [{ displayName: prefix, email: `${prefix}@example.com` }] });
    const { result, rerender } = renderHook(({ text }) => useRecipientAutocomplete(text), { wrapper, initialProps: { text: ' A' } });
    await act(() => vi.advanceTimersByTimeAsync(100));
    rerender({ text: ' An ' });
    await act(() => vi.advanceTimersByTimeAsync(149));
    expect(backend.autocompleteRecipients).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTimeAsync(1));
    for (let i = 0; i < 50 && result.current.length === 0; i++) await act(() => vi.advanceTimersByTimeAsync(10));
    expect(backend.autocompleteRecipients.mock.calls).toEqual([['An', 8]]);
    expect(result.current).toEqual([{ displayName: 'An', email: 'An@example.com' }]);
    expect(client.getQueryData(keys.autocomplete('an', 8))).toBeDefined();
    rerender({ text: '   ' });
    expect(result.current).toEqual([]);
  });

  it('say whether they answer the text as it is now', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    backend = fakeBackend({ autocompleteRecipients: async (prefix: string) => [{ displayName: prefix, email: `${prefix}@example.com` }] });
    const { result, rerender } = renderHook(({ text }) => useRecipientSuggestions(text), { wrapper, initialProps: { text: 'ra' } });
    expect(result.current.current).toBe(false);
    await act(() => vi.advanceTimersByTimeAsync(150));
    for (let i = 0; i < 50 && !result.current.current; i++) await act(() => vi.advanceTimersByTimeAsync(10));
    expect(result.current).toMatchObject({ hits: [{ displayName: 'ra', email: 'ra@example.com' }], current: true });
    // Typed on before the pause: the earlier hits stay shown, no longer current.
    rerender({ text: 'ravi@northwind.example' });
    expect(result.current).toMatchObject({ hits: [{ displayName: 'ra', email: 'ra@example.com' }], current: false });
  });

  it('are there at once for a Tab that cannot wait for the pause', async () => {
    backend = fakeBackend({ autocompleteRecipients: async (prefix: string) => [{ displayName: prefix, email: `${prefix}@example.com` }] });
    const { result } = renderHook(({ text }) => useRecipientSuggestions(text), { wrapper, initialProps: { text: 'raf' } });
    expect(result.current.current).toBe(false);
    expect(await result.current.now(' raf ')).toEqual([{ displayName: 'raf', email: 'raf@example.com' }]);
    expect(backend.autocompleteRecipients).toHaveBeenCalledWith('raf', 8);
  });
});

describe('the search box’s query', () => {
  it('is sent 200 ms after the last keystroke, and cleared at once', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const { useDebouncedQuery } = await import('../../src/features/search/SearchMode');
    // A query the view opens with (from the palette) is sent at once.
    const { result, rerender } = renderHook(({ q }) => useDebouncedQuery(q), { initialProps: { q: 'from:ana ' } });
    expect(result.current).toBe('from:ana');
    rerender({ q: 'bu' });
    await act(() => vi.advanceTimersByTimeAsync(150));
    expect(result.current).toBe('from:ana');
    rerender({ q: 'budget ' });
    await act(() => vi.advanceTimersByTimeAsync(199));
    expect(result.current).toBe('from:ana');
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(result.current).toBe('budget');
    rerender({ q: '  ' });
    expect(result.current).toBe('');
  });
});

describe('the anchored cursor', () => {
  function anchored(initial: string[], cursor: number) {
    const setCursor = vi.fn();
    const hook = renderHook(({ items, at }) => useAnchoredCursor(items, (s) => s, at, setCursor), {
      initialProps: { items: initial, at: cursor },
    });
    return { setCursor, rerender: (items: string[], at: number) => hook.rerender({ items, at }) };
  }

  it('follows its row when rows come above it', () => {
    const { setCursor, rerender } = anchored(['b', 'c', 'd'], 1);
    rerender(['a', 'b', 'c', 'd'], 1);
    expect(setCursor).toHaveBeenLastCalledWith(2);
  });

  it('keeps a move that arrives with new rows: counted from its row’s new place', () => {
    // "j" on "c" as a re-read brings "a" on top: the cursor goes to "d", not back to "c".
    const { setCursor, rerender } = anchored(['b', 'c', 'd'], 1);
    rerender(['a', 'b', 'c', 'd'], 2);
    expect(setCursor).toHaveBeenLastCalledWith(3);
    // The same move with the rows unchanged needs nothing.
    const plain = anchored(['b', 'c', 'd'], 1);
    plain.rerender(['b', 'c', 'd'].slice(), 2);
    expect(plain.setCursor).not.toHaveBeenCalled();
  });

  it('leaves rows taken out for the row that takes its place, before they have gone', () => {
    const rows = ['a', 'b', 'c', 'd', 'e'];
    const cases: Array<{ cursor: number; leaving: string[]; to: number }> = [
      { cursor: 0, leaving: ['a'], to: 1 },
      // Rows taken out elsewhere leave it on its own row.
      { cursor: 2, leaving: ['a', 'e'], to: 2 },
      // The first later row that stays, past others taken out.
      { cursor: 1, leaving: ['a', 'b', 'c'], to: 3 },
      // At the end, the last earlier row that stays.
      { cursor: 4, leaving: ['c', 'd', 'e'], to: 1 },
      { cursor: 2, leaving: rows, to: 2 },
      { cursor: 7, leaving: ['a'], to: 7 },
    ];
    for (const { cursor, leaving, to } of cases) {
      expect(
        cursorAfterRemoval(rows, cursor, (r) => leaving.includes(r)),
        `${cursor} ${leaving.join('')}`,
      ).toBe(to);
    }
    // Once the rows have gone, the cursor stays on the row it moved to.
    const { setCursor, rerender } = anchored(rows, 1);
    rerender(rows, 3);
    rerender(['c', 'd', 'e'], 3);
    expect(setCursor).toHaveBeenLastCalledWith(1);
  });
});
