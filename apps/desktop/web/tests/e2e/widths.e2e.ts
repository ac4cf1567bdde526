// Journeys in Chromium about the room the views get: the measure of reading
// and composing text on a wide screen, the list growing with the window, and
// the two-pane fallback of a small window, with its way back to the list,
// its Esc layers and its focus.
import type { Page } from 'playwright-core';
import { describe, expect, inject, it } from 'vitest';
import { journeys, type Viewport } from './browser';

const base = inject('baseUrl');
const suite = journeys();

const WIDE: Viewport = { width: 1920, height: 1080 };
const SMALL: Viewport = { width: 900, height: 600 };

async function start(viewport: Viewport, path = '/'): Promise<Page> {
  const { page } = await suite.open(`${base}${path}`, viewport);
  await page.getByRole('listbox', { name: 'Inbox threads' }).waitFor();
  await page.locator('[data-cursor="true"] [data-thread-id]').waitFor();
  return page;
}

const list = (page: Page, name = 'Inbox threads') => page.getByRole('listbox', { name });
const pane = (page: Page) => page.getByRole('region', { name: 'Reading pane' });
const paneTitle = (page: Page) => pane(page).locator('.pane-title').textContent();
const threadIds = (page: Page) =>
  page.locator('[role="option"] [data-thread-id]').evaluateAll((els) => els.map((e) => e.getAttribute('data-thread-id')!));
const subjectOf = (page: Page, threadId: string) => page.locator(`[data-thread-id="${threadId}"] .thread-subject`).textContent();
const idOf = (page: Page, which: 'cursor' | 'open') =>
  page.locator(`[role="option"][data-${which}="true"] [data-thread-id]`).getAttribute('data-thread-id');
const moves = (page: Page) =>
  page.evaluate(() =>
    window
      .__vantleFixture!.server.calls.filter((c) => c.cmd === 'move_threads')
      .map((c) => (c.args as { p: { threadIds: string[] } }).p.threadIds),
  );
const focused = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    if (!el || el === document.body) return 'nothing';
    return `${el.getAttribute('role') ?? el.tagName.toLowerCase()} ${el.getAttribute('aria-label') ?? el.className}`;
  });

const SAMPLE = "Thanks for sending the figures over; I've gone through them and the totals for March look right to me now.";

/**
 * Characters of ordinary English prose a line holds: the content width of a
 * plain-text message block in the open thread's card, or of the composer's
 * body, over the sample's average advance in that text's own font. A block
 * standing in for each is measured, as a text area lays out no children.
 */
const measure = (page: Page, of: 'reading' | 'composing') =>
  page.evaluate(
    async ({ of, sample }) => {
      await document.fonts.ready;
      const block = document.createElement('div');
      if (of === 'reading') {
        block.className = 'message-text';
        document.querySelector('.message-body')!.append(block);
      } else {
        const area = document.querySelector<HTMLElement>('.composer-body')!;
        block.className = area.className;
        block.style.width = `${area.getBoundingClientRect().width}px`;
        area.after(block);
      }
      const probe = document.createElement('span');
      probe.style.whiteSpace = 'nowrap';
      probe.textContent = sample;
      block.append(probe);
      const perChar = probe.getBoundingClientRect().width / sample.length;
      const style = getComputedStyle(block);
      const content = block.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      block.remove();
      return Math.round(content / perChar);
    },
    { of, sample: SAMPLE },
  );

describe('on a wide screen (1920×1080)', () => {
  it('reading and composing text keep a comfortable measure, and the list grows with the room', async () => {
    suite.mayOpenHostileMail();
    const page = await start(WIDE);
    const listWidth = await list(page).evaluate((el) => el.getBoundingClientRect().width);
    // The set width is 380 px; the wide window gives the list more.
    expect(listWidth).toBeGreaterThan(500);

    await page.keyboard.press('Enter');
    await pane(page).locator('.message-body').first().waitFor();
    const reading = await measure(page, 'reading');
    expect(reading).toBeGreaterThanOrEqual(65);
    expect(reading).toBeLessThanOrEqual(85);
    await suite.shot(page, 'wide-reading');

    await page.keyboard.press('c');
    await page.getByRole('textbox', { name: 'Message body' }).waitFor();
    const composing = await measure(page, 'composing');
    expect(composing).toBeGreaterThanOrEqual(65);
    expect(composing).toBeLessThanOrEqual(85);
    await suite.shot(page, 'wide-composer');
  });

  it('the divider still resizes a grown list', async () => {
    const page = await start(WIDE);
    const divider = page.getByRole('separator', { name: 'Resize thread list' });
    const before = await list(page).evaluate((el) => el.getBoundingClientRect().width);
    const at = (await divider.boundingBox())!;
    await page.mouse.move(at.x + 1, at.y + at.height / 2);
    await page.mouse.down();
    await page.mouse.move(at.x + 1 + 80, at.y + at.height / 2, { steps: 4 });
    await page.mouse.up();
    const after = await list(page).evaluate((el) => el.getBoundingClientRect().width);
    expect(after).toBeGreaterThan(before + 60);
    expect(after).toBeLessThan(before + 100);
  });
});

describe('at 1280×800', () => {
  it('a long subject wraps in the reading pane’s header, shown whole beside the actions', async () => {
    const page = await start({ width: 1280, height: 800 });
    const subject =
      'Quarterly planning: the revised budget for the Lisbon offsite, the venue contract, travel for the whole team and the agenda for both days';
    const threadId = await page.evaluate((s) => window.__vantleFixture!.server.deliverNewMail('A7f3k', 'Ma-inbox', s), subject);
    await page.locator(`[data-thread-id="${threadId}"]`).click();
    const title = pane(page).locator('.pane-title');
    await expect.poll(() => title.textContent()).toBe(subject);
    const box = await title.evaluate((el) => {
      const r = el.getBoundingClientRect();
      const actions = el.parentElement!.querySelector('.pane-actions')!.getBoundingClientRect();
      return {
        cut: el.scrollWidth > el.clientWidth,
        lines: Math.round(r.height / parseFloat(getComputedStyle(el).lineHeight)),
        overlaps: r.right > actions.left,
      };
    });
    expect(box).toEqual({ cut: false, lines: expect.any(Number), overlaps: false });
    expect(box.lines).toBeGreaterThan(1);
    await suite.shot(page, 'long-subject');
  });
});

describe('in a small window (900×600)', () => {
  it('shows the list or the reading pane, whose buttons all fit, with a way back to the list', async () => {
    suite.mayOpenHostileMail();
    const page = await start(SMALL);
    const [first, second, third] = await threadIds(page);
    const subject = Object.fromEntries(await Promise.all([first!, second!, third!].map(async (id) => [id, await subjectOf(page, id)])));
    expect(await page.getByText('Select a message').count()).toBe(0);

    await page.keyboard.press('Enter');
    await expect.poll(() => paneTitle(page)).toBe(subject[first!]);
    expect(await list(page).isVisible()).toBe(false);
    // Every action of the header lies inside the pane, none cut off.
    const region = (await pane(page).boundingBox())!;
    const buttons = await pane(page)
      .locator('.pane-header button')
      .evaluateAll((els) => els.map((b) => b.getBoundingClientRect().right));
    expect(buttons.length).toBeGreaterThanOrEqual(10);
    for (const right of buttons) expect(right).toBeLessThanOrEqual(region.x + region.width);
    await suite.shot(page, 'small-reading');
    // The pane has the keyboard: n, p and the arrow keys work it at once.
    expect(await focused(page)).toBe('div thread-view');

    // j opens the next thread in the pane; e archives the one shown and the pane moves on.
    await page.keyboard.press('j');
    await expect.poll(() => paneTitle(page)).toBe(subject[second!]);
    await page.keyboard.press('e');
    await expect.poll(() => moves(page)).toEqual([[second]]);
    await expect.poll(() => paneTitle(page)).toBe(subject[third!]);

    // m opens the pane's own move picker; its Esc closes only the picker.
    await page.keyboard.press('m');
    await page.getByRole('listbox', { name: 'Move to' }).waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('listbox', { name: 'Move to' }).waitFor({ state: 'detached' });
    expect(await paneTitle(page)).toBe(subject[third!]);

    // Esc goes back to the list, with the focus and the cursor on the thread last shown.
    await page.keyboard.press('Escape');
    await list(page).waitFor();
    await expect.poll(() => focused(page)).toBe('listbox Inbox threads');
    expect(await idOf(page, 'cursor')).toBe(third);
    expect(await page.locator('[role="option"][data-open="true"]').count()).toBe(0);

    // The back button does the same.
    await page.keyboard.press('Enter');
    await pane(page).getByRole('button', { name: 'Back to list' }).click();
    await list(page).waitFor();
    await expect.poll(() => focused(page)).toBe('listbox Inbox threads');
  });

  it('the composer takes the list’s place and gives it back', async () => {
    const page = await start(SMALL);
    await list(page).focus();
    await page.keyboard.press('c');
    await page.getByRole('region', { name: 'New message' }).waitFor();
    expect(await list(page).isVisible()).toBe(false);
    await page.keyboard.press('Escape');
    await list(page).waitFor();
    await expect.poll(() => focused(page)).toBe('listbox Inbox threads');
  });

  it('in search, Esc goes from a result back to the results, then leaves search', async () => {
    suite.mayOpenHostileMail();
    const page = await start(SMALL);
    // A thread open in the mailbox does not cover the results.
    await page.keyboard.press('Enter');
    await pane(page).locator('.pane-title').waitFor();
    await page.keyboard.press('/');
    await page.getByRole('textbox', { name: 'Search mail' }).fill('budget');
    const results = page.getByRole('listbox', { name: 'Search results' });
    await results.getByRole('option').nth(1).waitFor();
    expect(await results.isVisible()).toBe(true);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await pane(page).locator('.pane-title').waitFor();
    expect(await results.isVisible()).toBe(false);
    const shown = await paneTitle(page);
    await page.keyboard.press('j');
    await expect.poll(() => paneTitle(page)).not.toBe(shown);

    await page.keyboard.press('Escape');
    await results.waitFor();
    expect(await page.getByRole('textbox', { name: 'Search mail' }).inputValue()).toBe('budget');
    await expect.poll(() => results.locator('[data-cursor="true"] .thread-subject').textContent()).not.toBe(shown);
    await page.keyboard.press('Escape');
    await list(page).waitFor();
  });

  it('keeps three panes once the sidebar is hidden and there is room', async () => {
    const page = await start(SMALL);
    await page.keyboard.press('Control+\\');
    await page.getByText('Select a message').waitFor();
    await page.keyboard.press('Enter');
    await pane(page).locator('.pane-title').waitFor();
    expect(await list(page).isVisible()).toBe(true);
    expect(await pane(page).getByRole('button', { name: 'Back to list' }).count()).toBe(0);
  });
});

declare global {
  interface Window {
    __vantleFixture?: import('../../src/fixture/fixtureTransport').FixtureControl;
  }
}
