// The demo as a newcomer meets it in a browser (scripts/run --demo without
// a display): the test host serves the demo account, signed in. A
// conversation opens with readable bodies and its replies in order, a draft
// saved in the composer is found in Drafts, and a message sent is found in
// Sent, each through the fake server as a real one would hand it back.
// Runs when VANTLE_TEST_HOST names the test host's program.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { journeys } from './browser';
import { HOST, composeAndSend, endUndoWindow, ipc, mailboxIdOf, startHost, stopHost, toast, type Host } from './testHost';

const ACCOUNT = 'demo@example.test';

interface Summary {
  threadId: string;
  subject: string;
  emailCount: number;
}
interface Envelope {
  id: string;
  subject: string;
  receivedAt: number;
  isSeen: boolean;
  from: Array<{ name: string | null; email: string }>;
}
interface Body {
  text: string;
  htmlSanitized: string | null;
}

const threads = (page: Page, mailbox: string) => page.getByRole('listbox', { name: `${mailbox} threads` });
const pane = (page: Page) => page.getByRole('region', { name: 'Reading pane' });

/** The longest line the writer wrote (not the greeting, not the quote). */
function ownLine(text: string): string {
  const own = text.split(/\n\nOn .* wrote:\n/)[0]!.split('\n-- \n')[0]!;
  return own.split('\n').reduce((a, b) => (b.length > a.length ? b : a), '');
}

/** The message's body is shown: its text in the page, or its HTML in the mail frame. */
async function bodyShown(page: Page, host: Host, message: Envelope): Promise<void> {
  const body = (await ipc(host, 'get_message_body', { accountId: ACCOUNT, emailId: message.id })) as Body;
  const line = ownLine(body.text);
  expect(line.length).toBeGreaterThan(3);
  const card = pane(page).locator(`article[data-message-id="${message.id}"][data-expanded="true"]`);
  if (body.htmlSanitized !== null) await card.frameLocator('iframe').getByText(line).first().waitFor();
  else await card.locator('.message-text').getByText(line).first().waitFor();
}

describe.skipIf(!HOST)('the demo', () => {
  const suite = journeys();
  let host: Host | undefined;

  beforeAll(async () => {
    host = await startHost(['--demo']);
  });
  afterAll(async () => {
    expect(await stopHost(host)).toBe(true);
  });

  it('opens a conversation in order with readable bodies, keeps a saved draft in Drafts and a sent message in Sent', async () => {
    const { page } = await suite.open(host!.pageUrl);
    await threads(page, 'Inbox').getByRole('option').first().waitFor();

    // A draft saved and closed (Esc) first: it reaches the server with the
    // sync's next draft push (every 30 s) and is looked for in Drafts last.
    await page.keyboard.press('c');
    const to = page.getByRole('combobox', { name: 'To recipients' });
    await to.waitFor();
    await to.pressSequentially('maya.okafor@larkspur.example,');
    await page.getByRole('button', { name: 'Remove maya.okafor@larkspur.example' }).waitFor();
    await page.getByRole('textbox', { name: 'Subject' }).fill('Questions for the workshop');
    await page.getByRole('textbox', { name: 'Message body' }).fill('A first list, more to come.');
    await page.keyboard.press('Escape');
    await toast(page, 'Draft saved').waitFor();

    // A conversation of three or more among the newest in the Inbox.
    const inboxId = await mailboxIdOf(host!, 'inbox');
    const listed = (await ipc(host!, 'query_threads', { q: { accountId: ACCOUNT, mailboxId: inboxId, limit: 60 } })) as {
      items: Summary[];
    };
    const target = listed.items.find((t) => t.emailCount >= 3)!;
    expect(target).toBeDefined();
    const detail = (await ipc(host!, 'get_thread', { accountId: ACCOUNT, threadId: target.threadId })) as { messages: Envelope[] };
    const messages = detail.messages;
    expect(messages.length).toBe(target.emailCount);
    // Each reply came after the one it answers.
    const times = messages.map((m) => m.receivedAt);
    expect(times).toEqual([...times].sort((a, b) => a - b));
    expect(messages.slice(1).every((m) => m.subject === `Re: ${messages[0]!.subject}`)).toBe(true);

    await threads(page, 'Inbox').locator(`[data-thread-id="${target.threadId}"]`).click();
    await pane(page).getByRole('heading', { name: target.subject }).waitFor();
    const cards = pane(page).locator('article.message-card');
    await expect
      .poll(() => cards.evaluateAll((all) => all.map((c) => c.getAttribute('data-message-id'))))
      .toEqual(messages.map((m) => m.id));
    // The newest is open with its body; the first, read before it was
    // answered, is a line that opens on a click.
    expect(messages[0]!.isSeen).toBe(true);
    await bodyShown(page, host!, messages.at(-1)!);
    await pane(page).locator(`article[data-message-id="${messages[0]!.id}"] button.message-collapsed`).click();
    await bodyShown(page, host!, messages[0]!);
    await suite.shot(page, 'demo-thread');

    // A message sent is in Sent once its undo window is over.
    await composeAndSend(page, 'theo@sandoval-family.example', 'Climbing on Saturday?', 'Are you still up for it? I can drive.');
    await endUndoWindow(host!);
    await page.keyboard.press('g');
    await page.keyboard.press('t');
    await threads(page, 'Sent')
      .getByRole('option', { name: /Climbing on Saturday\?/ })
      .waitFor();
    await suite.shot(page, 'demo-sent');

    // The draft, as the server hands it back.
    await page.keyboard.press('g');
    await page.keyboard.press('d');
    await threads(page, 'Drafts')
      .getByRole('option', { name: /Questions for the workshop/ })
      .waitFor({ timeout: 45_000 });
  });
});
