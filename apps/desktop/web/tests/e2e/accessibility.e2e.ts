// An axe pass over every main view of the production build, on the fixture
// back end, in both themes where colour matters: every rule axe runs by
// default (contrast, names, landmarks, headings, keyboard reach of scrolled
// regions) must find nothing.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import type { Page } from 'playwright-core';
import { describe, expect, inject, it } from 'vitest';
import { journeys } from './browser';

const base = inject('baseUrl');
const suite = journeys();
const AXE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

interface Found {
  rule: string;
  impact: string | null;
  nodes: string[];
}

/** Axe's violations on the page as it stands: each rule with the first few nodes it names. */
async function violations(page: Page): Promise<Found[]> {
  await page.evaluate(AXE);
  return page.evaluate(async () => {
    const axe = (
      window as unknown as {
        axe: {
          run(
            ctx: Document,
            o: object,
          ): Promise<{ violations: Array<{ id: string; impact: string | null; nodes: Array<{ target: string[] }> }> }>;
        };
      }
    ).axe;
    const result = await axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) => ({ rule: v.id, impact: v.impact, nodes: v.nodes.slice(0, 3).map((n) => n.target.join(' ')) }));
  });
}

async function start(path = '/'): Promise<Page> {
  const { page } = await suite.open(`${base}${path}`);
  await page.getByRole('listbox', { name: 'Inbox threads' }).waitFor();
  await page.locator('[data-cursor="true"] [data-thread-id]').waitFor();
  return page;
}

const go = async (page: Page, keys: string[]) => {
  for (const key of keys) await page.keyboard.press(key);
};
/** The calendar (an on-demand module: its own keys work once it is there), then its view key. */
const calendar = async (page: Page, view?: 'w' | 'a') => {
  await go(page, ['g', 'c']);
  await page.locator('[data-slot="calendar"]').waitFor();
  if (view) await page.keyboard.press(view);
};

/** Each main view, reached from the keyboard as a user would, and what shows it is there. */
const VIEWS: Array<{ view: string; open(page: Page): Promise<void> }> = [
  {
    view: 'the inbox with a thread open',
    open: async (page) => {
      await page.keyboard.press('Enter');
      await page.locator('[data-slot="reading-pane"] article[data-expanded="true"] .message-body').first().waitFor();
    },
  },
  {
    view: 'the selection bar and the move picker',
    open: async (page) => {
      await go(page, ['x', 'm']);
      await page.getByRole('listbox', { name: 'Move to' }).waitFor();
    },
  },
  {
    view: 'search with results',
    open: async (page) => {
      await page.keyboard.press('/');
      await page.getByRole('textbox', { name: 'Search mail' }).pressSequentially('the');
      await page.getByRole('listbox', { name: 'Search results' }).locator('[data-thread-id]').first().waitFor();
    },
  },
  {
    view: 'the composer',
    open: async (page) => {
      await page.keyboard.press('c');
      await page.getByRole('region', { name: 'New message' }).waitFor();
    },
  },
  {
    view: 'the outbox',
    open: async (page) => {
      await go(page, ['g', 'o']);
      await page.getByRole('list', { name: 'Outbox entries' }).waitFor();
    },
  },
  { view: 'the calendar’s month', open: (page) => calendar(page) },
  {
    view: 'the calendar’s week',
    open: async (page) => {
      await calendar(page, 'w');
      await page.locator('.week-scroll').waitFor();
    },
  },
  {
    view: 'the calendar’s agenda',
    open: async (page) => {
      await calendar(page, 'a');
      await page.locator('.agenda').waitFor();
    },
  },
  {
    view: 'the contacts',
    open: async (page) => {
      await go(page, ['g', 'p']);
      await page.locator('[data-slot="contacts"]').waitFor();
    },
  },
  {
    view: 'the settings’ accounts',
    open: async (page) => {
      await page.keyboard.press('Control+,');
      await page.getByTestId('account-sync').first().waitFor();
    },
  },
  {
    view: 'the settings’ agent access',
    open: async (page) => {
      await page.keyboard.press('Control+,');
      await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: 'Agent access' }).click();
      await page.getByTestId('mcp-status').waitFor();
    },
  },
  {
    view: 'the settings’ keyboard table',
    open: async (page) => {
      await page.keyboard.press('Control+,');
      await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: 'Keyboard' }).click();
      await page.locator('.key-table').first().waitFor();
    },
  },
  {
    view: 'the shortcut overlay',
    open: async (page) => {
      await page.keyboard.press('?');
      await page.getByRole('dialog', { name: 'Keyboard shortcuts' }).waitFor();
    },
  },
  {
    view: 'the command palette',
    open: async (page) => {
      await page.keyboard.press('Control+k');
      await page.getByRole('dialog', { name: 'Command palette' }).waitFor();
    },
  },
];

describe('axe finds nothing', () => {
  for (const theme of ['dark', 'light'] as const) {
    it(`in every main view (${theme} theme)`, async () => {
      const page = await start();
      await page.evaluate((t) => {
        localStorage.setItem('vantle-ui', JSON.stringify({ state: { theme: t }, version: 0 }));
      }, theme);
      const found: Record<string, Found[]> = {};
      for (const { view, open } of VIEWS) {
        await page.reload();
        await page.locator('[data-cursor="true"] [data-thread-id]').waitFor();
        await open(page);
        // Let the views' own transitions end before the colours are read.
        await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
        const v = await violations(page);
        if (v.length) found[view] = v;
      }
      expect(found).toEqual({});
    });
  }

  it('the shortcut overlay and the week view scroll from the keyboard', async () => {
    const page = await start();
    await page.keyboard.press('?');
    const groups = page.getByRole('region', { name: 'Shortcuts' });
    await groups.waitFor();
    // From the filter, Tab reaches the list, and Page Down scrolls it.
    await page.keyboard.press('Tab');
    expect(await groups.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.press('PageDown');
    await expect.poll(() => groups.evaluate((el) => el.scrollTop)).toBeGreaterThan(0);
    await page.keyboard.press('Escape');
    await calendar(page, 'w');
    const hours = page.getByRole('region', { name: 'Hours' });
    await hours.waitFor();
    const top = await hours.evaluate((el) => el.scrollTop);
    await hours.focus();
    await page.keyboard.press('PageDown');
    await expect.poll(() => hours.evaluate((el) => el.scrollTop)).toBeGreaterThan(top);
  });

  it('on the sign-in card', async () => {
    const { page } = await suite.open(`${base}/?fixture=signed-out`);
    await page.getByRole('main', { name: 'Sign in' }).waitFor();
    expect(await violations(page)).toEqual([]);
  });
});
