// Journeys through the shell in Chromium, against the production build with
// the fixture back end, under the page's exact content-security policy.
import type { Page } from 'playwright-core';
import { describe, expect, inject, it } from 'vitest';
import { CONTENT_SECURITY_POLICY } from '../../csp';
import { journeys, openPage } from './browser';

const base = inject('baseUrl');
const suite = journeys();

async function start(path = '/'): Promise<Page> {
  const { page } = await suite.open(`${base}${path}`);
  await page.getByRole('navigation', { name: 'Mailboxes' }).waitFor();
  await current(page, 'Inbox').waitFor();
  return page;
}

/** The marked sidebar row. */
const current = (page: Page, name: string) =>
  page.locator('nav[aria-label="Mailboxes"] [aria-current="true"]', { hasText: new RegExp(`^${name}\\d*$`) });
const statusContext = (page: Page) => page.getByTestId('status-context');

describe('the shell', () => {
  it('renders with both accounts, the inbox open, the fonts loaded and the status known', async () => {
    const page = await start();
    expect(await page.title()).toBe('vantle');
    const groups = await page
      .locator('nav[aria-label="Mailboxes"] [role="group"]')
      .evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));
    expect(groups).toEqual(['Ada Lindqvist <ada@lindqvist.example>', 'Northwind Support <support@northwind.example>']);
    // The demo's outbox holds a message waiting to be retried: never "Synced" beside it.
    await page.getByTestId('sync-status').getByText('1 message in the Outbox').waitFor();
    await statusContext(page)
      .getByText(/^Inbox · [\d,]+ messages · \d+ unread$/)
      .waitFor();
    await page.getByRole('button', { name: /^↗ Outbox \d+$/ }).waitFor();
    const families = await page.evaluate(async () => {
      await document.fonts.ready;
      await Promise.all([document.fonts.load('13px "Inter Variable"'), document.fonts.load('11px "JetBrains Mono Variable"')]);
      return [...new Set([...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family.replace(/"/g, '')))].sort();
    });
    expect(families).toEqual(['Inter Variable', 'JetBrains Mono Variable']);
    await suite.shot(page, 'shell-dark');
  });

  it('is served with the exact policy, which the page also carries', async () => {
    const opened = await suite.open(`${base}/`);
    const response = await opened.page.request.get(`${base}/`);
    expect(response.headers()['content-security-policy']).toBe(CONTENT_SECURITY_POLICY);
    const meta = await opened.page.locator('meta[http-equiv="Content-Security-Policy"]').getAttribute('content');
    expect(meta).toBe(CONTENT_SECURITY_POLICY);
    expect(await opened.page.locator('script:not([src])').count()).toBe(0);
  });

  it('reports what the policy blocks (the watch itself works)', async () => {
    const { page, violations, context, errors } = await openPage(suite.browser(), `${base}/`);
    await page.getByRole('navigation', { name: 'Mailboxes' }).waitFor();
    await page.evaluate(() => {
      const img = document.createElement('img');
      img.src = 'https://images.example.net/tracker.gif';
      document.body.append(img);
    });
    // Reported once by the served header and once by the page's own copy of the policy.
    await expect
      .poll(violations)
      .toEqual(['img-src https://images.example.net/tracker.gif', 'img-src https://images.example.net/tracker.gif']);
    expect(errors.filter((e) => !e.includes('Content Security Policy'))).toEqual([]);
    await context.close();
  });

  it('keyboard navigation moves the selection: sequences, section keys, the overlay', async () => {
    const page = await start();
    await page.keyboard.press('g');
    await statusContext(page).getByText('g …').waitFor();
    await page.keyboard.press('t');
    await current(page, 'Sent').waitFor();
    await page.keyboard.press('g');
    await page.keyboard.press('a');
    await current(page, 'Archive').waitFor();
    await page.keyboard.press('g');
    await page.keyboard.press('i');
    await current(page, 'Inbox').waitFor();
    // The "g" hint clears itself when nothing follows.
    await page.keyboard.press('g');
    await statusContext(page).getByText('g …').waitFor();
    await statusContext(page)
      .getByText(/^Inbox · /)
      .waitFor();
    await page.keyboard.press('Control+2');
    await page.getByRole('tab', { name: 'Calendar', selected: true }).waitFor();
    await page.keyboard.press('Control+1');
    await current(page, 'Inbox').waitFor();
    await page.keyboard.press('Shift+?');
    const overlay = page.getByRole('dialog', { name: 'Keyboard shortcuts' });
    await overlay.waitFor();
    await page.keyboard.type('inbox');
    await overlay.getByText('Go to Inbox').waitFor();
    expect(await overlay.locator('li').count()).toBe(1);
    await page.keyboard.press('Escape');
    await overlay.waitFor({ state: 'detached' });
  });

  it('the palette runs a command: a mailbox, then the theme', async () => {
    const page = await start();
    await page.keyboard.press('Control+k');
    const palette = page.getByRole('dialog', { name: 'Command palette' });
    await palette.waitFor();
    await page.keyboard.type('Receipts');
    await page.keyboard.press('Enter');
    await palette.waitFor({ state: 'detached' });
    await current(page, 'Receipts').waitFor();
    await page.keyboard.press('Control+k');
    await page.keyboard.type('toggle theme');
    await palette.getByRole('option', { name: /Toggle dark\/light theme/ }).waitFor();
    await page.keyboard.press('Enter');
    await page.locator('html[data-theme="light"]').waitFor();
  });

  it('the theme switch persists across a reload', async () => {
    const page = await start();
    expect(await page.getAttribute('html', 'data-theme')).toBe('dark');
    await page.keyboard.press('Control+k');
    await page.getByRole('option', { name: /Toggle dark\/light theme/ }).click();
    await page.locator('html[data-theme="light"]').waitFor();
    await page.reload();
    await page.getByRole('navigation', { name: 'Mailboxes' }).waitFor();
    expect(await page.getAttribute('html', 'data-theme')).toBe('light');
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('vantle-ui') ?? 'null'));
    expect(stored).toMatchObject({ state: { theme: 'light' }, version: 0 });
    await suite.shot(page, 'shell-light');
  });

  it('each rejected change is toasted, also two with the same text', async () => {
    const page = await start();
    await page.evaluate(() => {
      const fixture = window.__vantleFixture!;
      fixture.emit('op://rejected', { accountId: 'A7f3k', description: 'The server refused to move “Budget”' });
      fixture.emit('op://rejected', { accountId: 'A7f3k', description: 'The server refused to move “Budget”' });
    });
    await expect.poll(() => page.getByRole('status').filter({ hasText: 'The server refused to move “Budget”' }).count()).toBe(2);
  });

  it('a long refusal is shown whole, as a sentence', async () => {
    const page = await start();
    const reason =
      'moving 3 messages to “Quarterly reports 2030” was refused by the server (forbidden: the mailbox does not accept new messages); they are back where they were';
    await page.evaluate((description) => window.__vantleFixture!.emit('op://rejected', { accountId: 'A7f3k', description }), reason);
    const message = page.getByRole('status').filter({ hasText: 'was refused by the server' }).locator('.toast-message');
    await message.waitFor();
    const shown = await message.evaluate((el) => ({
      text: el.textContent,
      whole: el.scrollWidth <= el.clientWidth && el.scrollHeight <= el.clientHeight,
      inWindow: el.getBoundingClientRect().right <= window.innerWidth,
    }));
    expect(shown).toEqual({ text: `M${reason.slice(1)}`, whole: true, inWindow: true });
  });

  it('a dropped connection shows in the status bar', async () => {
    const page = await start();
    await page.evaluate(() => window.__vantleFixture!.server.setConnection('offline'));
    await page.getByTestId('sync-status').getByText('Offline — changes queued').waitFor();
  });
});

declare global {
  interface Window {
    __vantleFixture?: import('../../src/fixture/fixtureTransport').FixtureControl;
  }
}
