// Journeys in Chromium about keys that must not act behind the user's back,
// and about controls that stay in reach: the list's keys while the composer
// is open (three panes and two), the composer's Tab order, the error toast
// beside Send, and the selection bar at the default window sizes.
import type { Page } from 'playwright-core';
import { describe, expect, inject, it } from 'vitest';
import { journeys, type Viewport } from './browser';

const base = inject('baseUrl');
const suite = journeys();

async function start(viewport: Viewport): Promise<Page> {
  const { page } = await suite.open(`${base}/`, viewport);
  await page.getByRole('listbox', { name: 'Inbox threads' }).waitFor();
  await page.locator('[data-cursor="true"] [data-thread-id]').waitFor();
  return page;
}

const CHANGES = ['set_keywords', 'move_threads', 'delete_threads', 'set_spam'];
const changes = (page: Page) =>
  page.evaluate((names) => window.__vantleFixture!.server.calls.filter((c) => names.includes(c.cmd)).map((c) => c.cmd), CHANGES);
const selected = (page: Page) => page.locator('[role="option"][aria-selected="true"]').count();
const box = async (locator: ReturnType<Page['locator']>) => (await locator.boundingBox())!;

describe('with the composer open, the list takes no keys', () => {
  for (const [layout, viewport] of [
    ['three panes', { width: 1280, height: 800 }],
    ['two panes', { width: 900, height: 600 }],
  ] as const) {
    it(`in ${layout}, whatever has the focus`, async () => {
      const page = await start(viewport);
      await page.keyboard.press('c');
      const composer = page.getByRole('region', { name: 'New message' });
      await composer.waitFor();
      // On a button of the composer, then on nothing at all.
      await composer.getByRole('button', { name: 'Cc', exact: true }).focus();
      for (const key of ['x', 's', 'e', 'u', '#', '!', 'j', 'Enter']) await page.keyboard.press(key);
      await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
      for (const key of ['x', 's', 'e', 'u', '#', '!']) await page.keyboard.press(key);
      // The composer is still there (no key opened or archived anything), and nothing changed.
      expect(await composer.isVisible()).toBe(true);
      expect(await selected(page)).toBe(0);
      expect(await changes(page)).toEqual([]);
      await suite.shot(page, `keys-composer-${layout.replace(' ', '-')}`);
      // Closed, the list has its keys back.
      await composer.getByRole('textbox', { name: 'Subject' }).focus();
      await page.keyboard.press('Escape');
      await composer.waitFor({ state: 'detached' });
      await page.getByRole('listbox', { name: 'Inbox threads' }).focus();
      await page.keyboard.press('x');
      await expect.poll(() => selected(page)).toBe(1);
      await page.keyboard.press('s');
      await expect.poll(() => changes(page)).toEqual(['set_keywords']);
    });
  }

  it('nor with a dialog open: the shortcut overlay', async () => {
    const page = await start({ width: 1280, height: 800 });
    await page.keyboard.press('?');
    await page.getByRole('dialog').waitFor();
    for (const key of ['x', 's', 'e']) await page.keyboard.press(key);
    expect(await selected(page)).toBe(0);
    expect(await changes(page)).toEqual([]);
  });
});

describe('the composer', () => {
  it('goes from To to the subject with Tab; Cc and Bcc come after Send', async () => {
    const page = await start({ width: 1280, height: 800 });
    await page.keyboard.press('c');
    const to = page.getByRole('combobox', { name: 'To recipients' });
    await expect.poll(() => to.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.press('Tab');
    expect(await page.getByRole('textbox', { name: 'Subject' }).evaluate((el) => el === document.activeElement)).toBe(true);
    const order = await page.evaluate(() =>
      [
        ...document.querySelectorAll<HTMLElement>(
          '[data-slot="composer"] button, [data-slot="composer"] input, [data-slot="composer"] textarea',
        ),
      ]
        .filter((el) => el.tabIndex >= 0 && el.offsetParent !== null)
        .map((el) => el.getAttribute('aria-label') ?? el.textContent!.trim()),
    );
    expect(order.indexOf('Subject')).toBeLessThan(order.indexOf('Cc'));
    expect(order.indexOf('Send')).toBeLessThan(order.indexOf('Cc'));
  });

  it('a failed send’s toast leaves Send in view and clickable', async () => {
    const page = await start({ width: 1280, height: 800 });
    await page.evaluate(() =>
      window.__vantleFixture!.server.failNext(
        'send_draft',
        'The outbox could not take the message: the local copy is full, free some room and try again',
      ),
    );
    await page.keyboard.press('c');
    const to = page.getByRole('combobox', { name: 'To recipients' });
    await to.pressSequentially('ravi@example.org,');
    await page.getByRole('textbox', { name: 'Subject' }).fill('Figures');
    const send = page.getByRole('region', { name: 'New message' }).getByRole('button', { name: /^Send/ });
    await send.click();
    const toast = page.getByRole('region', { name: 'Notifications' }).getByRole('status').filter({ hasText: 'outbox could not take' });
    await toast.waitFor();
    const [t, s] = [await box(toast), await box(send)];
    const overlaps = t.x < s.x + s.width && s.x < t.x + t.width && t.y < s.y + s.height && s.y < t.y + t.height;
    expect(overlaps).toBe(false);
    await suite.shot(page, 'keys-send-failed-toast');
  });
});

describe('the selection bar', () => {
  for (const width of [1280, 1440]) {
    it(`keeps every action in reach at ${width} px`, async () => {
      const page = await start({ width, height: 800 });
      await page.keyboard.press('x');
      const bar = page.locator('header[aria-label="Selection"]');
      await bar.waitFor();
      const actions = bar.locator('.selection-actions');
      const area = await box(actions);
      const buttons = actions.getByRole('button');
      const names: string[] = [];
      for (let i = 0; i < (await buttons.count()); i++) {
        const b = buttons.nth(i);
        const at = await box(b);
        names.push((await b.getAttribute('title')) ?? '');
        expect(at.x + at.width, `${names.at(-1)} inside the bar`).toBeLessThanOrEqual(area.x + area.width + 0.5);
      }
      expect(names).toEqual(['Archive', 'Move', 'Spam', 'Delete', 'Read']);
      await suite.shot(page, `keys-selection-bar-${width}`);
    });
  }
});
