// Mail written right to left, through the real core's cleaner and the page's
// mail frame: the test host serves the demo account with a Hebrew
// newsletter (--bidi-mail). Its text is laid out right to left, an
// overridden run is reversed, and its contents link scrolls to the part it
// names inside the message without navigating anything. Beside it a message
// whose subject, sender, preview and attachment hold direction controls: the
// page shows them as written, never turned. Runs when VANTLE_TEST_HOST names
// the test host's program (CTest's web_e2e_bidi).
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { journeys } from './browser';
import { HOST, startHost, stopHost, type Host } from './testHost';

const SUBJECT = 'מבזק השבוע';

describe.skipIf(!HOST)('mail written right to left', () => {
  const suite = journeys();
  let host: Host | undefined;

  beforeAll(async () => {
    host = await startHost(['--demo', '--emails', '20', '--bidi-mail']);
  });
  afterAll(async () => {
    expect(await stopHost(host)).toBe(true);
  });

  it('is laid out right to left, and its contents link scrolls within the message', async () => {
    const { page, context } = await suite.open(host!.pageUrl);
    await page
      .getByRole('listbox', { name: 'Inbox threads' })
      .getByRole('option', { name: new RegExp(SUBJECT) })
      .click();
    const iframe = page.locator('iframe[title^="Message from"]');
    const frame = page.frameLocator('iframe[title^="Message from"]');
    await frame.locator('#short').waitFor();

    const layout = await iframe.evaluate((el: HTMLIFrameElement) => {
      const doc = el.contentDocument!;
      const view = doc.defaultView!;
      const textBox = (node: Node, start = 0, end = node.textContent!.length) => {
        const r = doc.createRange();
        r.setStart(node, start);
        r.setEnd(node, end);
        return r.getBoundingClientRect();
      };
      const short = doc.getElementById('short')!;
      const line = short.getBoundingClientRect();
      const text = textBox(short.firstChild!);
      const override = doc.getElementById('override')!.firstChild!;
      return {
        direction: view.getComputedStyle(short).direction,
        lang: short.closest('[lang]')?.getAttribute('lang'),
        // A short line of right-to-left text ends at the right edge.
        atRight: Math.abs(line.right - text.right) < 2 && text.left - line.left > 100,
        // "abc" overridden to right to left shows "cba": the a stands right of the c.
        reversed: textBox(override, 0, 1).left > textBox(override, 2, 3).left,
        struck: view.getComputedStyle(doc.querySelector('del')!).textDecorationLine,
        firstNumber: (doc.querySelector('ol') as HTMLOListElement).start,
        phoneLinks: doc.querySelectorAll('a[href^="tel:"]').length,
        // Named by the frame's own address, so the link cannot resolve against the page's.
        contents: [doc.querySelector('#contents a')!.getAttribute('href'), doc.querySelector('#contents a')!.getAttribute('target')],
      };
    });
    expect(layout).toEqual({
      direction: 'rtl',
      lang: 'he',
      atRight: true,
      reversed: true,
      struck: 'line-through',
      firstNumber: 3,
      phoneLinks: 1,
      contents: ['about:srcdoc#part-2', null],
    });
    await suite.shot(page, 'reading-rtl');

    // The part the contents link names starts below the visible part of the pane.
    const partTop = () =>
      iframe.evaluate(
        (el: HTMLIFrameElement) =>
          el.getBoundingClientRect().top + el.contentDocument!.getElementById('part-2')!.getBoundingClientRect().top,
      );
    const viewportHeight = page.viewportSize()!.height;
    expect(await partTop()).toBeGreaterThan(viewportHeight);
    const before = page.url();
    await frame.getByRole('link', { name: 'לחלק 2' }).click();
    await expect.poll(partTop).toBeLessThan(viewportHeight / 2);
    expect(await partTop()).toBeGreaterThanOrEqual(0);
    // Nothing navigated: the frame still shows the message, the page its own address, and no window opened.
    expect(await iframe.evaluate((el: HTMLIFrameElement) => el.contentWindow!.location.href)).toBe('about:srcdoc');
    expect(page.url()).toBe(before);
    expect(context.pages()).toHaveLength(1);
    await suite.shot(page, 'reading-rtl-part-2');
  });

  it('shows names and subjects as written: no direction control turns them', async () => {
    const { page } = await suite.open(host!.pageUrl);
    const row = page
      .getByRole('listbox', { name: 'Inbox threads' })
      .getByRole('option', { name: /Invoice/ })
      .first();
    await row.waitFor();
    const seen = await row.evaluate((el) => {
      const text = (sel: string) => el.querySelector(sel)!.textContent;
      // Where each word stands on the line: read left to right, as written.
      const subject = el.querySelector('.thread-subject')!;
      const node = [...subject.querySelectorAll('*'), subject]
        .flatMap((e) => [...e.childNodes])
        .find((n) => n.nodeType === Node.TEXT_NODE && n.textContent!.includes('Invoice'))!;
      const at = (word: string) => {
        const r = document.createRange();
        const from = node.textContent!.indexOf(word);
        r.setStart(node, from);
        r.setEnd(node, from + word.length);
        return r.getBoundingClientRect().left;
      };
      return {
        sender: text('.thread-sender'),
        subject: text('.thread-subject'),
        preview: text('.thread-preview bdi'),
        inOrder: at('Invoice') < at('fdp') && at('fdp') < at('exe') && at('exe') < at('December'),
      };
    });
    expect(seen).toEqual({ sender: 'evil', subject: 'Invoice fdp.exe for December', preview: 'Open fdp.exe today', inOrder: true });
    await row.click();
    const message = page.getByRole('article', { name: 'Message from evil' });
    await message.waitFor();
    await expect.poll(() => page.locator('.attachment-name').allTextContents()).toEqual(['fdp.exe']);
    expect(await page.locator('.pane-title bdi').last().textContent()).toBe('Invoice fdp.exe for December');

    // A pasted name with an override reads as pasted in its pill.
    await page.keyboard.press('c');
    const to = page.getByRole('combobox', { name: 'To recipients' });
    await to.fill('\u202Eevil\u202C <rtl@example.com>');
    await to.press('Enter');
    expect(await page.locator('.pill bdi').allTextContents()).toEqual(['evil']);
    await page.keyboard.press('Escape');
  });
});
