// The page's start: the first view's reads before the first render, and the
// report of the first painted view to the shell.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { loadFirstView, START_MAILBOX_KEY } from '../../src/app/firstLoad';
import { firstViewIn, reportFirstView } from '../../src/app/firstView';
import type { Backend } from '../../src/backend';
import type { IpcHandler, IpcMessage } from '../../src/backend/bridge';
import { DesktopBackend } from '../../src/backend/desktop';
import { createWebkitTransport } from '../../src/backend/webkit';
import { createFixtureTransport } from '../../src/fixture/fixtureTransport';
import { createQueryClient } from '../../src/queries/client';
import { THREADS_PAGE_SIZE } from '../../src/queries/hooks';
import { keys } from '../../src/queries/keys';
import { DEFAULT_MAIL_VIEW, useNavigation } from '../../src/stores/navigation';

let backend: Promise<Backend>;
vi.mock('../../src/queries/backendClient', () => ({ backendClient: () => backend }));

const PERSONAL = 'A7f3k';

function fixture(options: Parameters<typeof createFixtureTransport>[0] = {}) {
  const transport = createFixtureTransport({ latencyMs: 0, ...options });
  backend = Promise.resolve(new DesktopBackend(transport));
  return window.__vantleFixture!.server;
}

beforeEach(() => {
  useNavigation.setState({ view: DEFAULT_MAIL_VIEW, composerDraft: null, lastMailView: null, searchThreadAccount: null });
  localStorage.clear();
});

describe('the first view’s reads', () => {
  it('reads the accounts, the start account’s mailboxes and its inbox’s first page, and opens the inbox', async () => {
    const server = fixture();
    const client = createQueryClient();
    await loadFirstView(client);
    expect(server.calls.map((c) => c.cmd)).toEqual(['list_accounts', 'list_mailboxes', 'query_threads']);
    expect(server.calls[2]!.args).toEqual({ q: { accountId: PERSONAL, mailboxId: 'Ma-inbox', limit: THREADS_PAGE_SIZE } });
    expect(useNavigation.getState().view).toEqual({ kind: 'mail', accountId: PERSONAL, mailboxId: 'Ma-inbox' });
    // The views read these keys; each answer is there before they mount.
    expect(client.getQueryData(keys.accounts())).toHaveLength(2);
    expect(client.getQueryData(keys.mailboxes(PERSONAL))).not.toBeUndefined();
    const page = client.getQueryData<{ pages: unknown[] }>(keys.threads(PERSONAL, 'Ma-inbox'));
    expect(page?.pages).toHaveLength(1);
  });

  it('remembers where it opened, and the next start asks for all three reads at once', async () => {
    let server = fixture();
    await loadFirstView(createQueryClient());
    expect(JSON.parse(localStorage.getItem(START_MAILBOX_KEY)!)).toEqual({ accountId: PERSONAL, mailboxId: 'Ma-inbox' });

    useNavigation.setState({ view: DEFAULT_MAIL_VIEW });
    // Answers take long enough that none can have come back meanwhile.
    server = fixture({ latencyMs: 300 });
    const client = createQueryClient();
    let answered = false;
    const loaded = loadFirstView(client).then(() => (answered = true));
    await vi.waitFor(() => expect(server.calls.map((c) => c.cmd)).toEqual(['list_accounts', 'list_mailboxes', 'query_threads']));
    expect(client.getQueryData(keys.accounts())).toBeUndefined();
    expect(answered).toBe(false);
    await loaded;
    // Each read once: the chain joins the reads already on their way.
    expect(server.calls.map((c) => c.cmd)).toEqual(['list_accounts', 'list_mailboxes', 'query_threads']);
    expect(useNavigation.getState().view).toEqual({ kind: 'mail', accountId: PERSONAL, mailboxId: 'Ma-inbox' });
  });

  it('opens the right mailbox when the remembered one is gone', async () => {
    localStorage.setItem(START_MAILBOX_KEY, JSON.stringify({ accountId: 'gone', mailboxId: 'gone-inbox' }));
    const server = fixture();
    const client = createQueryClient();
    await loadFirstView(client);
    expect(useNavigation.getState().view).toEqual({ kind: 'mail', accountId: PERSONAL, mailboxId: 'Ma-inbox' });
    expect(client.getQueryData<{ pages: unknown[] }>(keys.threads(PERSONAL, 'Ma-inbox'))?.pages).toHaveLength(1);
    expect(server.calls.filter((c) => c.cmd === 'query_threads')).toHaveLength(2);
    expect(JSON.parse(localStorage.getItem(START_MAILBOX_KEY)!)).toEqual({ accountId: PERSONAL, mailboxId: 'Ma-inbox' });
  });

  it('asks for the first page before the re-render that opening the inbox causes', async () => {
    fixture();
    const order: string[] = [];
    // React renders a store change in a microtask queued when it happens.
    const unsubscribe = useNavigation.subscribe(() => queueMicrotask(() => order.push('rendered')));
    const real = await backend;
    const queryThreads = real.queryThreads.bind(real);
    real.queryThreads = (q) => {
      order.push('asked');
      return queryThreads(q);
    };
    await loadFirstView(createQueryClient());
    unsubscribe();
    expect(order).toEqual(['asked', 'rendered']);
  });

  it('leaves a view the user has already chosen alone', async () => {
    const server = fixture();
    useNavigation.setState({ view: { kind: 'calendar' } });
    await loadFirstView(createQueryClient());
    expect(server.calls.map((c) => c.cmd)).toEqual(['list_accounts']);
    expect(useNavigation.getState().view).toEqual({ kind: 'calendar' });
  });

  it('without an account reads nothing more and stays where it is', async () => {
    const server = fixture({ signedIn: false });
    await loadFirstView(createQueryClient());
    expect(server.calls.map((c) => c.cmd)).toEqual(['list_accounts']);
    expect(useNavigation.getState().view).toEqual(DEFAULT_MAIL_VIEW);
  });

  it('ends quietly when a read fails, leaving the failure for the view to show', async () => {
    fixture({ failing: ['list_mailboxes'] });
    const client = createQueryClient();
    await expect(loadFirstView(client)).resolves.toBeUndefined();
    expect(client.getQueryState(keys.mailboxes(PERSONAL))?.status).toBe('error');
    expect(useNavigation.getState().view).toEqual(DEFAULT_MAIL_VIEW);
  });
});

describe('the first painted view', () => {
  const root = () => {
    const el = document.createElement('div');
    document.body.replaceChildren(el);
    return el;
  };

  const list = (inner: string) => `<section data-slot="thread-list">${inner}</section>`;
  it.each([
    [list('<div data-thread-id="t1"></div><div data-thread-id="t2"></div>'), { view: 'thread-list', rows: 2 }],
    ['<main data-slot="onboarding"></main>', { view: 'onboarding', rows: 0 }],
    // An empty mailbox counts only when the list's own answer says so.
    [list('<div class="empty-state" data-answered="true"></div>'), { view: 'thread-list', rows: 0 }],
    [list('<div class="empty-state error-state"></div>'), { view: 'thread-list-error', rows: 0 }],
    // Placeholders: rows on their way, the pane before its mailbox is known.
    [list('<div class="skeleton-rows"></div>'), null],
    [list('<div class="empty-state"><p class="empty-title">No mailbox selected</p></div>'), null],
    // Rows in another view (search results) are not the start's thread list.
    ['<section data-slot="search"><div data-thread-id="t1"></div></section>', null],
    ['<div class="app"><div class="title-bar"></div></div>', null],
  ])('%s is %j', (html, expected) => {
    const el = root();
    el.innerHTML = html;
    expect(firstViewIn(el)).toEqual(expected);
  });

  function recorder() {
    const sent: IpcMessage[] = [];
    const handler: IpcHandler = {
      postMessage: (message) => {
        sent.push(message);
        return Promise.resolve('null');
      },
    };
    // The shell's own transport over the recording message handler.
    return { sent, handler: Promise.resolve(createWebkitTransport(handler, { attach() {} })) };
  }

  // Frames and the give-up timer run on the test's clock; the page's
  // mutations reach the observer at the next microtask.
  const frames = async (ms = 100) => vi.advanceTimersByTimeAsync(ms);
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame'] });
    return () => vi.useRealTimers();
  });

  it('reports the view once it stands and has been painted, with the page’s marks, and only once', async () => {
    const el = root();
    const { sent, handler } = recorder();
    const painted = vi.fn();
    reportFirstView(el, painted, handler);
    el.innerHTML = '<section data-slot="thread-list"><div class="skeleton-rows"></div></section>';
    await frames();
    expect(sent).toEqual([]);
    el.innerHTML = '<section data-slot="thread-list"><div data-thread-id="t1"></div></section>';
    await frames();
    expect(sent).toHaveLength(1);
    const message = sent[0]!;
    expect(message.cmd).toBe('report_first_paint');
    const args = message.args as { view: string; rows: number; marks: Record<string, number> };
    expect(args).toMatchObject({ view: 'thread-list', rows: 1 });
    expect(args.marks['first view painted']).toBeGreaterThanOrEqual(args.marks['first view in the page']!);
    expect(painted).toHaveBeenCalledTimes(1);
    el.querySelector('section')!.innerHTML += '<div data-thread-id="t2"></div>';
    await frames();
    expect(sent).toHaveLength(1);
  });

  it('gives up when no view comes in time', async () => {
    const el = root();
    const { sent, handler } = recorder();
    reportFirstView(el, () => {}, handler, 1000);
    await frames(1001);
    el.innerHTML = '<section data-slot="thread-list"><div data-thread-id="t1"></div></section>';
    await frames();
    expect(sent).toEqual([]);
  });
});
