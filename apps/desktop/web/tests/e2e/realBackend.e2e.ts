// Journeys against the real back end: the test host runs the core on a
// temporary profile with the fake JMAP server and the fake mail service, and
// serves the production build under the shell's policy. Runs when
// VANTLE_TEST_HOST names the test host's program (the build's CTest entry
// sets it); skipped otherwise.
import { createServer, type AddressInfo } from 'node:net';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { frameLoaded, journeys } from './browser';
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

const CODE = '424242';

interface Delivery {
  from: string;
  to: string[];
  subject: string;
  bodyText: string;
}
const deliveries = async (host: Host) => (await control(host, 'deliveries')) as Delivery[];

/** The mailboxes the server files each e-mail of the thread in. */
async function serverMailboxes(host: Host, threadId: string): Promise<string[][]> {
  const thread = await serverObject(host, 'Thread', threadId);
  const out: string[][] = [];
  for (const id of (thread?.emailIds as string[] | undefined) ?? []) {
    const email = await serverObject(host, 'Email', id);
    out.push(Object.keys((email?.mailboxIds as Record<string, boolean> | undefined) ?? {}).sort());
  }
  return out;
}

/** Where a move out of `from` into `to` leaves each e-mail: only those in `from` move. */
const movedOut = (before: string[][], from: string, to: string) => before.map((boxes) => boxes.map((m) => (m === from ? to : m)).sort());

const cursorThread = (page: Page) => page.locator('[data-cursor="true"] [data-thread-id]').getAttribute('data-thread-id');
const row = (page: Page, threadId: string) => page.locator(`[data-thread-id="${threadId}"]`);
const inbox = (page: Page) => page.getByRole('listbox', { name: 'Inbox threads' });
const outboxEntry = (page: Page, subject: string) =>
  page.getByRole('list', { name: 'Outbox entries' }).getByRole('listitem', { name: subject });

describe.skipIf(!HOST)('the real back end', () => {
  const suite = journeys();
  let host: Host | undefined;

  beforeAll(async () => {
    host = await startHost(['--emails', '200', '--mfa-code', CODE, '--oidc', 'fakeid=Fake ID', '--hostile-mail']);
  });
  afterAll(async () => {
    expect(await stopHost(host)).toBe(true);
  });

  it('signs in with a password and a one-time code, then the first sync fills the thread list', async () => {
    const { page } = await suite.open(host!.pageUrl);
    await page.getByRole('main', { name: 'Sign in' }).waitFor();
    await page.getByLabel('Server URL').fill(host!.serviceUrl);
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByLabel('Email').fill('demo@example.test');
    await page.getByLabel('Password').fill('demo');
    await page.getByLabel('Password').press('Enter');
    await page.getByLabel('Verification code').fill(CODE);
    await page.getByRole('button', { name: 'Verify' }).click();
    await inbox(page).getByRole('option').first().waitFor();
    await page.locator('[data-cursor="true"] [data-thread-id]').waitFor();
    expect(await inbox(page).getByRole('option').count()).toBeGreaterThan(5);
    await suite.shot(page, 'real-backend-inbox');
  });

  it('e archives what the inbox holds of a thread, the reply stays in Sent, and Undo puts every message back', async () => {
    const { page } = await suite.open(host!.pageUrl);
    await page.locator('[data-cursor="true"] [data-thread-id]').waitFor();
    const archive = await mailboxIdOf(host!, 'archive');
    const inboxId = await mailboxIdOf(host!, 'inbox');
    const sent = await mailboxIdOf(host!, 'sent');
    // A conversation of the inbox with the owner's reply only in Sent.
    const listed = (await ipc(host!, 'query_threads', { q: { accountId: 'demo@example.test', mailboxId: inboxId, limit: 60 } })) as {
      items: Array<{ threadId: string }>;
    };
    let index = -1;
    let before: string[][] = [];
    for (const [i, t] of listed.items.entries()) {
      const boxes = await serverMailboxes(host!, t.threadId);
      if (boxes.some((b) => b.join() === sent) && boxes.some((b) => b.includes(inboxId))) {
        index = i;
        before = boxes;
        break;
      }
    }
    expect(index).toBeGreaterThanOrEqual(0);
    const target = listed.items[index]!.threadId;
    for (let i = 0; i < index; i++) await page.keyboard.press('j');
    await expect.poll(() => cursorThread(page)).toBe(target);
    await page.keyboard.press('e');
    await row(page, target).waitFor({ state: 'detached' });
    const archived = async () => {
      const page1 = (await ipc(host!, 'query_threads', { q: { accountId: 'demo@example.test', mailboxId: archive, limit: 500 } })) as {
        items: Array<{ threadId: string }>;
      };
      return page1.items.some((t) => t.threadId === target);
    };
    await expect.poll(archived).toBe(true);
    // On the server with the next sync pass: what was in the inbox is in the
    // archive, and the reply is still in Sent only.
    const moved = before.map((boxes) => boxes.map((m) => (m === inboxId ? archive : m)).sort());
    expect(moved.some((boxes) => boxes.join() === sent)).toBe(true);
    await expect.poll(() => serverMailboxes(host!, target)).toEqual(moved);
    await toast(page, 'Archived').getByRole('button', { name: 'Undo' }).click();
    await row(page, target).waitFor();
    await expect.poll(archived).toBe(false);
    await expect.poll(() => serverMailboxes(host!, target)).toEqual(before);
    // Nothing of it went into the inbox that was not there.
    const sentList = (await ipc(host!, 'query_threads', { q: { accountId: 'demo@example.test', mailboxId: sent, limit: 500 } })) as {
      items: Array<{ threadId: string }>;
    };
    expect(sentList.items.some((t) => t.threadId === target)).toBe(true);
  });

  it('Enter presses the focused control, and the move picker moves from the keyboard alone', async () => {
    const { page } = await suite.open(host!.pageUrl);
    await page.locator('[data-cursor="true"] [data-thread-id]').waitFor();
    const readingPane = page.locator('[data-slot="reading-pane"]');
    // Enter on Compose composes; it does not open the cursor's thread.
    await page.getByRole('button', { name: 'Compose' }).focus();
    await page.keyboard.press('Enter');
    await page.getByRole('region', { name: 'New message' }).waitFor();
    expect(await readingPane.count()).toBe(0);
    await page.keyboard.press('Escape');
    await page.getByRole('region', { name: 'New message' }).waitFor({ state: 'detached' });
    // Enter on a sidebar mailbox shows that mailbox.
    const sidebar = page.getByRole('navigation', { name: 'Mailboxes' });
    await sidebar.getByRole('button', { name: 'Newsletters' }).focus();
    await page.keyboard.press('Enter');
    await page.getByRole('listbox', { name: 'Newsletters threads' }).waitFor();
    expect(await readingPane.count()).toBe(0);
    await sidebar.getByRole('button', { name: 'Inbox' }).focus();
    await page.keyboard.press(' ');
    await inbox(page).locator('[data-cursor="true"] [data-thread-id]').waitFor();

    await inbox(page).focus();
    await page.keyboard.press('j');
    const target = (await cursorThread(page))!;
    const keywordsOf = async () => {
      const thread = await serverObject(host!, 'Thread', target);
      const out: string[][] = [];
      for (const id of thread!.emailIds as string[]) {
        out.push(Object.keys(((await serverObject(host!, 'Email', id))!.keywords as Record<string, boolean> | undefined) ?? {}).sort());
      }
      return out;
    };
    // The thread may come flagged from the generator: what counts is that
    // the keys typed into the picker change nothing of it.
    const keywordsBefore = await keywordsOf();
    const inboxId = await mailboxIdOf(host!, 'inbox');
    const before = await serverMailboxes(host!, target);
    await page.keyboard.press('m');
    const picker = page.getByRole('listbox', { name: 'Move to' });
    await picker.waitFor();
    // "n", "e", "w", "s" go to the filter: "e" archives nothing, "s" flags
    // nothing, and the list keeps its cursor.
    await page.keyboard.type('news');
    await expect.poll(async () => picker.getByRole('option').allTextContents()).toEqual(['Newsletters']);
    await page.keyboard.press('Enter');
    await picker.waitFor({ state: 'detached' });
    await row(page, target).waitFor({ state: 'detached' });
    expect(await readingPane.count()).toBe(0);
    const newsletters = await mailboxIdOf(host!, { name: 'Newsletters' });
    await expect.poll(() => serverMailboxes(host!, target)).toEqual(movedOut(before, inboxId, newsletters));
    expect(await keywordsOf()).toEqual(keywordsBefore);
    // Put it back for the journeys after this one, and wait until the server
    // has it: the next journey refuses the server's updates of this thread.
    await ipc(host!, 'move_threads', {
      p: { accountId: 'demo@example.test', threadIds: [target], toMailboxId: inboxId, fromMailboxId: newsletters },
    });
    await expect.poll(() => serverMailboxes(host!, target)).toEqual(before);
  });

  it('a change the server refuses is toasted and the thread comes back', async () => {
    const { page } = await suite.open(host!.pageUrl);
    await page.locator('[data-cursor="true"] [data-thread-id]').waitFor();
    await page.keyboard.press('j');
    const target = (await cursorThread(page))!;
    const thread = await serverObject(host!, 'Thread', target);
    const before = await serverMailboxes(host!, target);
    await fetch(`${host!.serviceUrl}/__fake/refuse-updates`, { method: 'POST', body: JSON.stringify(thread!.emailIds) });
    try {
      await page.keyboard.press('e');
      await row(page, target).waitFor({ state: 'detached' });
      await page
        .getByRole('region', { name: 'Notifications' })
        .getByRole('status')
        .filter({ hasNotText: /^Archived/ })
        .first()
        .waitFor();
      await row(page, target).waitFor();
      expect(await serverMailboxes(host!, target)).toEqual(before);
    } finally {
      await fetch(`${host!.serviceUrl}/__fake/clear-refusals`, { method: 'POST' });
    }
  });

  it('sends with the undo window: Undo cancels, and a send left alone goes out once the window ends', async () => {
    const { page } = await suite.open(host!.pageUrl);
    await inbox(page).waitFor();
    await composeAndSend(page, 'ravi@example.org', 'Undone before it left', 'This one stays a draft.');
    await toast(page, 'Sending…').getByRole('button', { name: 'Undo' }).click();
    await toast(page, 'Send cancelled — kept as draft').waitFor();
    expect(await deliveries(host!)).toEqual([]);

    await composeAndSend(page, 'ravi@example.org', 'Left to go out', 'Sent once the window is over.');
    await page.keyboard.press('g');
    await page.keyboard.press('o');
    await outboxEntry(page, 'Undone before it left').and(page.locator('[data-state="cancelled"]')).waitFor();
    // Still inside its ten seconds: nothing has gone out yet.
    await outboxEntry(page, 'Left to go out').and(page.locator('[data-state="scheduled"]')).waitFor();
    expect(await deliveries(host!)).toEqual([]);

    await endUndoWindow(host!);
    await outboxEntry(page, 'Left to go out').and(page.locator('[data-state="sent"]')).waitFor();
    // The cancelled entry stays behind although its window is over too.
    expect(await deliveries(host!)).toEqual([
      { from: 'demo@example.test', to: ['ravi@example.org'], subject: 'Left to go out', bodyText: 'Sent once the window is over.' },
    ]);
    expect(await outboxEntry(page, 'Undone before it left').getAttribute('data-state')).toBe('cancelled');
    await suite.shot(page, 'real-backend-outbox');
  });

  it("a draft the server holds a copy of leaves the server's Drafts once it is sent", async () => {
    const { page } = await suite.open(host!.pageUrl);
    await inbox(page).waitFor();
    const accountId = 'demo@example.test';
    const subject = 'Drafted first, sent later';
    const { localId } = (await ipc(host!, 'save_draft', {
      d: {
        localId: null,
        accountId,
        from: { name: 'Demo', email: accountId },
        to: [{ name: null, email: 'ravi@example.org' }],
        cc: [],
        bcc: [],
        subject,
        textBody: 'Written a while before it was sent.',
        inReplyTo: null,
      },
    })) as { localId: string };
    const drafts = await mailboxIdOf(host!, 'drafts');
    // The id of the draft's copy in Drafts, as the local copy of the server has it.
    const copyInDrafts = async () => {
      const threads = (await ipc(host!, 'query_threads', { q: { accountId, mailboxId: drafts, limit: 500 } })) as {
        items: Array<{ threadId: string; subject: string }>;
      };
      const thread = threads.items.find((t) => t.subject === subject);
      if (!thread) return null;
      const detail = (await ipc(host!, 'get_thread', { accountId, threadId: thread.threadId })) as { messages: Array<{ id: string }> };
      return detail.messages[0]?.id ?? null;
    };
    // The draft push copies it on its next tick, and the sync brings the copy back.
    await expect.poll(copyInDrafts, { timeout: 75_000, interval: 250 }).not.toBeNull();
    const copy = (await copyInDrafts())!;
    expect(await serverObject(host!, 'Email', copy)).not.toBeNull();

    await ipc(host!, 'send_draft', { localId });
    await endUndoWindow(host!);
    await page.keyboard.press('g');
    await page.keyboard.press('o');
    await outboxEntry(page, subject).and(page.locator('[data-state="sent"]')).waitFor();
    expect((await deliveries(host!)).filter((d) => d.subject === subject)).toHaveLength(1);
    // Gone from the server, so no other device shows it as a draft never sent, and from the local copy.
    await expect.poll(() => serverObject(host!, 'Email', copy), { timeout: 30_000, interval: 250 }).toBeNull();
    expect(await copyInDrafts()).toBeNull();
  }, 150_000);

  it('the composer keeps what is typed across Settings and back, and no key behind it acts', async () => {
    const { page } = await suite.open(host!.pageUrl);
    await page.locator('[data-cursor="true"] [data-thread-id]').waitFor();
    const accountId = 'demo@example.test';
    const archive = await mailboxIdOf(host!, 'archive');
    const archived = async (threadId: string) => {
      const listed = (await ipc(host!, 'query_threads', { q: { accountId, mailboxId: archive, limit: 500 } })) as {
        items: Array<{ threadId: string }>;
      };
      return listed.items.some((t) => t.threadId === threadId);
    };
    // An archive whose Undo stands behind the composer.
    await page.keyboard.press('j');
    const target = (await cursorThread(page))!;
    await page.keyboard.press('e');
    await toast(page, 'Archived').getByRole('button', { name: 'Undo' }).waitFor();
    await page.keyboard.press('c');
    const to = page.getByRole('combobox', { name: 'To recipients' });
    await to.pressSequentially('ravi@example.org,');
    await page.getByRole('textbox', { name: 'Subject' }).fill('Kept across views');
    await page.getByRole('textbox', { name: 'Message body' }).fill('Typed before Settings.');
    await to.pressSequentially('half');
    // The focus on a button of the composer, not in a field: z, g a and g , stay the composer's.
    const cc = page.getByRole('button', { name: 'Cc', exact: true });
    await cc.focus();
    for (const key of ['z', 'g', 'a', 'g', ',']) await page.keyboard.press(key);
    await cc.click();
    const sidebar = page.getByRole('navigation', { name: 'Mailboxes' });
    await sidebar.getByText('Settings').click();
    await toast(page, 'Draft saved').waitFor();
    // By the time that save was answered an Undo asked for before it would have been too.
    expect(await archived(target)).toBe(true);
    // In the Sign out dialog "c" neither closes it nor opens a composer over Settings.
    await page.getByRole('button', { name: 'Sign out' }).first().click();
    const dialog = page.getByRole('dialog', { name: 'Sign out' });
    await dialog.waitFor();
    await page.keyboard.press('c');
    expect(await dialog.isVisible()).toBe(true);
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });

    await page.getByRole('tab', { name: 'Mail' }).click();
    await expect.poll(() => page.getByRole('textbox', { name: 'Subject' }).inputValue()).toBe('Kept across views');
    expect(await page.getByRole('textbox', { name: 'Message body' }).inputValue()).toBe('Typed before Settings.');
    expect(await to.inputValue()).toBe('half');
    await page.getByRole('button', { name: 'Remove ravi@example.org' }).waitFor();
    await to.fill('');
    await page.keyboard.press('Control+Enter');
    await toast(page, 'Sending…').last().waitFor();
    await endUndoWindow(host!);
    await expect
      .poll(async () => (await deliveries(host!)).filter((d) => d.subject === 'Kept across views'))
      .toEqual([{ from: accountId, to: ['ravi@example.org'], subject: 'Kept across views', bodyText: 'Typed before Settings.' }]);
  });

  it('a send the service refuses fails in the outbox with its error, and Retry sends it', async () => {
    const { page } = await suite.open(host!.pageUrl);
    await inbox(page).waitFor();
    const before = (await deliveries(host!)).length;
    await control(host!, 'refuse-next-send', { status: 400, error: 'recipient address rejected' });
    await composeAndSend(page, 'ana@example.org', 'Refused the first time', 'Second time lucky.');
    await endUndoWindow(host!);
    await page.keyboard.press('g');
    await page.keyboard.press('o');
    const entry = outboxEntry(page, 'Refused the first time');
    await entry.and(page.locator('[data-state="failed"]')).waitFor();
    await entry.getByText('rejected by server: 400: recipient address rejected').waitFor();
    await entry.getByText('failed', { exact: true }).waitFor();
    expect(await deliveries(host!)).toHaveLength(before);

    await entry.getByRole('button', { name: 'Retry' }).click();
    await toast(page, 'Retrying…').waitFor();
    await entry.and(page.locator('[data-state="sent"]')).waitFor();
    await entry.getByText('2×').waitFor();
    const sent = (await deliveries(host!)).filter((d) => d.subject === 'Refused the first time');
    expect(sent).toEqual([
      { from: 'demo@example.test', to: ['ana@example.org'], subject: 'Refused the first time', bodyText: 'Second time lucky.' },
    ]);
  });

  it('searches with operator chips over the real store and opens a result', async () => {
    const { page } = await suite.open(host!.pageUrl);
    await inbox(page).waitFor();
    const accountId = 'demo@example.test';
    const listed = (await ipc(host!, 'query_threads', { q: { accountId, mailboxId: await mailboxIdOf(host!, 'inbox'), limit: 10 } })) as {
      items: Array<{ threadId: string }>;
    };
    // A thread of the generated mail, not the hand-made hostile one.
    const target = listed.items.find((t) => t.threadId !== 'T-hostile')!.threadId;
    const detail = (await ipc(host!, 'get_thread', { accountId, threadId: target })) as {
      subject: string;
      messages: Array<{ from: Array<{ email: string }>; subject: string }>;
    };
    const sender = detail.messages[0]!.from[0]!.email;
    const word = detail.messages[0]!.subject.split(' ')[0]!;
    const expected = async (query: string) =>
      ((await ipc(host!, 'search', { q: { query, limit: 50 } })) as { items: Array<{ threadId: string }> }).items
        .map((t) => t.threadId)
        .sort();
    const results = page.getByRole('listbox', { name: 'Search results' });
    const shown = async () =>
      (await results.locator('[data-thread-id]').evaluateAll((rows) => rows.map((r) => r.getAttribute('data-thread-id')!))).sort();

    await page.keyboard.press('/');
    const box = page.getByRole('textbox', { name: 'Search mail' });
    await box.waitFor();
    await box.pressSequentially(`from:${sender}`);
    expect(await page.locator('.search-chip').count()).toBe(0);
    await box.press(' ');
    await page.locator('.search-chip', { hasText: `from:${sender}` }).waitFor();
    expect(await box.inputValue()).toBe('');
    await box.pressSequentially(word);
    const narrow = await expected(`from:${sender} ${word}`);
    expect(narrow).toContain(target);
    await expect.poll(shown).toEqual(narrow);
    await suite.shot(page, 'real-backend-search');

    // Without the chip the word alone matches at least as much.
    await box.fill('');
    await box.press('Backspace');
    expect(await page.locator('.search-chip').count()).toBe(0);
    await box.pressSequentially(word);
    const wide = await expected(word);
    expect(wide).toEqual(expect.arrayContaining(narrow));
    await expect.poll(shown).toEqual(wide);

    await results.locator(`[data-thread-id="${target}"]`).click();
    await page.getByRole('region', { name: 'Reading pane' }).getByRole('heading', { name: detail.subject }).waitFor();
  });

  it('a delete from a search result moves what it finds into the Trash, destroys nothing, and offers Undo', async () => {
    const { page } = await suite.open(host!.pageUrl);
    await inbox(page).waitFor();
    const accountId = 'demo@example.test';
    const inboxId = await mailboxIdOf(host!, 'inbox');
    const sent = await mailboxIdOf(host!, 'sent');
    const trash = await mailboxIdOf(host!, 'trash');
    // A conversation far enough down the inbox that no list the page holds
    // names its mailbox (the search result is all the page knows of it),
    // with the owner's reply in Sent where there is one.
    const listed = (await ipc(host!, 'query_threads', { q: { accountId, mailboxId: inboxId, limit: 500 } })) as {
      items: Array<{ threadId: string; subject: string }>;
    };
    const candidates: Array<{ threadId: string; query: string; boxes: string[][] }> = [];
    for (const t of listed.items.slice(60)) {
      const boxes = await serverMailboxes(host!, t.threadId);
      if (!boxes.every((b) => b.length === 1) || !boxes.some((b) => b.join() === inboxId)) continue;
      // Its subject finds it on the first page of results.
      const query = t.subject.replace(/^(re|fwd?):\s*/i, '');
      const found = (await ipc(host!, 'search', { q: { query, limit: 50 } })) as { items: Array<{ threadId: string }> };
      if (found.items.some((f) => f.threadId === t.threadId)) candidates.push({ threadId: t.threadId, query, boxes });
    }
    const chosen = candidates.find((c) => c.boxes.some((b) => b.join() === sent)) ?? candidates[0];
    expect(chosen).toBeDefined();
    const { threadId: target, query, boxes: before } = chosen!;
    await page.keyboard.press('/');
    await page.getByRole('textbox', { name: 'Search mail' }).fill(query);
    const found = page.getByRole('listbox', { name: 'Search results' }).locator(`[data-thread-id="${target}"]`);
    await found.click({ button: 'right' });
    await page.getByRole('menu').getByRole('menuitem', { name: 'Delete' }).click();
    const undo = toast(page, 'Deleted').getByRole('button', { name: 'Undo' });
    await undo.waitFor();
    // What was in the inbox is in the Trash; the reply stays in Sent; no e-mail is gone.
    await expect.poll(() => serverMailboxes(host!, target)).toEqual(movedOut(before, inboxId, trash));
    await undo.click();
    await expect.poll(() => serverMailboxes(host!, target)).toEqual(before);
  });

  it('serves the page only with its token, under the policy that refuses objects, framing, forms and base changes', async () => {
    const url = new URL(host!.pageUrl);
    const without = await fetch(`${url.origin}/`);
    expect(without.status).toBe(403);
    const served = await fetch(host!.pageUrl);
    expect(served.headers.get('content-security-policy')).toContain(
      "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
    );
    const refused = await fetch(`${url.origin}/__ipc/list_accounts`, { method: 'POST', body: '{}' });
    expect(refused.status).toBe(403);
  });

  it('turns the agent-access server on and off from its pane, and it answers while on', async () => {
    const { page } = await suite.open(host!.pageUrl);
    await inbox(page).waitFor();
    await page.keyboard.press('Control+,');
    await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: 'Agent access' }).click();
    await page.getByTestId('mcp-status').getByText('stopped').waitFor();
    await page.getByRole('switch', { name: 'Enable agent access' }).click();
    const running = page.getByTestId('mcp-status').getByText(/running · http:\/\/127\.0\.0\.1:\d+\/mcp/);
    await running.waitFor();
    const mcpUrl = /http:\/\/127\.0\.0\.1:\d+\/mcp/.exec((await running.textContent())!)![0];
    const health = await fetch(mcpUrl.replace(/\/mcp$/, '/health'));
    expect(health.status).toBe(200);
    expect(((await ipc(host!, 'mcp_status', {})) as { running: boolean }).running).toBe(true);
    await page.getByRole('switch', { name: 'Enable agent access' }).click();
    await page.getByTestId('mcp-status').getByText('stopped').waitFor();
    await expect(fetch(mcpUrl.replace(/\/mcp$/, '/health'))).rejects.toThrow();
  });

  it('agent access on a port another program holds stays off and says so, and starts once the port is free', async () => {
    const holder = createServer();
    await new Promise<void>((resolve) => holder.listen(0, '127.0.0.1', resolve));
    const port = (holder.address() as AddressInfo).port;
    const { page } = await suite.open(host!.pageUrl);
    await inbox(page).waitFor();
    await page.keyboard.press('Control+,');
    await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: 'Agent access' }).click();
    await page.getByTestId('mcp-status').getByText('stopped').waitFor();
    const field = page.getByRole('textbox', { name: 'Agent access port' });
    await field.fill(String(port));
    await field.press('Enter');
    await expect.poll(async () => ((await ipc(host!, 'mcp_status', {})) as { port: number }).port).toBe(port);
    await page.getByRole('switch', { name: 'Enable agent access' }).click();
    await page.getByTestId('mcp-status').getByText(`not running — port ${port} is in use by another program.`, { exact: false }).waitFor();
    expect(await ipc(host!, 'mcp_status', {})).toMatchObject({ enabled: true, running: false, url: null });
    // The program lets go; turning agent access off and on starts it where it was asked to listen.
    await new Promise((resolve) => holder.close(resolve));
    await page.getByRole('switch', { name: 'Enable agent access' }).click();
    await page.getByTestId('mcp-status').getByText('stopped').waitFor();
    await page.getByRole('switch', { name: 'Enable agent access' }).click();
    await page.getByTestId('mcp-status').getByText(`running · http://127.0.0.1:${port}/mcp`).waitFor();
    expect((await fetch(`http://127.0.0.1:${port}/health`)).status).toBe(200);
    await page.getByRole('switch', { name: 'Enable agent access' }).click();
    await page.getByTestId('mcp-status').getByText('stopped').waitFor();
  });

  it('the status follows the core: offline while the server is down, a refused sign-in is a banner with "Sign in again"', async () => {
    const { page } = await suite.open(host!.pageUrl);
    await inbox(page).locator('[data-cursor="true"] [data-thread-id]').waitFor();
    const status = page.getByTestId('sync-status');
    await expect.poll(() => status.textContent()).toMatch(/^(Up to date|Synced · (just now|\d+[sm] ago))$/);
    const before = ((await ipc(host!, 'get_sync_status', {})) as { lastSyncedAt: number }).lastSyncedAt;
    try {
      // The server goes down: push is gone at once, and the bar says so before any pass fails.
      await control(host!, 'server', { up: false });
      await expect.poll(() => status.textContent(), { timeout: 5_000 }).toMatch(/^(No live updates|Offline)/);
      // The archive that follows asks for a pass, which cannot reach it.
      await page.keyboard.press('j');
      await page.keyboard.press('e');
      await expect.poll(() => status.textContent()).toMatch(/^Offline — changes queued · last synced /);
      // The archive is a local change: it is no sync.
      expect(((await ipc(host!, 'get_sync_status', {})) as { lastSyncedAt: number }).lastSyncedAt).toBe(before);
      await control(host!, 'server', { up: true });
      // Push is back as soon as requests get through, not after the event source's back-off.
      await expect
        .poll(async () => ((await ipc(host!, 'get_sync_status', {})) as { connection: string }).connection, { timeout: 10_000 })
        .toBe('push');
      await expect.poll(() => status.textContent(), { timeout: 60_000 }).toMatch(/^(Up to date|Synced · just now)$/);

      // The server refuses the credentials: the next pass says so.
      await control(host!, 'refuse-credentials', { refuse: true });
      await page.keyboard.press('j');
      await page.keyboard.press('s');
      const banner = page.getByRole('alert').filter({ hasText: 'The server refused your sign-in.' });
      await banner.waitFor();
      expect(await status.textContent()).toBe('Sign-in refused — changes kept on this device');
      await page.keyboard.press('Control+,');
      await expect.poll(() => page.getByTestId('account-sync').first().textContent()).toContain('sign-in refused — sign in again');
      // Signing in again brings the connection back.
      await banner.getByRole('button', { name: 'Sign in again' }).click();
      const dialog = page.getByRole('dialog', { name: 'Sign in again' });
      // The form starts from the stored server and address.
      const stored = (await ipc(host!, 'get_sign_in_identity', {})) as { server: string; email: string };
      expect(stored.email).toBe('demo@example.test');
      await expect.poll(() => dialog.getByLabel('Server URL').inputValue()).toBe(stored.server);
      await dialog.getByRole('button', { name: 'Continue' }).click();
      await control(host!, 'refuse-credentials', { refuse: false });
      expect(await dialog.getByLabel('Email').inputValue()).toBe('demo@example.test');
      await dialog.getByLabel('Password').fill('demo');
      await dialog.getByLabel('Password').press('Enter');
      await dialog.getByLabel('Verification code').fill(CODE);
      await dialog.getByRole('button', { name: 'Verify' }).click();
      await banner.waitFor({ state: 'detached', timeout: 60_000 });
      await expect.poll(() => status.textContent(), { timeout: 60_000 }).toMatch(/^(Up to date|Synced · )/);
      await expect.poll(() => page.getByTestId('account-sync').first().textContent()).toMatch(/synced (just now|\d+s ago)/);
    } finally {
      await control(host!, 'server', { up: true });
      await control(host!, 'refuse-credentials', { refuse: false });
    }
  });

  it('the status counts what has not reached the server, never "Synced" beside it, and is up to date once push brings it there', async () => {
    const { page } = await suite.open(host!.pageUrl);
    await inbox(page).locator('[data-cursor="true"] [data-thread-id]').waitFor();
    const status = page.getByTestId('sync-status');
    await expect.poll(() => status.textContent(), { timeout: 60_000 }).toMatch(/^(Up to date|Synced · )/);
    // Every text the bar shows from here on.
    await page.evaluate(() => {
      const el = document.querySelector('[data-testid="sync-status"]')!;
      const seen: string[] = [el.textContent!];
      (window as unknown as { __statusSeen: string[] }).__statusSeen = seen;
      new MutationObserver(() => seen.push(el.textContent!)).observe(el, { subtree: true, childList: true, characterData: true });
    });
    const seen = () => page.evaluate(() => (window as unknown as { __statusSeen: string[] }).__statusSeen);
    const unsent = async () => (await ipc(host!, 'get_unsent_work', {})) as { pendingChanges: number; unsentMessages: number };
    try {
      await control(host!, 'server', { up: false });
      await page.evaluate(() => (window as unknown as { __statusSeen: string[] }).__statusSeen.splice(0));
      // Two changes, and a message in its undo window.
      await page.keyboard.press('j');
      await page.keyboard.press('s');
      await page.keyboard.press('j');
      await page.keyboard.press('s');
      await composeAndSend(page, 'ravi@example.org', 'Waiting in the outbox', 'Not yet sent.');
      await expect.poll(async () => (await unsent()).unsentMessages).toBe(1);
      expect((await unsent()).pendingChanges).toBe(2);
      await expect.poll(() => status.textContent(), { timeout: 60_000 }).toMatch(/^Offline — changes queued · last synced /);
      // The server is back: the changes reach it, the message still waits for its window.
      await control(host!, 'server', { up: true });
      await expect.poll(async () => (await unsent()).pendingChanges, { timeout: 60_000 }).toBe(0);
      await expect.poll(() => status.textContent(), { timeout: 60_000 }).toBe('1 message in the Outbox');
      await endUndoWindow(host!);
      await expect.poll(async () => (await unsent()).unsentMessages, { timeout: 60_000 }).toBe(0);
      await expect.poll(() => status.textContent(), { timeout: 60_000 }).toBe('Up to date');
      // While anything waited, nothing claimed it had reached the server.
      const texts = await seen();
      const lastWaiting = texts.findLastIndex((t) => /queued|waiting|in the Outbox/.test(t));
      expect(texts.slice(0, lastWaiting + 1).filter((t) => /^(Synced|Up to date)/.test(t))).toEqual([]);
      expect(texts).toContain('1 message in the Outbox');
    } finally {
      await control(host!, 'server', { up: true });
    }
  });

  it('signs out from the accounts pane once the unsent mail it named has gone, leaving nothing behind, then signs in again through single sign-on', async () => {
    const { page } = await suite.open(host!.pageUrl);
    await inbox(page).waitFor();
    // Inside its undo window, the message is one that signing out would lose.
    await composeAndSend(page, 'ravi@example.org', 'Sent before signing out', 'Waited for.');
    await page.keyboard.press('Control+,');
    await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: 'Accounts' }).click();
    await page.getByRole('button', { name: 'Sign out' }).first().click();
    const dialog = page.getByRole('dialog', { name: 'Sign out' });
    await dialog.getByText('1 message not yet sent will be lost.').waitFor();
    expect(await ipc(host!, 'get_unsent_work', {})).toEqual({ pendingChanges: 0, unsentMessages: 1, failedMessages: 0 });
    await dialog.getByRole('button', { name: 'Wait for them' }).click();
    await dialog.getByText(/^Waiting for 1 message not yet sent\./).waitFor();
    expect((await ipc(host!, 'list_accounts', {})) as unknown[]).toHaveLength(1);
    await endUndoWindow(host!);
    await page.getByRole('main', { name: 'Sign in' }).waitFor();
    expect((await deliveries(host!)).filter((d) => d.subject === 'Sent before signing out')).toHaveLength(1);
    expect(await ipc(host!, 'list_accounts', {})).toEqual([]);

    await page.getByLabel('Server URL').fill(host!.serviceUrl);
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByRole('button', { name: 'Continue with Fake ID' }).click();
    // Signed in again, the shell comes back where the user left it: the settings.
    await page.getByRole('navigation', { name: 'Settings sections' }).waitFor();
    await page.getByRole('navigation', { name: 'Mailboxes' }).getByText('Inbox').click();
    await inbox(page).getByRole('option').first().waitFor();
    expect((await ipc(host!, 'list_accounts', {})) as unknown[]).toHaveLength(1);
  });

  it('blocks a remote image and a remote script under the policy the host serves', async () => {
    suite.checkedItself();
    const { page, violations } = await suite.open(host!.pageUrl);
    await inbox(page).waitFor();
    // A refused request is still announced, then fails; only one that finished went out.
    const remote: string[] = [];
    page.on('requestfinished', (r) => {
      if (!r.url().startsWith(new URL(host!.pageUrl).origin)) remote.push(r.url());
    });
    await page.evaluate(() => {
      const img = document.createElement('img');
      img.src = 'https://images.example.net/tracker.gif';
      document.body.append(img);
      const script = document.createElement('script');
      script.src = 'https://cdn.example.net/evil.js';
      document.body.append(script);
    });
    await expect
      .poll(async () => (await violations()).filter((v) => v.includes('example.net')).sort())
      .toEqual(
        expect.arrayContaining(['img-src https://images.example.net/tracker.gif', 'script-src-elem https://cdn.example.net/evil.js']),
      );
    expect(remote.filter((u) => !u.startsWith('data:'))).toEqual([]);
  });

  it('a hostile mail body, sanitised by the core, runs nothing and loads nothing remote', async () => {
    suite.checkedItself();
    const { page, errors } = await suite.open(host!.pageUrl);
    await inbox(page).waitFor();
    const origin = new URL(host!.pageUrl).origin;
    const remote: string[] = [];
    const dialogs: string[] = [];
    page.on('requestfinished', (r) => {
      if (!r.url().startsWith(origin) && !r.url().startsWith('data:') && !r.url().startsWith('about:')) remote.push(r.url());
    });
    page.on('dialog', (d) => {
      dialogs.push(d.message());
      void d.dismiss();
    });
    await page.getByRole('option', { name: /Action required: verify your mailbox/ }).click();
    const frame = page.frameLocator('iframe[title^="Message from"]');
    await frame.getByText('Dear customer, your mailbox needs verification.').waitFor();
    const iframe = page.locator('iframe[title^="Message from"]');
    const inside = await iframe.evaluate((el: HTMLIFrameElement) => {
      const doc = el.contentDocument!;
      const attrs = [...doc.querySelectorAll('*')].flatMap((e) => [...e.attributes].map((a) => `${a.name}=${a.value}`));
      return {
        active: doc.querySelectorAll('script, iframe, object, embed, link, meta[http-equiv="refresh"], base').length,
        handlers: attrs.filter((a) => /^on/i.test(a)),
        scriptUrls: attrs.filter((a) => /javascript:/i.test(a)),
        // A blocked image keeps its address in an inert data- attribute for "load images".
        remoteUrls: attrs.filter((a) => !a.startsWith('data-') && /url\(|https?:\/\/evil\.example\/(pixel|bg|x)/i.test(a)),
        ran: (el.contentWindow as unknown as { __hostileRan?: boolean }).__hostileRan ?? null,
      };
    });
    expect(inside).toEqual({ active: 0, handlers: [], scriptUrls: [], remoteUrls: [], ran: null });
    // Every load the body started has ended then, and none can start later:
    // the frame runs no script.
    await frameLoaded(iframe);
    expect(await page.evaluate(() => (window as unknown as { __hostileRan?: boolean }).__hostileRan ?? null)).toBeNull();
    expect(await page.title()).toBe('vantle');
    expect(remote).toEqual([]);
    expect(dialogs).toEqual([]);
    expect(errors.filter((e) => !/Content Security Policy|violates the following|sandboxed/.test(e))).toEqual([]);
  });
});
