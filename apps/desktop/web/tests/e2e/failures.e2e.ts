// Journeys in Chromium over a back end whose reads fail: every view says what
// could not be loaded, with the command's own text and Retry, never an empty
// mailbox; Retry reads again once the back end answers; loading shows
// placeholder rows, and the shell's frame stands before the accounts arrive.
import type { Page } from 'playwright-core';
import { describe, expect, inject, it } from 'vitest';
import { journeys } from './browser';

const base = inject('baseUrl');
const suite = journeys();
const FAILURE = 'sqlite error: database disk image is malformed';

const alert = (page: Page, title: string) => page.getByRole('alert').filter({ hasText: title });

/** The failure is shown whole: its title, the command's text unchanged, and Retry. */
async function expectFailure(page: Page, title: string): Promise<void> {
  const shown = alert(page, title);
  await shown.waitFor();
  await shown.getByText(FAILURE, { exact: true }).waitFor();
  await shown.getByRole('button', { name: 'Retry' }).waitFor();
}

async function retryAfterRecovery(page: Page, title: string): Promise<void> {
  await page.evaluate(() => window.__vantleFixture!.server.recover());
  await alert(page, title).getByRole('button', { name: 'Retry' }).click();
  await alert(page, title).waitFor({ state: 'detached' });
}

async function keys(page: Page, sequence: string): Promise<void> {
  for (const key of sequence.split(' ').filter(Boolean)) await page.keyboard.press(key);
}

describe('a view whose read fails', () => {
  const cases: Array<{
    view: string;
    cmd: string;
    /** The shell reads it at once too: it fails from the page's first call. */
    fromStart?: boolean;
    open(page: Page): Promise<void>;
    title: string;
    empty: string;
    loaded(page: Page): Promise<unknown>;
  }> = [
    {
      view: 'search',
      cmd: 'search',
      open: async (page) => {
        await keys(page, '/');
        await page.getByRole('textbox', { name: 'Search mail' }).fill('budget');
      },
      title: 'Search failed',
      empty: 'No results',
      loaded: (page) => page.getByRole('listbox', { name: 'Search results' }).getByRole('option').first().waitFor(),
    },
    {
      view: 'reading pane',
      cmd: 'get_thread',
      open: (page) => keys(page, 'Enter'),
      title: 'Thread unavailable',
      empty: 'Select a message',
      loaded: (page) => page.getByRole('region', { name: 'Reading pane' }).locator('article').first().waitFor(),
    },
    {
      view: 'contacts',
      cmd: 'list_contacts',
      open: (page) => keys(page, 'g p'),
      title: "Couldn't load contacts",
      empty: 'No contacts',
      loaded: (page) => page.getByRole('listbox', { name: 'Contacts' }).getByRole('option').first().waitFor(),
    },
    {
      view: 'calendar',
      cmd: 'list_events',
      open: (page) => keys(page, 'g c'),
      title: "Couldn't load events",
      empty: 'No upcoming events',
      loaded: (page) => page.getByRole('listbox', { name: 'Agenda' }).getByRole('option').first().waitFor(),
    },
    {
      view: 'outbox',
      cmd: 'get_outbox',
      fromStart: true,
      open: (page) => keys(page, 'g o'),
      title: "Couldn't load the outbox",
      empty: 'Outbox empty',
      loaded: (page) => page.getByRole('list', { name: 'Outbox entries' }).waitFor(),
    },
    {
      view: 'accounts settings',
      cmd: 'list_accounts',
      open: (page) => keys(page, 'Control+,'),
      title: "Couldn't load your accounts",
      empty: 'Connect your first account',
      loaded: (page) => page.getByRole('region', { name: 'Ada Lindqvist <ada@lindqvist.example>' }).waitFor(),
    },
    {
      view: 'agent-access settings',
      cmd: 'mcp_status',
      open: async (page) => {
        await keys(page, 'Control+,');
        await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: 'Agent access' }).click();
      },
      title: "Couldn't read the agent-access settings",
      empty: 'stopped',
      loaded: (page) => page.getByTestId('mcp-status').waitFor(),
    },
  ];

  for (const c of cases) {
    it(`${c.view}: shows the failure with Retry, not "${c.empty}", and Retry reads again`, async () => {
      const { page } = await suite.open(`${base}/${c.fromStart ? `?fixtureFail=${c.cmd}` : ''}`);
      await page.getByRole('listbox', { name: 'Inbox threads' }).getByRole('option').first().waitFor();
      await page.evaluate((cmd) => window.__vantleFixture!.server.failAlways(cmd), c.cmd);
      await c.open(page);
      await expectFailure(page, c.title);
      expect(await page.getByText(c.empty, { exact: true }).count()).toBe(0);
      await retryAfterRecovery(page, c.title);
      await c.loaded(page);
    });
  }
});

describe('reads that fail from the start', () => {
  it('a mailbox that cannot be read says so while the status bar still counts its messages; Retry lists it', async () => {
    const { page } = await suite.open(`${base}/?fixtureFail=query_threads`);
    await expectFailure(page, "Couldn't load this mailbox");
    expect(await page.getByText('Nothing here').or(page.getByText('Inbox zero')).count()).toBe(0);
    await page
      .getByTestId('status-context')
      .getByText(/^Inbox · [\d,]+ messages/)
      .waitFor();
    await suite.shot(page, 'failure-mailbox-dark');
    await retryAfterRecovery(page, "Couldn't load this mailbox");
    await page.getByRole('listbox', { name: 'Inbox threads' }).getByRole('option').first().waitFor();
  });

  it('mailboxes that cannot be read: each account says so in the sidebar, and the list pane too', async () => {
    const { page } = await suite.open(`${base}/?fixtureFail=list_mailboxes`);
    const sidebar = page.getByRole('navigation', { name: 'Mailboxes' });
    await expect.poll(() => sidebar.getByRole('alert').filter({ hasText: FAILURE }).count()).toBe(2);
    await expectFailure(page, "Couldn't load the mailboxes");
    expect(await page.getByText('No mailbox selected').count()).toBe(0);
    await retryAfterRecovery(page, "Couldn't load the mailboxes");
    await page.getByRole('listbox', { name: 'Inbox threads' }).getByRole('option').first().waitFor();
    // The shared account's tree reads again from its own Retry.
    await expect.poll(() => sidebar.getByRole('alert').count()).toBe(1);
    await sidebar.getByRole('alert').getByRole('button', { name: 'Retry' }).click();
    await sidebar
      .getByRole('group', { name: 'Northwind Support <support@northwind.example>' })
      .getByRole('button', { name: /^Escalations/ })
      .waitFor();
    expect(await sidebar.getByRole('alert').count()).toBe(0);
  });

  it('accounts that cannot be read: the frame stands and says so, with no sign-in form; Retry opens the inbox', async () => {
    const { page } = await suite.open(`${base}/?fixtureFail=list_accounts`);
    await page.locator('[data-drag-region]').getByText('vantle').waitFor();
    await expectFailure(page, "Couldn't load your accounts");
    expect(await page.getByRole('main', { name: 'Sign in' }).count()).toBe(0);
    await retryAfterRecovery(page, "Couldn't load your accounts");
    await page.getByRole('listbox', { name: 'Inbox threads' }).getByRole('option').first().waitFor();
  });
});

describe('loading', () => {
  it('shows the frame and placeholder rows until the first answers arrive, then the rows', async () => {
    const { page } = await suite.open(`${base}/?fixtureLatency=1500`);
    // Before the account list: the frame with its title bar and placeholder rows, not a blank page.
    await page.locator('[data-drag-region]').getByText('vantle').waitFor();
    await page.getByRole('status', { name: 'Loading threads' }).waitFor();
    expect(await page.getByText('No mailbox selected').count()).toBe(0);
    await suite.shot(page, 'loading-dark');
    await page.getByRole('listbox', { name: 'Inbox threads' }).getByRole('option').first().waitFor();
    expect(await page.getByRole('status', { name: 'Loading threads' }).count()).toBe(0);
  });
});

declare global {
  interface Window {
    __vantleFixture?: import('../../src/fixture/fixtureTransport').FixtureControl;
  }
}
