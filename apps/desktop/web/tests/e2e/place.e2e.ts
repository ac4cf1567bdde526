// Journeys in Chromium about the user's place: which thread the reading pane
// shows and which one the list keys act on, what the pane shows after the
// open thread leaves the list, and where the focus goes when an overlay
// closes.
import type { Page } from 'playwright-core';
import { describe, expect, inject, it } from 'vitest';
import { journeys } from './browser';

const base = inject('baseUrl');
const suite = journeys();

async function start(path = '/'): Promise<Page> {
  const { page } = await suite.open(`${base}${path}`);
  await page.getByRole('listbox', { name: 'Inbox threads' }).waitFor();
  await page.locator('[data-cursor="true"] [data-thread-id]').waitFor();
  return page;
}

const list = (page: Page, name = 'Inbox threads') => page.getByRole('listbox', { name });
const idOf = (page: Page, which: 'cursor' | 'open') =>
  page.locator(`[role="option"][data-${which}="true"] [data-thread-id]`).getAttribute('data-thread-id');
const threadIds = (page: Page) =>
  page.locator('[role="option"] [data-thread-id]').evaluateAll((els) => els.map((e) => e.getAttribute('data-thread-id')!));
const paneTitle = (page: Page) => page.getByRole('region', { name: 'Reading pane' }).locator('.pane-title').textContent();
const subjectOf = (page: Page, threadId: string) => page.locator(`[data-thread-id="${threadId}"] .thread-subject`).textContent();
const toast = (page: Page, text: string | RegExp) =>
  page.getByRole('region', { name: 'Notifications' }).getByRole('status').filter({ hasText: text });
const moves = (page: Page) =>
  page.evaluate(() =>
    window
      .__vantleFixture!.server.calls.filter((c) => c.cmd === 'move_threads' || c.cmd === 'delete_threads')
      .map((c) => (c.args as { p: { threadIds: string[] } }).p.threadIds),
  );

/** What marks a row: its own bars and tints, read from the rendered styles. */
const marks = (page: Page, threadId: string) =>
  page.locator(`[role="option"]:has([data-thread-id="${threadId}"])`).evaluate((row) => {
    const left = getComputedStyle(row, '::before');
    const right = getComputedStyle(row, '::after');
    return {
      cursorBar: left.content !== 'none' && left.width === '2px',
      openBar: right.content !== 'none' && right.width === '4px' && right.left !== '0px',
      current: row.getAttribute('aria-current'),
    };
  });

describe('the open thread and the cursor', () => {
  it('j j moves the cursor away from the open thread, both stay marked apart, and e archives the cursor thread while the pane keeps its own', async () => {
    const page = await start();
    const [first, , third] = await threadIds(page);
    await page.keyboard.press('Enter');
    await expect.poll(() => paneTitle(page)).toBe(await subjectOf(page, first!));
    expect(await marks(page, first!)).toEqual({ cursorBar: true, openBar: true, current: 'true' });

    await page.keyboard.press('j');
    await page.keyboard.press('j');
    expect(await idOf(page, 'cursor')).toBe(third);
    expect(await idOf(page, 'open')).toBe(first);
    expect(await marks(page, first!)).toEqual({ cursorBar: false, openBar: true, current: 'true' });
    expect(await marks(page, third!)).toEqual({ cursorBar: true, openBar: false, current: null });
    // Screen readers follow the cursor too: it is the list's active option.
    const active = await list(page).getAttribute('aria-activedescendant');
    expect(await page.locator(`[id="${active}"] [data-thread-id]`).getAttribute('data-thread-id')).toBe(third);
    await suite.shot(page, 'cursor-apart-from-open-dark');

    await page.keyboard.press('e');
    await page.locator(`[data-thread-id="${third}"]`).waitFor({ state: 'detached' });
    await toast(page, 'Archived').waitFor();
    expect(await moves(page)).toEqual([[third]]);
    expect(await paneTitle(page)).toBe(await subjectOf(page, first!));
    expect(await idOf(page, 'open')).toBe(first);
  });

  it('new mail on top keeps the cursor on its thread', async () => {
    const page = await start();
    await page.keyboard.press('j');
    await page.keyboard.press('j');
    const pointed = await idOf(page, 'cursor');
    const before = await threadIds(page);
    // A thread arrives above: the one the cursor points at moves down a row.
    await page.evaluate(() => window.__vantleFixture!.server.deliverNewMail('A7f3k', 'Ma-inbox', 'Freshly arrived'));
    await expect.poll(async () => (await threadIds(page))[0]).not.toBe(before[0]);
    expect(await idOf(page, 'cursor')).toBe(pointed);
  });
});

describe('when the open thread leaves the list', () => {
  it('the reading pane moves on to the next thread, so a second Archive archives that one, with its own Undo', async () => {
    suite.mayOpenHostileMail();
    const page = await start();
    const [, second, third, fourth] = await threadIds(page);
    await page.keyboard.press('j');
    await page.keyboard.press('Enter');
    const pane = page.getByRole('region', { name: 'Reading pane' });
    await expect.poll(() => paneTitle(page)).toBe(await subjectOf(page, second!));

    await pane.getByRole('button', { name: 'Archive' }).click();
    await page.locator(`[data-thread-id="${second}"]`).waitFor({ state: 'detached' });
    await expect.poll(() => idOf(page, 'open')).toBe(third);
    await expect.poll(() => paneTitle(page)).toBe(await subjectOf(page, third!));

    await pane.getByRole('button', { name: 'Archive' }).click();
    await expect.poll(() => idOf(page, 'open')).toBe(fourth);
    expect(await moves(page)).toEqual([[second], [third]]);
    await expect.poll(() => toast(page, 'Archived').getByRole('button', { name: 'Undo' }).count()).toBe(2);
  });

  it('moving it elsewhere or filing it as spam moves on the same way', async () => {
    suite.mayOpenHostileMail();
    const page = await start();
    const [first, second, third] = await threadIds(page);
    await page.keyboard.press('Enter');
    await expect.poll(() => idOf(page, 'open')).toBe(first);
    await page.keyboard.press('m');
    await page.getByRole('listbox', { name: 'Move to' }).getByRole('option', { name: 'Receipts' }).click();
    await expect.poll(() => idOf(page, 'open')).toBe(second);
    // The cursor left the moved thread with the pane, before its row has gone.
    expect(await idOf(page, 'cursor')).toBe(second);
    await page.keyboard.press('!');
    await expect.poll(() => idOf(page, 'open')).toBe(third);
    await toast(page, 'Marked as spam').waitFor();
  });

  it('deleting the last thread of a mailbox closes the pane', async () => {
    const page = await start();
    await page.keyboard.press('g');
    await page.keyboard.press('x');
    const trash = list(page, 'Trash threads');
    await trash.getByRole('option').first().waitFor();
    const ids = await threadIds(page);
    for (let i = 1; i < ids.length; i++) await page.keyboard.press('j');
    await page.keyboard.press('Enter');
    await expect.poll(() => idOf(page, 'open')).toBe(ids.at(-1));
    await page.keyboard.press('#');
    await toast(page, 'Deleted forever').waitFor();
    await page.getByText('Select a message').waitFor();
    expect(await page.locator('[role="option"][data-open="true"]').count()).toBe(0);
  });
});

/** What has the keyboard focus, by role and accessible name. */
const focused = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    if (!el || el === document.body) return 'nothing';
    const name = el.getAttribute('aria-label') ?? el.textContent?.trim() ?? '';
    return `${el.getAttribute('role') ?? el.tagName.toLowerCase()} ${name}`;
  });

describe('the focus when an overlay closes', () => {
  const cases: Array<{
    overlay: string;
    before?(page: Page): Promise<void>;
    open(page: Page): Promise<void>;
    close(page: Page): Promise<void>;
    focus: string;
  }> = [
    {
      overlay: 'the palette, closed with Esc',
      open: async (page) => {
        await page.keyboard.press('Control+k');
        await page.getByRole('dialog', { name: 'Command palette' }).waitFor();
      },
      close: (page) => page.keyboard.press('Escape'),
      focus: 'listbox Inbox threads',
    },
    {
      overlay: 'the palette, choosing another mailbox',
      open: async (page) => {
        await page.keyboard.press('Control+k');
        await page.keyboard.type('Receipts');
      },
      close: (page) => page.keyboard.press('Enter'),
      focus: 'listbox Receipts threads',
    },
    {
      overlay: 'the palette, choosing a search',
      open: async (page) => {
        await page.keyboard.press('Control+k');
        await page.keyboard.type('budget');
        await page.getByRole('option', { name: /Search mail for/ }).waitFor();
      },
      close: async (page) => {
        await page.getByRole('option', { name: /Search mail for/ }).click();
      },
      focus: 'input Search mail',
    },
    {
      overlay: 'the shortcut overlay',
      open: async (page) => {
        await page.keyboard.press('Shift+?');
        await page.getByRole('dialog', { name: 'Keyboard shortcuts' }).waitFor();
      },
      close: (page) => page.keyboard.press('Escape'),
      focus: 'listbox Inbox threads',
    },
    {
      overlay: 'the move picker',
      open: async (page) => {
        await page.keyboard.press('m');
        await page.getByRole('listbox', { name: 'Move to' }).waitFor();
      },
      close: (page) => page.keyboard.press('Escape'),
      focus: 'listbox Inbox threads',
    },
    {
      overlay: 'a row’s context menu',
      open: async (page) => {
        await page.getByRole('option').nth(1).click({ button: 'right' });
        await page.getByRole('menu').waitFor();
      },
      close: (page) => page.keyboard.press('Escape'),
      focus: 'listbox Inbox threads',
    },
    {
      overlay: 'the "Add account" dialog',
      before: async (page) => {
        await page.keyboard.press('Control+,');
        await page.getByRole('button', { name: 'Add account' }).focus();
      },
      open: async (page) => {
        await page.keyboard.press('Enter');
        await page.getByRole('dialog', { name: 'Add account' }).waitFor();
      },
      close: (page) => page.keyboard.press('Escape'),
      focus: 'button Add account',
    },
    {
      overlay: 'the composer, saved and closed with Esc',
      open: async (page) => {
        await page.keyboard.press('c');
        await page.getByRole('textbox', { name: 'Subject' }).fill('Notes');
      },
      close: (page) => page.keyboard.press('Escape'),
      focus: 'listbox Inbox threads',
    },
  ];

  for (const c of cases) {
    it(`${c.overlay} gives the focus back`, async () => {
      const page = await start();
      await list(page).focus();
      await c.before?.(page);
      await c.open(page);
      expect(await focused(page)).not.toBe('nothing');
      await c.close(page);
      await expect.poll(() => focused(page)).toBe(c.focus);
    });
  }

  it('a reopened inline reply puts the caret after the kept text', async () => {
    suite.mayOpenHostileMail();
    const page = await start();
    await page.keyboard.press('Enter');
    await page.getByRole('region', { name: 'Reading pane' }).locator('.pane-title').waitFor();
    await page.keyboard.press('r');
    const body = page.getByRole('textbox', { name: 'Reply body' });
    await expect.poll(() => focused(page)).toBe('textarea Reply body');
    await page.keyboard.type('Thanks');
    await page.keyboard.press('Escape');
    await toast(page, 'Draft saved').waitFor();
    await expect.poll(() => focused(page)).toBe('listbox Inbox threads');
    await page.keyboard.press('r');
    await expect.poll(() => focused(page)).toBe('textarea Reply body');
    await page.keyboard.type(', see you then');
    expect(await body.inputValue()).toBe('Thanks, see you then');
  });

  it('search has its own Esc and list keys, wherever the focus is', async () => {
    const page = await start();
    await page.keyboard.press('/');
    await page.getByRole('textbox', { name: 'Search mail' }).fill('budget');
    const results = page.getByRole('listbox', { name: 'Search results' });
    await results.getByRole('option').nth(2).waitFor();
    // The focus leaves the box (a click on the header, say): the keys still work.
    await page.evaluate(() => (document.activeElement as HTMLElement).blur());
    expect(await focused(page)).toBe('nothing');
    const cursorSubject = () => results.locator('[data-cursor="true"] .thread-subject').textContent();
    const first = await cursorSubject();
    await page.keyboard.press('j');
    await expect.poll(cursorSubject).not.toBe(first);
    await page.keyboard.press('k');
    await expect.poll(cursorSubject).toBe(first);
    await page.keyboard.press('Enter');
    await expect.poll(() => paneTitle(page)).toBe(first);
    await page.keyboard.press('Escape');
    await list(page).waitFor();
    await expect.poll(() => focused(page)).toBe('listbox Inbox threads');
  });
});

declare global {
  interface Window {
    __vantleFixture?: import('../../src/fixture/fixtureTransport').FixtureControl;
  }
}
