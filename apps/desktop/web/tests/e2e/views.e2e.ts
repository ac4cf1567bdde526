// Journeys through the feature views in Chromium, against the production
// build with the fixture back end, under the page's exact policy.
import type { Page } from 'playwright-core';
import { describe, expect, inject, it } from 'vitest';
import { frameLoaded, journeys } from './browser';

const base = inject('baseUrl');
const suite = journeys();

async function start(path = '/'): Promise<Page> {
  const { page } = await suite.open(`${base}${path}`);
  await page.getByRole('listbox', { name: 'Inbox threads' }).waitFor();
  await page.locator('[data-cursor="true"] [data-thread-id]').waitFor();
  return page;
}

const shot = suite.shot;
const toast = (page: Page, text: string | RegExp) =>
  page.getByRole('region', { name: 'Notifications' }).getByRole('status').filter({ hasText: text });
const cursorThread = (page: Page) => page.locator('[data-cursor="true"] [data-thread-id]').getAttribute('data-thread-id');
const row = (page: Page, threadId: string) => page.locator(`[data-thread-id="${threadId}"]`);
const fixtureCalls = (page: Page, cmd: string) =>
  page.evaluate((name) => window.__vantleFixture!.server.calls.filter((c) => c.cmd === name).map((c) => c.args), cmd);

describe('the thread list', () => {
  it('j/k then e archives with Undo; a change the server rejects is toasted and its row comes back', async () => {
    const page = await start();
    const first = await cursorThread(page);
    await page.keyboard.press('j');
    await page.keyboard.press('j');
    await page.keyboard.press('k');
    const target = (await cursorThread(page))!;
    expect(target).not.toBe(first);
    await shot(page, 'mail-dark');

    await page.keyboard.press('e');
    await row(page, target).waitFor({ state: 'detached' });
    await toast(page, 'Archived').getByRole('button', { name: 'Undo' }).click();
    await row(page, target).waitFor();
    // The archive takes what the inbox holds of the thread; the Undo hands
    // back where each of those messages was.
    const moves = await fixtureCalls(page, 'move_threads');
    expect(moves).toEqual([{ p: { accountId: 'A7f3k', threadIds: [target], toMailboxId: 'Ma-archive', fromMailboxId: 'Ma-inbox' } }]);
    const restores = (await fixtureCalls(page, 'restore_mailboxes')) as Array<{
      p: { accountId: string; emails: Array<{ mailboxIds: string[] }> };
    }>;
    expect(restores).toHaveLength(1);
    expect(restores[0]!.p.accountId).toBe('A7f3k');
    expect(restores[0]!.p.emails.length).toBeGreaterThan(0);
    expect(restores[0]!.p.emails.every((e) => e.mailboxIds.join() === 'Ma-inbox')).toBe(true);

    // The cursor is on the restored row again once the list is re-read.
    await page.evaluate(() => window.__vantleFixture!.server.rejectNextChange('The server refused to archive this thread'));
    while ((await cursorThread(page)) !== target) await page.keyboard.press('k');
    await page.keyboard.press('e');
    await row(page, target).waitFor({ state: 'detached' });
    await toast(page, 'The server refused to archive this thread').waitFor();
    await row(page, target).waitFor();
  });
});

describe('the reading pane', () => {
  it('hostile mail runs nothing and loads nothing remote', async () => {
    const page = await start();
    // A request the policies refuse is still announced, then fails as blocked; anything else left here went out.
    const remote = new Set<string>();
    const dialogs: string[] = [];
    page.on('request', (r) => {
      if (!r.url().startsWith(base) && !r.url().startsWith('data:')) remote.add(r.url());
    });
    page.on('requestfailed', (r) => {
      if (/^csp$|BLOCKED_BY_CSP/.test(r.failure()?.errorText ?? '')) remote.delete(r.url());
    });
    page.on('dialog', (d) => {
      dialogs.push(d.message());
      void d.dismiss();
    });
    await page.getByRole('option', { name: /Action required: verify your mailbox/ }).click();
    const frame = page.frameLocator('iframe[title^="Message from"]');
    await frame.getByText('Dear customer, your mailbox needs verification.').waitFor();
    const iframe = page.locator('iframe[title^="Message from"]');
    expect(await iframe.getAttribute('sandbox')).toBe('allow-popups allow-same-origin');
    const inside = await iframe.evaluate((el: HTMLIFrameElement) => {
      const doc = el.contentDocument!;
      const attrs = [...doc.querySelectorAll('*')].flatMap((e) => [...e.attributes].map((a) => `${a.name}=${a.value}`));
      return {
        scripts: doc.querySelectorAll('script, iframe, object, embed, link, meta[http-equiv="refresh"], base').length,
        handlers: attrs.filter((a) => /^on/i.test(a)),
        scriptUrls: attrs.filter((a) => /javascript:/i.test(a)),
        links: [...doc.querySelectorAll('a[href]')].map((a) => [a.getAttribute('target'), a.getAttribute('rel')]),
        policy: doc.querySelector('meta[http-equiv="Content-Security-Policy"]')?.getAttribute('content'),
        ran: (el.contentWindow as unknown as { __hostileRan?: boolean }).__hostileRan ?? null,
      };
    });
    expect(inside).toEqual({
      scripts: 0,
      handlers: [],
      scriptUrls: [],
      links: [['_blank', 'noreferrer noopener']],
      policy: "default-src 'none'; img-src data:; style-src 'unsafe-inline'",
      ran: null,
    });
    // Every load the body started has ended then, and none can start later:
    // the frame runs no script.
    await frameLoaded(iframe);
    expect(await page.evaluate(() => (window as unknown as { __hostileRan?: boolean }).__hostileRan ?? null)).toBeNull();
    expect(await page.title()).toBe('vantle');
    expect([...remote]).toEqual([]);
    expect(dialogs).toEqual([]);
    // The page itself only saw its policy refuse the handlers while the sanitiser parsed them.
    expect(new Set(await suite.current().violations())).toEqual(new Set(['script-src-attr inline']));
    // The console says only that the policies refused loads and handlers and that the sandbox
    // refused scripts (the test harness's own helpers among them); no page error.
    const unexpected = suite
      .current()
      .errors.filter(
        (e) =>
          !/Content Security Policy|violates the following|^Blocked script execution in 'about:srcdoc' because the document's frame is sandboxed/.test(
            e,
          ),
      );
    expect(unexpected).toEqual([]);
    suite.checkedItself();
    await shot(page, 'reading-hostile-dark');
  });
});

describe('the composer and the outbox', () => {
  it('compose, send, undo within the window; a failed enqueue keeps the draft; the outbox shows the states', async () => {
    const page = await start();
    // The Undo is pressed within the window however long the journey takes
    // to reach it: the window is far longer than that here.
    await page.evaluate(() => window.__vantleFixture!.server.configure({ undoWindowMs: 60_000, sendStepMs: 300 }));
    await page.keyboard.press('c');
    const to = page.getByRole('combobox', { name: 'To recipients' });
    await to.waitFor();
    await to.pressSequentially('jonas');
    // Enter takes the highlighted suggestion: until those for "jonas" have
    // come, that is the first of an earlier prefix's (Erik Johansson for "j").
    await page.getByRole('option', { name: /Jonas Berg/, selected: true }).waitFor();
    await page.keyboard.press('Enter');
    await page.getByRole('button', { name: 'Remove jonas.berg@fjordline.example' }).waitFor();
    await page.getByRole('textbox', { name: 'Subject' }).fill('Budget for the offsite');
    await page.getByRole('textbox', { name: 'Message body' }).fill('Numbers attached later.');
    await shot(page, 'composer-dark');

    await page.keyboard.press('Control+Enter');
    await toast(page, 'Sending…').getByRole('button', { name: 'Undo' }).click();
    await toast(page, 'Send cancelled — kept as draft').waitFor();
    expect(await page.evaluate(() => window.__vantleFixture!.server.calls.filter((c) => c.cmd === 'cancel_send').length)).toBe(1);

    await page.keyboard.press('c');
    await page.getByRole('combobox', { name: 'To recipients' }).pressSequentially('ravi.patel@northwind.example,');
    await page.getByRole('textbox', { name: 'Subject' }).fill('Rota for next week');
    await page.evaluate(() => window.__vantleFixture!.server.failNext('send_draft', 'no send credential is stored'));
    await page.keyboard.press('Control+Enter');
    await toast(page, 'no send credential is stored').waitFor();
    await page.getByRole('textbox', { name: 'Subject' }).waitFor();
    // Nothing is sent while offline: the message stays scheduled past its
    // short window until the outbox has shown it so.
    await page.evaluate(() => {
      const server = window.__vantleFixture!.server;
      server.configure({ undoWindowMs: 1500 });
      server.setConnection('offline');
    });
    await page.keyboard.press('Control+Enter');
    await toast(page, 'Sending…').waitFor();
    const saves = (await fixtureCalls(page, 'save_draft')) as Array<{ d: { localId: string | null; subject: string } }>;
    const rota = saves.filter((s) => s.d.subject === 'Rota for next week');
    expect(rota).toHaveLength(2);
    expect(rota[0]!.d.localId).toBeNull();
    // The second save names the draft the first one made: no orphan is left behind.
    expect(rota[1]!.d.localId).toMatch(/^[0-9a-f-]{36}$/);

    await page.keyboard.press('g');
    await page.keyboard.press('o');
    const entry = page.getByRole('listitem', { name: 'Rota for next week' });
    await entry.and(page.locator('[data-state="scheduled"]')).waitFor();
    await page.evaluate(() => window.__vantleFixture!.server.setConnection('push'));
    await entry.and(page.locator('[data-state="sent"]')).waitFor();
    await page.getByRole('listitem', { name: 'Budget for the offsite' }).and(page.locator('[data-state="cancelled"]')).waitFor();
    await page.getByRole('listitem', { name: 'Photos from the weekend' }).getByText('retrying').waitFor();
    await shot(page, 'outbox-dark');
  });
});

describe('search', () => {
  it('lifts operators into chips, sends the whole query, and opens a result', async () => {
    const page = await start();
    await page.keyboard.press('/');
    const box = page.getByRole('textbox', { name: 'Search mail' });
    await box.waitFor();
    await box.pressSequentially('from:jonas');
    expect(await page.locator('.search-chip').count()).toBe(0);
    await box.press(' ');
    await page.locator('.search-chip', { hasText: 'from:jonas' }).waitFor();
    expect(await box.inputValue()).toBe('');
    await box.fill('budget approval');
    const results = page.getByRole('listbox', { name: 'Search results' });
    await results.getByRole('option').first().waitFor();
    await expect
      .poll(async () => ((await fixtureCalls(page, 'search')) as Array<{ q: { query: string } }>).at(-1)?.q.query)
      .toBe('from:jonas budget approval');
    const queries = (await fixtureCalls(page, 'search')) as Array<{ q: { query: string; limit: number } }>;
    expect(queries.at(-1)!.q).toEqual({ query: 'from:jonas budget approval', limit: 50 });
    await shot(page, 'search-dark');
    await box.press('ArrowDown');
    await page.keyboard.press('Enter');
    await page
      .getByRole('region', { name: 'Reading pane' })
      .getByRole('heading', { name: /Budget/ })
      .waitFor();
    await box.fill('');
    await box.press('Backspace');
    expect(await page.locator('.search-chip').count()).toBe(0);
    await page.getByText('Search mail', { exact: true }).waitFor();
    await box.press('Escape');
    await page.getByRole('listbox', { name: 'Inbox threads' }).waitFor();
  });

  it('offers the thread list’s actions on its results: keys on the cursor’s result, and a context menu', async () => {
    const page = await start();
    await page.keyboard.press('/');
    await page.getByRole('textbox', { name: 'Search mail' }).fill('budget');
    const results = page.getByRole('listbox', { name: 'Search results' });
    await results.getByRole('option').nth(2).waitFor();
    await page.keyboard.press('ArrowDown');
    const cursor = () => results.locator('[data-cursor="true"] [data-thread-id]').getAttribute('data-thread-id');
    const first = (await cursor())!;

    await page.keyboard.press('s');
    await expect
      .poll(async () =>
        ((await fixtureCalls(page, 'set_keywords')) as Array<{ p: { add: string[]; remove: string[] } }>).map((c) => [
          ...c.p.add,
          ...c.p.remove,
        ]),
      )
      .toEqual([['$flagged']]);
    await page.keyboard.press('e');
    await toast(page, 'Archived').waitFor();
    await expect
      .poll(async () => ((await fixtureCalls(page, 'move_threads')) as Array<{ p: { threadIds: string[] } }>).map((c) => c.p.threadIds))
      .toEqual([[first]]);

    // m opens the picker; Esc closes it and stays in search.
    await page.keyboard.press('j');
    await page.keyboard.press('m');
    await page.getByRole('listbox', { name: 'Move to' }).waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('listbox', { name: 'Move to' }).waitFor({ state: 'detached' });
    expect(await results.isVisible()).toBe(true);

    const other = (await results.getByRole('option').nth(2).locator('[data-thread-id]').getAttribute('data-thread-id'))!;
    await results.getByRole('option').nth(2).click({ button: 'right' });
    const menu = page.getByRole('menu');
    for (const item of ['Open', 'Archive', 'Move to', 'Delete']) await menu.getByRole('menuitem', { name: item }).waitFor();
    await menu.getByRole('menuitem', { name: 'Delete' }).click();
    await toast(page, 'Deleted').waitFor();
    await expect
      .poll(async () => ((await fixtureCalls(page, 'delete_threads')) as Array<{ p: { threadIds: string[] } }>).map((c) => c.p.threadIds))
      .toEqual([[other]]);
  });
});

describe('sign-in', () => {
  async function signedOut(): Promise<Page> {
    const { page } = await suite.open(`${base}/?fixture=signed-out`);
    await page.getByRole('main', { name: 'Sign in' }).waitFor();
    return page;
  }

  it('with a password', async () => {
    const page = await signedOut();
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByText('Server URL is required').waitFor();
    await page.getByLabel('Server URL').fill('mail.northwind.example');
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByRole('button', { name: 'Continue with Northwind SSO' }).waitFor();
    await page.getByText('or', { exact: true }).waitFor();
    await shot(page, 'onboarding-dark');
    await page.getByLabel('Email').fill('ada@lindqvist.example');
    await page.getByLabel('Password').fill('wrong');
    await page.getByRole('button', { name: 'Connect' }).click();
    // A sentence, with the server's own reply on the details line.
    await page.getByRole('alert').getByText("The email or password wasn't accepted.", { exact: true }).waitFor();
    await page.getByRole('alert').getByText('Details: server returned 401: {"error":"invalid_credentials"}', { exact: true }).waitFor();
    await page.getByLabel('Password').fill('vantle');
    await page.getByRole('button', { name: 'Connect' }).click();
    await page.getByRole('listbox', { name: 'Inbox threads' }).waitFor();
    const login = await fixtureCalls(page, 'login_password');
    expect(login.at(-1)).toEqual({ args: { host: 'mail.northwind.example', email: 'ada@lindqvist.example', password: 'vantle' } });
  });

  it('with a one-time code, and a passkey-only account is told why not', async () => {
    const page = await signedOut();
    await page.getByLabel('Server URL').fill('password.northwind.example');
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByLabel('Email').waitFor();
    expect(await page.getByRole('button', { name: /^Continue with/ }).count()).toBe(0);
    await page.getByLabel('Email').fill('passkey@lindqvist.example');
    await page.getByLabel('Password').fill('vantle');
    await page.getByRole('button', { name: 'Connect' }).click();
    await page
      .getByRole('alert')
      .getByText(/only has passkey \(WebAuthn\) sign-in configured/)
      .waitFor();
    await page.getByLabel('Email').fill('mfa@lindqvist.example');
    await page.getByRole('button', { name: 'Connect' }).click();
    await page.getByLabel('Verification code').fill('000000');
    await page.getByRole('button', { name: 'Verify' }).click();
    await page
      .getByRole('alert')
      .getByText(/^The verification code wasn't accepted/)
      .waitFor();
    await page
      .getByRole('alert')
      .getByText(/invalid_code/)
      .waitFor();
    await page.getByRole('button', { name: 'Resend code' }).click();
    await page.getByText('Code sent.').waitFor();
    await page.getByLabel('Verification code').fill(' 123456 ');
    await page.getByRole('button', { name: 'Verify' }).click();
    await page.getByRole('listbox', { name: 'Inbox threads' }).waitFor();
    const verify = (await fixtureCalls(page, 'verify_mfa_code')) as Array<{ args: { code: string } }>;
    expect(verify.map((v) => v.args.code)).toEqual(['000000', '123456']);
  });
});

describe('settings', () => {
  it('the agent-access switch keeps the focus through a keyboard toggle: a second press toggles it back', async () => {
    const page = await start();
    await page.keyboard.press('Control+,');
    await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: 'Agent access' }).click();
    await page.getByTestId('mcp-status').getByText('stopped').waitFor();
    const toggle = page.getByRole('switch', { name: 'Enable agent access' });
    await toggle.focus();
    const focused = () => toggle.evaluate((el) => el === document.activeElement);
    await page.keyboard.press('Space');
    await page.getByTestId('mcp-status').getByText('running · http://127.0.0.1:8737/mcp').waitFor();
    expect(await focused()).toBe(true);
    await page.keyboard.press('Space');
    await page.getByTestId('mcp-status').getByText('stopped').waitFor();
    expect(await focused()).toBe(true);
  });

  it('the agent-access pane shows its snippet, with the token masked until revealed', async () => {
    const page = await start();
    await page.keyboard.press('Control+,');
    await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: 'Agent access' }).click();
    await page.getByTestId('mcp-status').getByText('stopped').waitFor();
    await page.getByRole('switch', { name: 'Enable agent access' }).click();
    await page.getByTestId('mcp-status').getByText('running · http://127.0.0.1:8737/mcp').waitFor();
    const code = page.getByRole('region', { name: 'Claude Code' }).locator('pre');
    await expect
      .poll(() => code.textContent())
      .toBe('claude mcp add --transport http vantle http://127.0.0.1:8737/mcp --header "Authorization: Bearer ••••••••••••••••••••••••"');
    const token = await page.evaluate(() =>
      window.__vantleFixture!.server.invoke('mcp_status', {}).then((s) => (s as { token: string }).token),
    );
    expect(await page.locator('.settings-pane').textContent()).not.toContain(token.slice(0, 12));
    await shot(page, 'settings-agent-dark');
    await page.getByRole('button', { name: 'Reveal' }).click();
    expect(await code.textContent()).toContain(`Authorization: Bearer ${token}`);
    await page.getByRole('switch', { name: 'Require access token' }).click();
    await expect.poll(() => code.textContent()).toBe('claude mcp add --transport http vantle http://127.0.0.1:8737/mcp');
    await page.getByText('Streamable HTTP, no auth header required (Host/Origin checks still apply).').waitFor();
    const updates = (await fixtureCalls(page, 'mcp_set_config')) as Array<{ u: unknown }>;
    expect(updates.map((u) => u.u)).toEqual([{ enabled: true }, { requireToken: false }]);
  });
});

describe('the main views in the light theme', () => {
  it('are drawn for the artifacts', async () => {
    const page = await start();
    await page.keyboard.press('Control+k');
    await page.getByRole('option', { name: /Toggle dark\/light theme/ }).click();
    await page.locator('html[data-theme="light"]').waitFor();
    await page.keyboard.press('Enter');
    await page.getByRole('region', { name: 'Reading pane' }).locator('article').first().waitFor();
    await shot(page, 'reading-light');
    for (const [keys, name, ready] of [
      ['g c', 'calendar-light', 'Agenda'],
      ['g p', 'contacts-light', 'Contacts'],
      ['g o', 'outbox-light', 'Outbox entries'],
    ] as const) {
      for (const key of keys.split(' ')) await page.keyboard.press(key);
      await page
        .getByRole('listbox', { name: ready })
        .or(page.getByRole('list', { name: ready }))
        .first()
        .waitFor();
      await shot(page, name);
    }
    await page.keyboard.press('g');
    await page.keyboard.press('c');
    await page.keyboard.press('m');
    await page.getByRole('grid', { name: 'Month' }).waitFor();
    await shot(page, 'calendar-month-light');
    await page.keyboard.press('w');
    await page.locator('.week-canvas').waitFor();
    await shot(page, 'calendar-week-light');
    await page.keyboard.press('c');
    await page.getByRole('combobox', { name: 'To recipients' }).waitFor();
    await shot(page, 'composer-light');
  });
});

declare global {
  interface Window {
    __vantleFixture?: import('../../src/fixture/fixtureTransport').FixtureControl;
  }
}
