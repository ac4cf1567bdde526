// Journeys against the real back end that start the application while its
// server is out of reach: the test host closes the core and opens it again
// on the same synced profile, as the desktop's start-up task does. A start
// with the server down takes every change and every send at once and sends
// them once the server answers; a server that takes the connection and never
// answers holds nothing up. Runs when VANTLE_TEST_HOST names the test host's
// program (the build's CTest entry sets it); skipped otherwise.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { journeys } from './browser';
import {
  HOST,
  composeAndSend,
  control,
  endUndoWindow,
  ipc,
  mailboxIdOf,
  serverObject,
  startHost,
  stopHost,
  toast,
  type Host,
} from './testHost';

const ACCOUNT = 'demo@example.test';

const inbox = (page: Page) => page.getByRole('listbox', { name: 'Inbox threads' });
const cursorThread = (page: Page) => page.locator('[data-cursor="true"] [data-thread-id]').getAttribute('data-thread-id');
const row = (page: Page, threadId: string) => page.locator(`[data-thread-id="${threadId}"]`);

interface Delivery {
  subject: string;
}
const deliveries = async (host: Host) => (await control(host, 'deliveries')) as Delivery[];
const unsent = async (host: Host) => (await ipc(host, 'get_unsent_work', {})) as { pendingChanges: number; unsentMessages: number };

/** The application closes and starts again; true once its commands answer. */
async function restart(host: Host): Promise<void> {
  await control(host, 'restart');
  await expect
    .poll(
      () =>
        ipc(host, 'list_accounts', {}).then(
          (accounts) => (accounts as unknown[]).length,
          () => -1,
        ),
      { timeout: 10_000 },
    )
    .toBe(1);
}

/** The mailboxes the server files each e-mail of the thread in. */
async function serverMailboxes(host: Host, threadId: string): Promise<string[]> {
  const thread = await serverObject(host, 'Thread', threadId);
  const out: string[] = [];
  for (const id of (thread?.emailIds as string[] | undefined) ?? []) {
    const email = await serverObject(host, 'Email', id);
    out.push(...Object.keys((email?.mailboxIds as Record<string, boolean> | undefined) ?? {}));
  }
  return out;
}

describe.skipIf(!HOST)('a start while the server is out of reach', () => {
  const suite = journeys();
  let host: Host | undefined;

  beforeAll(async () => {
    host = await startHost(['--demo', '--emails', '40']);
  });
  afterAll(async () => {
    expect(await stopHost(host)).toBe(true);
  });

  it('the demo account is synced first', async () => {
    const { page } = await suite.open(host!.pageUrl);
    await inbox(page).locator('[data-cursor="true"] [data-thread-id]').waitFor();
    await expect.poll(() => page.getByTestId('sync-status').textContent(), { timeout: 60_000 }).toMatch(/^(Up to date|Synced · )/);
  });

  it('started with the server down, an archive and a send are taken and queued, and reach the server once it answers', async () => {
    try {
      await control(host!, 'server', { up: false });
      await restart(host!);
      const { page } = await suite.open(host!.pageUrl);
      const status = page.getByTestId('sync-status');
      await inbox(page).locator('[data-cursor="true"] [data-thread-id]').waitFor();
      await expect.poll(() => status.textContent()).toMatch(/^Offline/);

      // The archive is taken: its toast alone, and the thread leaves the list.
      await page.keyboard.press('j');
      const target = (await cursorThread(page))!;
      await page.keyboard.press('e');
      await toast(page, 'Archived').getByRole('button', { name: 'Undo' }).waitFor();
      await row(page, target).waitFor({ state: 'detached' });
      expect(await toast(page, 'Archive failed').count()).toBe(0);
      await expect.poll(() => status.textContent()).toMatch(/^Offline — changes queued/);

      // A message written now waits in the outbox.
      await composeAndSend(page, 'ravi@example.org', 'Written offline', 'Sent once the server answers.');
      await expect.poll(async () => (await unsent(host!)).unsentMessages).toBe(1);
      await endUndoWindow(host!);

      // A body this device has never downloaded says why, not that nobody is signed in.
      await page.keyboard.press('Enter');
      const pane = page.getByRole('region', { name: 'Reading pane' });
      await pane.getByText("this message's body is not on this device yet").first().waitFor();
      expect(await pane.getByText('no account is configured').count()).toBe(0);
      await page.keyboard.press('Escape');

      // The server answers: the archive and the message reach it.
      await control(host!, 'server', { up: true });
      const archive = await mailboxIdOf(host!, 'archive');
      await expect.poll(() => serverMailboxes(host!, target), { timeout: 60_000 }).toContain(archive);
      await expect
        .poll(async () => (await deliveries(host!)).filter((d) => d.subject === 'Written offline').length, { timeout: 60_000 })
        .toBe(1);
      await expect.poll(async () => (await unsent(host!)).pendingChanges, { timeout: 60_000 }).toBe(0);
      await expect.poll(() => status.textContent(), { timeout: 60_000 }).toMatch(/^(Up to date|Synced · )/);
    } finally {
      await control(host!, 'server', { up: true });
    }
  });

  it('started against a server that never answers, the mail is there and changes are taken at once', async () => {
    try {
      await control(host!, 'hold-discovery', { hold: true });
      const started = Date.now();
      await restart(host!);
      const { page } = await suite.open(host!.pageUrl);
      await inbox(page).locator('[data-cursor="true"] [data-thread-id]').waitFor();
      const target = (await cursorThread(page))!;
      await page.keyboard.press('s');
      await expect
        .poll(async () => {
          const thread = (await ipc(host!, 'get_thread', { accountId: ACCOUNT, threadId: target })) as {
            messages: Array<{ isFlagged: boolean }>;
          };
          return thread.messages.some((e) => e.isFlagged);
        })
        .toBe(true);
      // Well inside the time a held discovery takes to give up.
      expect(Date.now() - started).toBeLessThan(20_000);
    } finally {
      await control(host!, 'hold-discovery', { hold: false });
    }
  });
});
