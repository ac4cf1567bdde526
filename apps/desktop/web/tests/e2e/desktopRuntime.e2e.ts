// The page inside a stand-in for the desktop shell: a WebKit-style message
// handler answers commands, `__vantleEvent` delivers events. The fixture must
// never be fetched there, and commands must carry the shell's argument shapes.
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, inject, it } from 'vitest';
import { launchBrowser, openPage } from './browser';

const base = inject('baseUrl');
let browser: Browser;

beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

/** Runs in the page before its scripts: the shell's side of the protocol, with `overrides` in place of some answers. */
function installShell(overrides: Record<string, unknown> = {}) {
  const now = Math.floor(Date.now() / 1000);
  const rights = Object.fromEntries(
    [
      'mayReadItems',
      'mayAddItems',
      'mayRemoveItems',
      'maySetSeen',
      'maySetKeywords',
      'mayCreateChild',
      'mayRename',
      'mayDelete',
      'maySubmit',
    ].map((k) => [k, true]),
  );
  const box = (id: string, name: string, role: string | null) => ({
    accountId: 'acc1',
    id,
    parentId: null,
    name,
    role,
    sortOrder: 0,
    totalEmails: 3,
    unreadEmails: 1,
    isSubscribed: true,
    myRights: rights,
  });
  const answers: Record<string, unknown> = {
    list_accounts: [{ id: 'acc1', name: 'Rin Sato <rin@example.com>', isPersonal: true, isReadOnly: false }],
    list_mailboxes: [box('mb-in', 'Inbox', 'inbox'), box('mb-sent', 'Sent', 'sent')],
    get_sync_status: { connection: 'polling', lastSyncedAt: now - 125, syncingPhase: null },
    get_outbox: [],
    get_unsent_work: { pendingChanges: 0, unsentMessages: 0, failedMessages: 0 },
    query_threads: { items: [], nextCursor: null },
    get_upgrade_state: null,
    ...overrides,
  };
  const posted: Array<{ cmd: string; args: unknown }> = [];
  (window as unknown as { __posted: typeof posted }).__posted = posted;
  (window as unknown as { __answers: typeof answers }).__answers = answers;
  (window as unknown as { webkit: unknown }).webkit = {
    messageHandlers: {
      ipc: {
        postMessage(message: { cmd: string; args: unknown }) {
          posted.push(JSON.parse(JSON.stringify(message)));
          if (!(message.cmd in answers)) return Promise.reject(`Command ${message.cmd} not found`);
          return Promise.resolve(JSON.stringify(answers[message.cmd]));
        },
      },
    },
  };
}

describe('inside the desktop shell', () => {
  it('talks to the shell only, with the shell’s argument shapes, and follows its events', async () => {
    const requests: string[] = [];
    const { page, context, violations, errors } = await openPage(browser, `${base}/`, async (ctx) => {
      await ctx.addInitScript(installShell);
      ctx.on('request', (r) => requests.push(new URL(r.url()).pathname));
    });
    const posted = () => page.evaluate(() => (window as unknown as { __posted: Array<{ cmd: string; args: unknown }> }).__posted);

    await page.locator('nav[aria-label="Mailboxes"] [aria-current="true"]', { hasText: /^Inbox/ }).waitFor();
    await page.getByTestId('sync-status').getByText('No live updates · last synced 2m ago').waitFor();

    // The shell's transport is part of the main script: the first command
    // goes out without a module fetch, and the fixture never comes.
    expect(requests.filter((p) => /\/assets\/(webkit|desktop|transport|http)-[\w-]+\.js$/.test(p))).toEqual([]);
    expect(requests.filter((p) => p.includes('fixture'))).toEqual([]);
    expect(await page.evaluate(() => '__vantleFixture' in window)).toBe(false);

    const sent = await posted();
    expect(sent).toContainEqual({ cmd: 'list_accounts', args: {} });
    expect(sent).toContainEqual({ cmd: 'list_mailboxes', args: { accountId: 'acc1' } });
    expect(sent).toContainEqual({ cmd: 'get_sync_status', args: {} });
    expect(sent).toContainEqual({ cmd: 'get_outbox', args: {} });
    // The window is to start in the dark theme's background next time.
    expect(sent).toContainEqual({ cmd: 'set_window_background', args: { color: '#1c1b18' } });
    // The empty inbox, once painted, is the first view the shell hears of.
    await page.waitForFunction(() =>
      (window as unknown as { __posted: Array<{ cmd: string }> }).__posted.some((m) => m.cmd === 'report_first_paint'),
    );
    const report = (await posted()).find((m) => m.cmd === 'report_first_paint');
    expect(report?.args).toMatchObject({ view: 'thread-list', rows: 0 });

    // The page re-reads the status on the event, and the core says the same.
    await page.evaluate(() => {
      const w = window as unknown as {
        __answers: Record<string, { connection: string; pendingChanges: number }>;
        __vantleEvent(n: string, p: string): void;
      };
      w.__answers.get_sync_status!.connection = 'offline';
      w.__answers.get_unsent_work!.pendingChanges = 2;
      w.__vantleEvent('conn://state', '{"state":"offline","authFailed":false}');
    });
    await page.getByTestId('sync-status').getByText('Offline — changes queued · last synced 2m ago').waitFor();

    const mailboxReads = sent.filter((m) => m.cmd === 'list_mailboxes').length;
    await page.evaluate(() =>
      (window as unknown as { __vantleEvent(n: string, p: string): void }).__vantleEvent(
        'mail://changed',
        '{"accountId":"acc1","mailboxIds":["mb-in"]}',
      ),
    );
    await expect.poll(async () => (await posted()).filter((m) => m.cmd === 'list_mailboxes').length).toBeGreaterThan(mailboxReads);
    await page.getByTestId('sync-status').getByText('Offline — changes queued').waitFor();

    expect(await violations()).toEqual([]);
    expect(errors).toEqual([]);
    await context.close();
  });

  it('reports the first rows once painted, not the pane that waits for the account’s mailboxes', async () => {
    // Signed in, the first sync pass not yet through: the account has no mailboxes yet.
    const { page, context, errors } = await openPage(browser, `${base}/`, async (ctx) => {
      await ctx.addInitScript(installShell, { list_mailboxes: [] });
    });
    const reports = () =>
      page.evaluate(() =>
        (window as unknown as { __posted: Array<{ cmd: string; args: unknown }> }).__posted.filter((m) => m.cmd === 'report_first_paint'),
      );
    await page.getByText('No mailbox selected').waitFor();
    // Past the two frames after which a painted view is reported.
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(done)))));
    expect(await reports()).toEqual([]);

    // The pass brings the mailboxes and the inbox's threads.
    await page.evaluate(() => {
      const w = window as unknown as { __answers: Record<string, unknown>; __vantleEvent(n: string, p: string): void };
      const rights = { mayReadItems: true, mayAddItems: true, mayRemoveItems: true, maySetSeen: true, maySetKeywords: true };
      w.__answers.list_mailboxes = [
        {
          accountId: 'acc1',
          id: 'mb-in',
          parentId: null,
          name: 'Inbox',
          role: 'inbox',
          sortOrder: 0,
          totalEmails: 2,
          unreadEmails: 1,
          isSubscribed: true,
          myRights: rights,
        },
      ];
      const now = Math.floor(Date.now() / 1000);
      const thread = (threadId: string, subject: string) => ({
        accountId: 'acc1',
        threadId,
        subject,
        participants: [{ name: 'Ada', email: 'ada@example.com' }],
        preview: 'Hello',
        newestAt: now - 60,
        emailCount: 1,
        unreadCount: 1,
        isFlagged: false,
        hasAttachment: false,
      });
      w.__answers.query_threads = { items: [thread('t1', 'First'), thread('t2', 'Second')], nextCursor: null };
      w.__vantleEvent('accounts://changed', '{}');
    });
    await expect.poll(async () => (await reports()).length).toBe(1);
    expect((await reports())[0]!.args).toMatchObject({ view: 'thread-list', rows: 2 });
    expect(errors).toEqual([]);
    await context.close();
  });
});
