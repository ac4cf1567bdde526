// The signed-in shell over the fixture back end, in jsdom.
import { act, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { QueryClientProvider } from '@tanstack/react-query';
import { App } from '../../src/app/App';
import { StatusBar } from '../../src/app/shell/StatusBar';
import type { Backend } from '../../src/backend';
import type { Transport } from '../../src/backend/transport';
import type { OutboxEntry } from '../../src/backend/types';
import { DesktopBackend } from '../../src/backend/desktop';
import { createFixtureTransport } from '../../src/fixture/fixtureTransport';
import { createQueryClient } from '../../src/queries/client';
import { keys } from '../../src/queries/keys';
import { DEFAULT_MAIL_VIEW, useNavigation } from '../../src/stores/navigation';
import { useSelection } from '../../src/stores/selection';
import { INITIAL_SYNC_STATUS, useSyncStatus } from '../../src/stores/syncStatus';
import { UI_DEFAULTS, useUi } from '../../src/stores/ui';

let backend: Promise<Backend>;
let transport: Transport;
vi.mock('../../src/queries/backendClient', () => ({ backendClient: () => backend }));
// The sign-in form talks to the same fixture as the rest of the page.
vi.mock('../../src/backend/index', async (original) => ({ ...(await original<object>()), getTransport: () => Promise.resolve(transport) }));

const PERSONAL = 'A7f3k';
const SHARED = 'B2q9m';

beforeEach(() => {
  transport = createFixtureTransport({ latencyMs: 0 });
  backend = Promise.resolve(new DesktopBackend(transport));
  useNavigation.setState({ view: DEFAULT_MAIL_VIEW, composerDraft: null, lastMailView: null, searchThreadAccount: null });
  useSelection.getState().reset();
  useSyncStatus.setState(INITIAL_SYNC_STATUS);
  useUi.setState(UI_DEFAULTS);
});

async function start() {
  const user = userEvent.setup();
  const client = createQueryClient();
  render(<App client={client} />);
  const sidebar = await screen.findByRole('navigation', { name: 'Mailboxes' });
  await waitFor(() => expect(useNavigation.getState().view).toMatchObject({ kind: 'mail', accountId: PERSONAL, mailboxId: 'Ma-inbox' }));
  return { user, sidebar, client };
}

const group = (sidebar: HTMLElement, name: RegExp) => within(sidebar).getByRole('group', { name });
const active = (sidebar: HTMLElement) => sidebar.querySelector('[aria-current="true"]')?.textContent;

describe('the shell', () => {
  it('opens the personal account’s inbox and marks it', async () => {
    const { sidebar } = await start();
    await waitFor(() => expect(active(sidebar)).toMatch(/^Inbox\d*$/));
    expect(within(group(sidebar, /^Ada/)).getByRole('button', { name: /^Inbox/ })).toHaveAttribute('aria-current', 'true');
    expect(within(sidebar).getByText('Shared')).toBeInTheDocument();
    expect(screen.getByRole('tab', { name: 'Mail' })).toHaveAttribute('aria-selected', 'true');
    await waitFor(() => expect(screen.getByTestId('status-context').textContent).toMatch(/^Inbox · [\d,]+ messages · \d+ unread$/));
  });

  it('"g t" goes to the sent mailbox of the current account, and from the calendar to the first account’s', async () => {
    const { user, sidebar } = await start();
    await user.click(within(group(sidebar, /^Northwind/)).getByRole('button', { name: /^Inbox/ }));
    await user.keyboard('gt');
    expect(useNavigation.getState().view).toEqual({ kind: 'mail', accountId: SHARED, mailboxId: 'Mb-sent' });
    await user.keyboard('{Control>}2{/Control}');
    expect(screen.getByRole('tab', { name: 'Calendar' })).toHaveAttribute('aria-selected', 'true');
    await user.keyboard('gt');
    expect(useNavigation.getState().view).toEqual({ kind: 'mail', accountId: PERSONAL, mailboxId: 'Ma-sent' });
  });

  it('shows "g …" while a sequence is pending', async () => {
    const { user } = await start();
    await user.keyboard('g');
    expect(screen.getByTestId('status-context')).toHaveTextContent('g …');
    await user.keyboard('{Escape}');
    expect(screen.getByTestId('status-context')).not.toHaveTextContent('g …');
  });

  it('from the calendar, "c" opens the composer in the last mail location shown', async () => {
    const { user, sidebar } = await start();
    await user.click(within(group(sidebar, /^Ada/)).getByRole('button', { name: /^Receipts/ }));
    await user.keyboard('gc');
    expect(useNavigation.getState().view).toEqual({ kind: 'calendar' });
    await user.keyboard('c');
    expect(useNavigation.getState().view).toEqual({ kind: 'mail', accountId: PERSONAL, mailboxId: 'Ma-receipts' });
    expect(useNavigation.getState().composerDraft).toEqual({});
    // The composer is an on-demand module.
    await waitFor(() => expect(document.querySelector('[data-slot="composer"]')).not.toBeNull());
  });

  it('Esc closes the open thread, but not while a composer is open', async () => {
    const { user } = await start();
    act(() => useSelection.getState().openThread('T0001'));
    await waitFor(() => expect(document.querySelector('[data-slot="reading-pane"]')).not.toBeNull());
    act(() => useNavigation.getState().openComposer({}));
    await waitFor(() => expect(document.querySelector('[data-slot="composer"]')).not.toBeNull());
    await user.keyboard('{Escape}');
    expect(useSelection.getState().openThreadId).toBe('T0001');
    act(() => useNavigation.getState().closeComposer());
    await user.keyboard('{Escape}');
    expect(useSelection.getState().openThreadId).toBeNull();
    expect(screen.getByText('Select a message')).toBeInTheDocument();
  });

  it('in two-pane layout an open thread replaces the list', async () => {
    const { user } = await start();
    // What a US layout reports for Ctrl+Shift+\: the key reads "|".
    act(
      () =>
        void document.body.dispatchEvent(
          new KeyboardEvent('keydown', { key: '|', code: 'Backslash', ctrlKey: true, shiftKey: true, bubbles: true, cancelable: true }),
        ),
    );
    expect(useUi.getState().layout).toBe('two-pane');
    expect(document.querySelector('[data-slot="thread-list"]')).not.toBeNull();
    act(() => useSelection.getState().openThread('T0001'));
    // The list stays mounted behind the reading pane, hidden, and keeps its place.
    expect(document.querySelector('[data-slot="thread-list"]')).not.toBeVisible();
    expect(await screen.findByRole('button', { name: 'Back to list' })).toBeInTheDocument();
    await user.keyboard('{Escape}');
    expect(document.querySelector('[data-slot="thread-list"]')).toBeVisible();
    expect(screen.queryByRole('button', { name: 'Back to list' })).toBeNull();
  });

  it('every op rejection becomes a danger toast, also two with the same text', async () => {
    await start();
    act(() => {
      useSyncStatus.getState().pushOpRejection('Moving “Invoice” was refused');
      useSyncStatus.getState().pushOpRejection('Moving “Invoice” was refused');
    });
    await waitFor(() => expect(screen.getAllByText('Moving “Invoice” was refused')).toHaveLength(2));
  });

  it('the sidebar toggles and the outbox chip counts what waits', async () => {
    const { user } = await start();
    await screen.findByRole('button', { name: '↗ Outbox 2' });
    await user.keyboard('{Control>}\\{/Control}');
    expect(screen.queryByRole('navigation', { name: 'Mailboxes' })).toBeNull();
    await user.click(screen.getByRole('button', { name: '↗ Outbox 2' }));
    expect(useNavigation.getState().view).toEqual({ kind: 'outbox' });
  });

  it('the outbox chip follows the newest outbox answer: an older one arriving late never brings it back', async () => {
    const desktop = new DesktopBackend(createFixtureTransport({ latencyMs: 0 }));
    const entry: OutboxEntry = {
      id: '7',
      accountId: PERSONAL,
      subject: 'Hello',
      to: [],
      state: 'sending',
      attempts: 1,
      lastError: null,
      createdAt: 1,
    };
    let state: OutboxEntry['state'] = 'sending';
    let holding = false;
    const held: Array<{ release(): void; answered: Promise<unknown> }> = [];
    desktop.getOutbox = () => {
      const answer = [{ ...entry, state }];
      if (!holding) return Promise.resolve(answer);
      let release = () => {};
      const answered = new Promise<OutboxEntry[]>((resolve) => (release = () => resolve(answer)));
      held.push({ release, answered });
      return answered;
    };
    backend = Promise.resolve(desktop);
    const { client } = await start();
    await screen.findByRole('button', { name: '↗ Outbox 1' });
    // Answers to reads made while the entry was on its way are slow to come…
    holding = true;
    act(() => window.__vantleFixture!.emit('outbox://changed', { ...entry, state: 'sending' }));
    await waitFor(() => expect(held.length).toBeGreaterThan(0));
    // …the entry is sent, and the reads after that answer at once.
    holding = false;
    state = 'sent';
    act(() => window.__vantleFixture!.emit('outbox://changed', { ...entry, state: 'sent' }));
    await waitFor(() => expect(screen.queryByRole('button', { name: /Outbox/ })).toBeNull());
    // The slowest answer of all is the first read asked for; each comes on its own.
    // Once it has come and every step that follows its arrival has run (two turns
    // of the event loop: the page's reads pass their news on in a task of their
    // own), the page holds what it made of it.
    const turn = () => new Promise((resolve) => setTimeout(resolve, 0));
    for (const { release, answered } of held.splice(0).reverse()) {
      await act(async () => {
        release();
        await answered;
        await turn();
        await turn();
      });
      expect(client.getQueryData<OutboxEntry[]>(keys.outbox())?.map((e) => e.state)).toEqual(['sent']);
      expect(screen.queryByRole('button', { name: /Outbox/ })).toBeNull();
    }
  });
});

describe('a status the user can trust', () => {
  const statusText = () => screen.getByTestId('sync-status').textContent;

  it('a message on its way is named, never "synced"', async () => {
    await start();
    // The demo's outbox holds one message waiting to be retried.
    await waitFor(() => expect(statusText()).toBe('1 message in the Outbox'));
    await (await backend).cancelSend('43');
    // Push has been live since before the last pass (the core says since when): nothing is late.
    await waitFor(() => expect(statusText()).toBe('Up to date'));
  });

  it('a local change made offline is queued, leaves the time of the last sync alone, and is up to date once pushed', async () => {
    const { user } = await start();
    await (await backend).cancelSend('43');
    await waitFor(() => expect(statusText()).toBe('Up to date'));
    const before = useSyncStatus.getState().lastSyncedAt;
    act(() => window.__vantleFixture!.server.setConnection('offline'));
    // Nothing is queued yet, and the bar does not say it is.
    await waitFor(() => expect(statusText()).toMatch(/^Offline · last synced \d+s ago$/));
    await waitFor(() => expect(document.querySelector('[data-cursor="true"] [data-thread-id]')).not.toBeNull());
    await user.keyboard('e');
    await screen.findByText('Archived');
    await waitFor(() => expect(statusText()).toMatch(/^Offline — changes queued · last synced \d+s ago$/));
    expect(useSyncStatus.getState().lastSyncedAt).toBe(before);
    // Back on push, the pass that pushes the change is a sync, and push tells of what comes later.
    act(() => window.__vantleFixture!.server.setConnection('push'));
    await waitFor(() => expect(statusText()).toBe('Up to date'));
  });

  it('each account card shows that account’s own last sync', async () => {
    await start();
    act(() => useNavigation.getState().navigate({ kind: 'settings' }));
    const personal = await screen.findByRole('region', { name: /^Ada Lindqvist/ });
    const shared = screen.getByRole('region', { name: /^Northwind/ });
    await waitFor(() => expect(within(personal).getByTestId('account-sync')).toHaveTextContent(/^synced \d+s ago$/));
    expect(within(shared).getByTestId('account-sync')).toHaveTextContent(/^synced 5m ago$/);
  });

  it('a refused sign-in is a banner with "Sign in again" until the core reports a connection again', async () => {
    const { user } = await start();
    act(() => window.__vantleFixture!.server.setConnection('offline', { authFailed: true }));
    const banner = await screen.findByRole('alert');
    expect(banner).toHaveTextContent('The server refused your sign-in.');
    expect(statusText()).toBe('Sign-in refused — changes kept on this device');
    await user.click(within(banner).getByRole('button', { name: 'Sign in again' }));
    const dialog = await screen.findByRole('dialog', { name: 'Sign in again' });
    // The form starts from the account's server and address.
    expect(await within(dialog).findByLabelText('Server URL')).toHaveValue('https://mail.lindqvist.example');
    await user.click(within(dialog).getByRole('button', { name: 'Continue' }));
    expect(await within(dialog).findByLabelText('Email')).toHaveValue('ada@lindqvist.example');
    await user.keyboard('{Escape}');
    act(() => window.__vantleFixture!.server.setConnection('push'));
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
    await waitFor(() => expect(statusText()).toBe('1 message in the Outbox'));
  });

  it('a keychain that cannot be read is named in its own words, and "Try again" asks the core to read it again', async () => {
    const { user } = await start();
    const server = window.__vantleFixture!.server;
    act(() => server.lockKeychain('the keyring is locked'));
    const banner = await screen.findByRole('alert');
    expect(banner).toHaveTextContent('The system keychain could not give Vantle your sign-in (the keyring is locked)');
    expect(statusText()).toMatch(/^Offline/);
    // Still locked: the banner stays.
    await user.click(within(banner).getByRole('button', { name: 'Try again' }));
    await waitFor(() => expect(server.calls.filter((c) => c.cmd === 'reconnect')).toHaveLength(1));
    await waitFor(() => expect(within(banner).getByRole('button', { name: 'Try again' })).toBeInTheDocument());
    expect(screen.getByRole('alert')).toHaveTextContent('the keyring is locked');
    // Unlocked, the next try brings the account online and the banner goes.
    server.unlockKeychain();
    await user.click(within(screen.getByRole('alert')).getByRole('button', { name: 'Try again' }));
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
    await waitFor(() => expect(statusText()).not.toMatch(/^Offline/));
  });
});

describe('the status line ticks', () => {
  it('"just now" becomes "10m ago" without any event', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'Date'] });
    try {
      vi.setSystemTime(new Date('2026-06-01T12:00:00Z'));
      const at = Math.floor(Date.now() / 1000);
      useSyncStatus.setState({ connection: 'push', lastSyncedAt: at - 2 });
      render(
        <QueryClientProvider client={createQueryClient()}>
          <StatusBar />
        </QueryClientProvider>,
      );
      expect(screen.getByTestId('sync-status')).toHaveTextContent('Synced · just now');
      act(() => vi.advanceTimersByTime(10 * 60 * 1000));
      expect(screen.getByTestId('sync-status')).toHaveTextContent('Synced · 10m ago');
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('before any account exists', () => {
  it('shows the place of the sign-in card instead of the shell', async () => {
    backend = Promise.resolve(new DesktopBackend(createFixtureTransport({ latencyMs: 0, signedIn: false })));
    render(<App client={createQueryClient()} />);
    expect(await screen.findByRole('main', { name: 'Sign in' })).toBeInTheDocument();
    expect(screen.queryByRole('navigation', { name: 'Mailboxes' })).toBeNull();
  });
});
