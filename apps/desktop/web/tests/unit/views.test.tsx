// The feature views inside the signed-in shell, over the fixture back end in
// jsdom: the mail actions and their rights, the reading pane, the composer's
// drafts, attachments and drops, sign-in, settings, calendar and contacts.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from '../../src/app/App';
import { DesktopBackend } from '../../src/backend/desktop';
import type { DragDropEvent } from '../../src/backend/platform';
import type { Transport } from '../../src/backend/transport';
import { createFixtureTransport, type FixtureControl } from '../../src/fixture/fixtureTransport';
import { binding, type BindingId } from '../../src/keyboard/registry';
import { formatKeys } from '../../src/keyboard/utils';
import { createQueryClient } from '../../src/queries/client';
import { DEFAULT_MAIL_VIEW, useNavigation, type AppView } from '../../src/stores/navigation';
import { useSelection } from '../../src/stores/selection';
import { INITIAL_SYNC_STATUS, useSyncStatus } from '../../src/stores/syncStatus';
import { UI_DEFAULTS, useUi } from '../../src/stores/ui';
import { INITIAL_UPDATER, useUpdater } from '../../src/stores/updater';
import { SETTINGS_DEFAULTS, useSettings } from '../../src/features/settings/settingsStore';

let transport: Transport;
let backend: DesktopBackend;
let dropListener: ((e: DragDropEvent) => void) | null = null;
let buildHasUpdates = true;
vi.mock('../../src/queries/backendClient', () => ({ backendClient: () => Promise.resolve(backend) }));
vi.mock('../../src/backend/index', async (original) => ({ ...(await original<object>()), getTransport: () => Promise.resolve(transport) }));
vi.mock('../../src/backend/platform', () => ({
  desktopPlatform: () =>
    Promise.resolve({
      appVersion: async () => '0.1.0',
      upgradeState: async () => null,
      onUpgrade: () => () => {},
      updatesAvailable: async () => buildHasUpdates,
      setWindowBackground: async () => {},
      checkForUpdate: async () => null,
      relaunch: async () => {},
      onDragDrop: (listener: (e: DragDropEvent) => void) => {
        dropListener = listener;
        return () => {
          if (dropListener === listener) dropListener = null;
        };
      },
    }),
}));

const PERSONAL = 'A7f3k';
const SHARED = 'B2q9m';

function fresh(signedIn = true) {
  transport = createFixtureTransport({ latencyMs: 0, signedIn, undoWindowMs: 60_000 });
  backend = new DesktopBackend(transport);
}
const fixture = (): FixtureControl => window.__vantleFixture!;
const calls = (cmd: string) =>
  fixture()
    .server.calls.filter((c) => c.cmd === cmd)
    .map((c) => c.args as Record<string, unknown>);

beforeEach(() => {
  fresh();
  dropListener = null;
  buildHasUpdates = true;
  useUpdater.setState(INITIAL_UPDATER);
  useNavigation.setState({ view: DEFAULT_MAIL_VIEW, composerDraft: null, lastMailView: null, searchThreadAccount: null });
  useSelection.getState().reset();
  useSyncStatus.setState(INITIAL_SYNC_STATUS);
  useUi.setState(UI_DEFAULTS);
  useSettings.setState(SETTINGS_DEFAULTS);
});

async function start(view?: AppView) {
  const user = userEvent.setup();
  render(<App client={createQueryClient()} />);
  await screen.findByRole('listbox', { name: 'Inbox threads' });
  if (view) act(() => useNavigation.getState().navigate(view));
  return user;
}
const toasts = () => within(screen.getByRole('region', { name: 'Notifications' }));
const listOf = (name: string) => screen.findByRole('listbox', { name: `${name} threads` });
const cursorRow = () => document.querySelector('[data-cursor="true"] [data-thread-id]')!;

describe('thread list actions', () => {
  it('in a shared mailbox without the right to remove, "e" is refused here and nothing is sent', async () => {
    const user = await start({ kind: 'mail', accountId: SHARED, mailboxId: 'Mb-escalations' });
    await listOf('Escalations');
    await waitFor(() => expect(cursorRow()).not.toBeNull());
    await user.keyboard('e');
    expect(await toasts().findByText('No permission in this shared mailbox')).toBeInTheDocument();
    expect(calls('move_threads')).toEqual([]);
    // Opening an unread thread there opens it without marking it read.
    const unread = [...document.querySelectorAll('[data-thread-id]')].find((r) => r.querySelector('.unread-dot'));
    if (unread) {
      await user.click(unread);
      await waitFor(() => expect(useSelection.getState().openThreadId).toBe(unread.getAttribute('data-thread-id')));
      expect(calls('set_keywords')).toEqual([]);
    }
  });

  it('"z" undoes an archive and puts the cursor on the thread brought back; with nothing left to undo it says so', async () => {
    const user = await start();
    await waitFor(() => expect(cursorRow()).not.toBeNull());
    await user.keyboard('j');
    await user.keyboard('j');
    const archived = cursorRow().getAttribute('data-thread-id')!;
    await user.keyboard('e');
    await toasts().findByText('Archived');
    await waitFor(() => expect(document.querySelector(`[data-thread-id="${archived}"]`)).toBeNull());
    // The cursor moved on; it goes away from the archived row meanwhile.
    await user.keyboard('k');
    expect(cursorRow().getAttribute('data-thread-id')).not.toBe(archived);
    await user.keyboard('z');
    await waitFor(() => expect(cursorRow()?.getAttribute('data-thread-id')).toBe(archived));
    // The toast has gone with its undo: a second "z" finds nothing and says so.
    await user.keyboard('z');
    expect(await toasts().findByText('Nothing to undo')).toBeInTheDocument();
    // One archive, one undo of it, and nothing for the second "z".
    expect(calls('move_threads')).toHaveLength(1);
    expect(calls('restore_mailboxes')).toHaveLength(1);
  });

  it('End, Home, PageDown and PageUp move the cursor as j and k do, and k goes on from where they left it', async () => {
    const user = await start();
    await waitFor(() => expect(cursorRow()).not.toBeNull());
    const loaded = document.querySelectorAll('[data-thread-id]').length;
    expect(loaded).toBeGreaterThan(3);
    const cursor = () => useSelection.getState().cursorIndex;
    await user.keyboard('{End}');
    const last = cursor();
    expect(last).toBeGreaterThan(2);
    await user.keyboard('k');
    expect(cursor()).toBe(last - 1);
    await user.keyboard('{Home}');
    expect(cursor()).toBe(0);
    await user.keyboard('{PageDown}');
    const paged = cursor();
    expect(paged).toBeGreaterThan(0);
    await user.keyboard('j');
    expect(cursor()).toBe(paged + 1);
    await user.keyboard('{PageUp}');
    expect(cursor()).toBeLessThan(paged + 1);
    expect(cursorRow()).not.toBeNull();
  });

  it('a change the server refuses: the whole reason, starting upper-case, and the Undo of the refused move gone', async () => {
    const user = await start();
    await waitFor(() => expect(cursorRow()).not.toBeNull());
    const reason =
      'moving 1 message to “Archive” was refused by the server (forbidden: the mailbox does not accept new messages); it is back where it was';
    fixture().server.rejectNextChange(reason);
    await user.keyboard('e');
    const moved = await toasts().findByText('Archived');
    expect(within(moved.closest('.toast')!).getByRole('button', { name: 'Undo' })).toBeInTheDocument();
    const refusal = await toasts().findByText(`M${reason.slice(1)}`);
    expect(refusal.closest('.toast')).toHaveAttribute('data-tone', 'danger');
    expect(toasts().queryByText('Archived')).toBeNull();
    expect(toasts().queryByRole('button', { name: 'Undo' })).toBeNull();
  });

  it('deleting inside the trash says "Deleted forever" and offers no Undo', async () => {
    const user = await start({ kind: 'mail', accountId: PERSONAL, mailboxId: 'Ma-trash' });
    await listOf('Trash');
    await waitFor(() => expect(cursorRow()).not.toBeNull());
    await user.keyboard('#');
    const shown = await toasts().findByText('Deleted forever');
    expect(within(shown.closest('[role="status"]') as HTMLElement).queryByRole('button', { name: 'Undo' })).toBeNull();
  });

  it('in junk the action reads "Not spam", files to the inbox, and Undo files as spam again', async () => {
    const user = await start({ kind: 'mail', accountId: PERSONAL, mailboxId: 'Ma-junk' });
    await listOf('Junk');
    await waitFor(() => expect(cursorRow()).not.toBeNull());
    const id = cursorRow().getAttribute('data-thread-id');
    await user.keyboard('x');
    expect(await screen.findByRole('button', { name: /Not spam/ })).toBeInTheDocument();
    await user.keyboard('!');
    const toast = await toasts().findByText('Marked not spam');
    await user.click(within(toast.closest('[role="status"]') as HTMLElement).getByRole('button', { name: 'Undo' }));
    await waitFor(() => expect(calls('set_spam')).toHaveLength(2));
    expect(calls('set_spam').map((a) => a.p)).toEqual([
      { accountId: PERSONAL, threadIds: [id], spam: false, fromMailboxId: 'Ma-inbox' },
      { accountId: PERSONAL, threadIds: [id], spam: true, fromMailboxId: 'Ma-inbox' },
    ]);
  });

  it('"m" with nothing selected selects the cursor thread and opens the picker; Esc closes it, a second Esc clears', async () => {
    const user = await start();
    await waitFor(() => expect(cursorRow()).not.toBeNull());
    await user.keyboard('m');
    const picker = await screen.findByRole('listbox', { name: 'Move to' });
    expect(within(picker).queryByRole('option', { name: 'Inbox' })).toBeNull();
    expect(within(picker).queryByRole('option', { name: 'Sent' })).toBeNull();
    expect(useSelection.getState().selectedIds.size).toBe(1);
    await user.keyboard('{Escape}');
    await waitFor(() => expect(screen.queryByRole('listbox', { name: 'Move to' })).toBeNull());
    expect(useSelection.getState().selectedIds.size).toBe(1);
    await user.keyboard('{Escape}');
    expect(useSelection.getState().selectedIds.size).toBe(0);
  });

  it('the picker owns the keyboard: typing filters (no letter reaches the list), the arrows pick, Enter moves', async () => {
    const user = await start();
    await waitFor(() => expect(cursorRow()).not.toBeNull());
    const id = cursorRow().getAttribute('data-thread-id');
    await user.keyboard('m');
    const picker = await screen.findByRole('listbox', { name: 'Move to' });
    const filter = screen.getByRole('combobox', { name: 'Filter mailboxes' });
    expect(filter).toHaveFocus();
    // "j" would move the cursor and "u" mark it read, were they the list's.
    await user.keyboard('ju');
    const names = () =>
      within(picker)
        .queryAllByRole('option')
        .map((o) => o.textContent);
    expect(names()).toEqual(['Junk']);
    expect(filter).toHaveValue('ju');
    await user.keyboard('{Backspace}{Backspace}');
    const all = names();
    expect(all.length).toBeGreaterThan(3);
    await user.keyboard('{ArrowDown}{ArrowDown}{ArrowUp}');
    const highlighted = within(picker)
      .getAllByRole('option')
      .find((o) => o.getAttribute('aria-selected') === 'true')!;
    expect(highlighted.textContent).toBe(all[1]);
    expect(filter).toHaveAttribute('aria-activedescendant', highlighted.id);
    await user.keyboard('rec');
    expect(names()).toEqual(['Receipts']);
    await user.keyboard('{Enter}');
    await waitFor(() => expect(screen.queryByRole('listbox', { name: 'Move to' })).toBeNull());
    expect(calls('set_keywords')).toEqual([]);
    expect(calls('move_threads').map((a) => a.p)).toEqual([
      { accountId: PERSONAL, threadIds: [id], toMailboxId: 'Ma-receipts', fromMailboxId: 'Ma-inbox' },
    ]);
    expect(cursorRow().getAttribute('data-thread-id')).not.toBe(id);
    expect(useSelection.getState().openThreadId).toBeNull();
  });

  it('keys typed after "m" before the picker field has the focus go to the field, never to the list', async () => {
    const user = await start();
    await waitFor(() => expect(cursorRow()).not.toBeNull());
    await user.keyboard('m');
    await screen.findByRole('listbox', { name: 'Move to' });
    const filter = screen.getByRole('combobox', { name: 'Filter mailboxes' });
    // As on a loaded machine, the keys reach the list before the field has
    // taken the focus: they hand it the focus and do nothing of the list's.
    const list = await listOf('Inbox');
    act(() => filter.blur());
    for (const key of ['s', 'e', 'u', '#', 'j']) fireEvent.keyDown(list, { key });
    expect(filter).toHaveFocus();
    expect(calls('set_keywords')).toEqual([]);
    expect(calls('move_threads')).toEqual([]);
    expect(calls('delete_threads')).toEqual([]);
    expect(useSelection.getState().selectedIds.size).toBe(1);
    expect(screen.getByRole('listbox', { name: 'Move to' })).not.toBeNull();
    await user.keyboard('{Escape}');
    await waitFor(() => expect(screen.queryByRole('listbox', { name: 'Move to' })).toBeNull());
  });

  it('a key pressed after an action that takes the thread out, before its row has gone, acts on the next thread', async () => {
    // What reaches the core for the threads an action takes out, in order.
    const removals = () =>
      fixture()
        .server.calls.filter((c) => ['move_threads', 'delete_threads', 'set_spam'].includes(c.cmd))
        .map((c) => (c.args as { p: { threadIds: string[] } }).p.threadIds);
    const press = (key: string) => (on: HTMLElement) => void fireEvent.keyDown(on, { key });
    const cases: Array<{ action: string; open?(list: HTMLElement): Promise<HTMLElement>; first(on: HTMLElement): void }> = [
      { action: 'archive', first: press('e') },
      { action: 'delete', first: press('#') },
      { action: 'spam', first: press('!') },
      {
        action: 'move with the picker',
        open: async (list) => {
          fireEvent.keyDown(list, { key: 'm' });
          const filter = await screen.findByRole('combobox', { name: 'Filter mailboxes' });
          fireEvent.change(filter, { target: { value: 'Receipts' } });
          return filter;
        },
        first: press('Enter'),
      },
      {
        action: 'archive in the reading pane',
        open: async (list) => {
          fireEvent.keyDown(list, { key: 'Enter' });
          return waitFor(() => within(screen.getByRole('region', { name: 'Reading pane' })).getByRole('button', { name: 'Archive' }), {
            timeout: 5000,
          });
        },
        first: (button) => void fireEvent.click(button),
      },
    ];
    for (const { action, open, first } of cases) {
      cleanup();
      fresh();
      useSelection.getState().reset();
      await start();
      await waitFor(() => expect(cursorRow()).not.toBeNull());
      const list = await listOf('Inbox');
      const [one, two] = [...list.querySelectorAll('[data-thread-id]')].map((r) => r.getAttribute('data-thread-id'));
      const on = open ? await open(list) : list;
      // Each press in its own task, as in the browser; the cached lists'
      // edit, which takes the row out, waits for a later turn.
      act(() => first(on));
      expect(list.querySelector(`[data-thread-id="${one}"]`), action).not.toBeNull();
      expect(cursorRow().getAttribute('data-thread-id'), action).toBe(two);
      act(() => void fireEvent.keyDown(list, { key: 'e' }));
      await waitFor(() => expect(removals(), action).toEqual([[one], [two]]));
    }
  });

  it('select-all takes only the loaded threads, and "z" undoes the archive that followed', async () => {
    const user = await start();
    await waitFor(() => expect(cursorRow()).not.toBeNull());
    await user.keyboard('{Control>}a{/Control}');
    expect(useSelection.getState().selectedIds.size).toBe(50);
    await user.keyboard('e');
    expect(await toasts().findByText('50 threads archived')).toBeInTheDocument();
    // The archive took what the inbox holds of the threads; the undo hands
    // back where each of those messages was.
    expect(calls('move_threads')[0]!.p).toMatchObject({ toMailboxId: 'Ma-archive', fromMailboxId: 'Ma-inbox' });
    await user.keyboard('z');
    await waitFor(() => expect(calls('restore_mailboxes')).toHaveLength(1));
    const restored = calls('restore_mailboxes')[0]!.p as { emails: Array<{ mailboxIds: string[] }> };
    expect(restored.emails.length).toBeGreaterThanOrEqual(50);
    expect(restored.emails.every((e) => e.mailboxIds.join() === 'Ma-inbox')).toBe(true);
    expect(calls('move_threads')).toHaveLength(1);
    // In a text field the same keys select the field's text, not the threads.
    await user.keyboard('c');
    await user.type(await screen.findByRole('textbox', { name: 'Subject' }), 'Plan');
    await user.keyboard('{Control>}a{/Control}');
    expect(useSelection.getState().selectedIds.size).toBe(0);
  });
});

describe('marking read on open', () => {
  /** The first unread thread of the inbox, and the ids of its messages. */
  const firstUnread = () => [...document.querySelectorAll('[data-thread-id]')].find((r) => r.querySelector('.unread-dot'))!;
  const seenCalls = () => calls('set_keywords').filter((a) => (a.p as { add: string[] }).add.includes('$seen'));

  it.each([
    ['immediate', 1],
    ['manual', 0],
  ] as const)('with "%s" an opened unread thread is marked read %i times', async (markRead, times) => {
    useSettings.setState({ markRead });
    const user = await start();
    await waitFor(() => expect(cursorRow()).not.toBeNull());
    const row = firstUnread();
    await user.click(row);
    await screen.findByRole('region', { name: 'Reading pane' }).then((pane) => within(pane).findAllByRole('article'));
    await waitFor(() => expect(seenCalls()).toHaveLength(times));
    if (times === 0) {
      // Still unread in the list, until the user says so.
      expect(row.querySelector('.unread-dot')).not.toBeNull();
      await user.keyboard('u');
      await waitFor(() => expect(seenCalls()).toHaveLength(1));
    }
  });

  it('with a delay, only a thread that stays shown that long is marked read', async () => {
    useSettings.setState({ markRead: 'after-1s' });
    await start();
    await waitFor(() => expect(cursorRow()).not.toBeNull());
    const rows = [...document.querySelectorAll('[data-thread-id]')].filter((r) => r.querySelector('.unread-dot'));
    const [brief, kept] = [rows[0]!, rows[1]!];
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      const settle = () => act(() => vi.advanceTimersByTimeAsync(20));
      fireEvent.click(brief);
      await settle();
      await settle();
      expect(document.querySelector('[data-slot="reading-pane"] article')).not.toBeNull();
      await act(() => vi.advanceTimersByTimeAsync(600));
      fireEvent.click(kept);
      await settle();
      await settle();
      await act(() => vi.advanceTimersByTimeAsync(900));
      expect(seenCalls()).toEqual([]);
      await act(() => vi.advanceTimersByTimeAsync(200));
      await settle();
      expect(seenCalls()).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
    const keptThread = await backend.getThread(PERSONAL, kept.getAttribute('data-thread-id')!);
    expect((seenCalls()[0]!.p as { emailIds: string[] }).emailIds).toEqual(keptThread.messages.map((m) => m.id));
  });
});

describe('the reading pane', () => {
  it('n and p step through the messages, and "g p" goes to the contacts instead', async () => {
    const user = await start();
    const row = await waitFor(() => {
      const found = [...document.querySelectorAll('[data-thread-id]')].find((r) => /\(\d\)/.test(r.textContent ?? ''));
      expect(found).toBeDefined();
      return found!;
    });
    await user.click(row);
    const pane = await screen.findByRole('region', { name: 'Reading pane' });
    await waitFor(() => expect(pane.querySelectorAll('article').length).toBeGreaterThan(1));
    const cards = () => [...pane.querySelectorAll('article')];
    const count = cards().length;
    expect(cards()[count - 1]).toHaveAttribute('data-expanded', 'true');
    // p from nothing reached starts from the latest message; n on the latest stays there.
    await user.keyboard('n');
    await user.keyboard('p');
    await waitFor(() => expect(cards()[count - 2]).toHaveAttribute('data-expanded', 'true'));
    await user.keyboard('gp');
    expect(useNavigation.getState().view).toEqual({ kind: 'contacts' });
  });

  it('says when the server cut a body short, and only for that message', async () => {
    const real = backend.getMessageBody.bind(backend);
    const cut = (emailId: string) => emailId.charCodeAt(emailId.length - 1) % 2 === 0;
    vi.spyOn(backend, 'getMessageBody').mockImplementation(async (accountId, emailId) => ({
      ...(await real(accountId, emailId)),
      isTruncated: cut(emailId),
    }));
    const user = await start();
    const rows = await waitFor(() => {
      const found = [...document.querySelectorAll('[data-thread-id]')].filter((r) => /\(\d\)/.test(r.textContent ?? ''));
      expect(found.length).toBeGreaterThan(0);
      return found;
    });
    await user.click(rows[0]!);
    const pane = await screen.findByRole('region', { name: 'Reading pane' });
    const cards = await waitFor(() => {
      const open = [...pane.querySelectorAll('article[data-expanded="true"]')];
      expect(open.length).toBeGreaterThan(0);
      for (const card of open) expect(card.querySelector('.message-body')).not.toBeNull();
      return open;
    });
    // Expand every message so that both kinds are shown.
    for (const card of [...pane.querySelectorAll('article[data-expanded="false"] button')]) await user.click(card);
    await waitFor(() => {
      const open = [...pane.querySelectorAll('article[data-expanded="true"]')];
      expect(open.length).toBeGreaterThanOrEqual(cards.length);
      for (const card of open) {
        const body = card.querySelector('.message-body');
        expect(body).not.toBeNull();
        const said = /only its first part is shown/.test(body!.textContent ?? '');
        expect(said).toBe(cut(card.getAttribute('data-message-id')!));
      }
    });
  });

  it('a message without text says so, and one with text shows it', async () => {
    const user = await start();
    const rowOf = (threadId: string) =>
      waitFor(() => {
        const found = document.querySelector(`[data-thread-id="${threadId}"]`);
        expect(found).not.toBeNull();
        return found!;
      });
    const empty = fixture().server.deliverNewMail(PERSONAL, 'Ma-inbox', 'Nothing inside', undefined, ' \n ');
    await user.click(await rowOf(empty));
    const pane = await screen.findByRole('region', { name: 'Reading pane' });
    expect(await within(pane).findByText('This message has no text.')).toBeInTheDocument();
    const full = fixture().server.deliverNewMail(PERSONAL, 'Ma-inbox', 'Something inside', undefined, 'A line of text.');
    await user.click(await rowOf(full));
    await waitFor(() =>
      expect(within(screen.getByRole('region', { name: 'Reading pane' })).getByText('A line of text.')).toBeInTheDocument(),
    );
    expect(within(screen.getByRole('region', { name: 'Reading pane' })).queryByText('This message has no text.')).toBeNull();
  });

  it('the inline reply saves, then sends the same draft, and a failed save shows its text', async () => {
    const user = await start();
    await waitFor(() => expect(cursorRow()).not.toBeNull());
    await user.keyboard('{Enter}');
    await screen.findByRole('region', { name: 'Reading pane' });
    await user.keyboard('r');
    const body = await screen.findByRole('textbox', { name: 'Reply body' });
    await user.type(body, 'Sounds good.');
    fixture().server.failNext('save_draft', 'store is read-only');
    await user.click(screen.getByRole('button', { name: 'Save draft' }));
    expect(await toasts().findByText('store is read-only')).toBeInTheDocument();
    expect(screen.getByRole('textbox', { name: 'Reply body' })).toHaveValue('Sounds good.');
    await user.click(screen.getByRole('button', { name: 'Save draft' }));
    expect(await toasts().findByText('Draft saved')).toBeInTheDocument();
    await user.keyboard('r');
    await user.keyboard('{Control>}{Enter}{/Control}');
    expect(await toasts().findByText('Sending…')).toBeInTheDocument();
    const saves = calls('save_draft').map((a) => (a.d as { localId: string | null }).localId);
    expect(saves).toHaveLength(3);
    expect(saves[0]).toBeNull();
    expect(saves[1]).toBeNull();
    // The send saved the draft that "Save draft" made, not a new one.
    expect(saves[2]).not.toBeNull();
    expect(calls('send_draft')).toEqual([{ localId: saves[2] }]);
  });
});

describe('key hints', () => {
  // Every hint is the registry's: rebound, each menu, bar and button follows.
  const rebound: Array<[BindingId, string]> = [
    ['list.open', 'shift+enter'],
    ['list.toggleRead', 'shift+u'],
    ['list.flag', 'shift+f'],
    ['list.archive', 'shift+e'],
    ['list.spam', 'shift+1'],
    ['list.trash', 'shift+d'],
    ['list.move', 'shift+m'],
    ['reading.reply', 'shift+r'],
    ['reading.forward', 'shift+w'],
  ];
  let kept: string[] = [];
  beforeEach(() => {
    kept = rebound.map(([id, keys]) => {
      const b = binding(id) as { keys: string };
      const before = b.keys;
      b.keys = keys;
      return before;
    });
  });
  afterEach(() => rebound.forEach(([id], i) => ((binding(id) as { keys: string }).keys = kept[i]!)));
  const hint = (id: BindingId) => formatKeys(rebound.find(([b]) => b === id)![1]);
  /** Each labelled control of `root` with the hint it shows beside its name. */
  const hints = (root: Element, role: 'menuitem' | 'button') =>
    Object.fromEntries(
      within(root as HTMLElement)
        .getAllByRole(role)
        .map((el) => [
          el.textContent!.replace(el.querySelector('kbd')?.textContent ?? '', '').trim(),
          el.querySelector('kbd')?.textContent,
        ]),
    );
  /** A row's context menu, its flag entry named "Flag" whether the thread is flagged or not. */
  const menuOn = async (row: Element) => {
    fireEvent.contextMenu(row, { clientX: 20, clientY: 20 });
    const { Unflag, ...menu } = hints(await screen.findByRole('menu'), 'menuitem');
    return Unflag === undefined ? menu : { ...menu, Flag: Unflag };
  };
  const listMenu = () => ({
    Open: hint('list.open'),
    Flag: hint('list.flag'),
    Archive: hint('list.archive'),
    'Mark as spam': hint('list.spam'),
    Delete: hint('list.trash'),
  });

  it('in the thread list’s menu and selection bar, and in the reading pane', async () => {
    const user = await start();
    await waitFor(() => expect(cursorRow()).not.toBeNull());
    const unread = [...document.querySelectorAll('[data-thread-id]')].find((r) => r.querySelector('.unread-dot'))!;
    expect(await menuOn(unread)).toMatchObject({ ...listMenu(), 'Mark as read': hint('list.toggleRead') });
    await user.keyboard('{Escape}');
    await waitFor(() => expect(screen.queryByRole('menu')).toBeNull());

    await user.keyboard('x');
    const bar = await screen.findByRole('banner', { name: 'Selection' });
    expect(hints(bar, 'button')).toMatchObject({
      Archive: hint('list.archive'),
      Move: hint('list.move'),
      Spam: hint('list.spam'),
      Delete: hint('list.trash'),
      Read: hint('list.toggleRead'),
    });
    await user.keyboard('{Escape}');

    await user.click(document.querySelector(`[data-thread-id="${unread.getAttribute('data-thread-id')}"]`)!);
    // The collapsed reply, and the tooltips of the header's buttons.
    const reply = await screen.findByRole('button', { name: /^Reply to/ });
    expect(reply.querySelector('kbd')).toHaveTextContent(hint('reading.reply'));
    const pane = reply.closest<HTMLElement>('[aria-label="Reading pane"]')!;
    for (const [name, id] of [
      ['Forward', 'reading.forward'],
      ['Archive', 'list.archive'],
      ['Move to…', 'list.move'],
    ] as const) {
      act(() => within(pane).getByRole('button', { name }).focus());
      const tip = await screen.findByRole('tooltip');
      expect(tip, name).toHaveTextContent(hint(id));
      act(() => (document.activeElement as HTMLElement).blur());
      await waitFor(() => expect(screen.queryByRole('tooltip')).toBeNull());
    }
    await user.click(within(pane).getByRole('button', { name: 'More actions' }));
    expect(hints(await screen.findByRole('menu'), 'menuitem')).toMatchObject({ 'Mark unread': hint('list.toggleRead') });
  });

  it('in a search result’s menu', async () => {
    const user = await start();
    await user.keyboard('/');
    await user.type(await screen.findByRole('textbox', { name: 'Search mail' }), 'budget');
    const results = await screen.findByRole('listbox', { name: 'Search results' });
    const first = await within(results).findAllByRole('option');
    expect(await menuOn(first[0]!)).toMatchObject(listMenu());
  });
});

describe('the composer', () => {
  async function compose(user: ReturnType<typeof userEvent.setup>) {
    await user.keyboard('c');
    return screen.findByRole('region', { name: 'New message' });
  }

  it('Esc in an empty composer just closes; with typed To text it clears that only, then saves and closes', async () => {
    const user = await start();
    await compose(user);
    await user.keyboard('{Escape}');
    expect(useNavigation.getState().composerDraft).toBeNull();
    expect(calls('save_draft')).toEqual([]);

    await compose(user);
    await user.type(screen.getByRole('combobox', { name: 'To recipients' }), 'someone');
    await user.keyboard('{Escape}');
    expect(screen.getByRole('combobox', { name: 'To recipients' })).toHaveValue('');
    expect(useNavigation.getState().composerDraft).not.toBeNull();
    await user.type(screen.getByRole('textbox', { name: 'Subject' }), 'Notes');
    await user.keyboard('{Escape}');
    expect(await toasts().findByText('Draft saved')).toBeInTheDocument();
    expect(useNavigation.getState().composerDraft).toBeNull();
  });

  it('leaving for Settings or the Calendar and back keeps every field, and the text is in Drafts meanwhile', async () => {
    const user = await start();
    await compose(user);
    await user.type(screen.getByRole('combobox', { name: 'To recipients' }), 'ravi@northwind.example;');
    await user.type(screen.getByRole('combobox', { name: 'To recipients' }), 'half typed');
    await user.type(screen.getByRole('textbox', { name: 'Subject' }), 'Rota');
    await user.type(screen.getByRole('textbox', { name: 'Message body' }), 'Who takes Friday?');
    await user.click(within(screen.getByRole('navigation', { name: 'Mailboxes' })).getByText('Settings'));
    expect(await toasts().findByText('Draft saved')).toBeInTheDocument();
    expect(calls('save_draft')).toHaveLength(1);
    expect(calls('save_draft')[0]!.d).toMatchObject({
      localId: null,
      to: [{ name: null, email: 'ravi@northwind.example' }],
      subject: 'Rota',
      textBody: 'Who takes Friday?',
    });
    // Away again without a change: nothing new to save.
    await user.click(screen.getByRole('tab', { name: 'Calendar' }));
    await user.click(screen.getByRole('tab', { name: 'Mail' }));
    const composer = await screen.findByRole('region', { name: 'New message' });
    expect(within(composer).getByRole('textbox', { name: 'Subject' })).toHaveValue('Rota');
    expect(within(composer).getByRole('textbox', { name: 'Message body' })).toHaveValue('Who takes Friday?');
    expect(within(composer).getByRole('combobox', { name: 'To recipients' })).toHaveValue('half typed');
    expect(within(composer).getByRole('button', { name: 'Remove ravi@northwind.example' })).toBeInTheDocument();
    expect(calls('save_draft')).toHaveLength(1);
    // Saving on is the same draft, not a second one.
    await user.clear(within(composer).getByRole('combobox', { name: 'To recipients' }));
    await user.keyboard('{Escape}');
    await waitFor(() => expect(calls('save_draft')).toHaveLength(2));
    const first = (calls('save_draft')[0]!.d as { localId: string | null }).localId;
    expect((calls('save_draft')[1]!.d as { localId: string | null }).localId).not.toBeNull();
    expect(first).toBeNull();
    expect(useNavigation.getState().composerDraft).toBeNull();
  });

  it('a composer replaced by another (a compose to a contact) is saved first', async () => {
    const user = await start();
    await compose(user);
    await user.type(screen.getByRole('textbox', { name: 'Subject' }), 'First thoughts');
    act(() => useNavigation.getState().openComposer({ to: [{ name: 'Ravi', email: 'ravi@northwind.example' }] }));
    expect(await toasts().findByText('Draft saved')).toBeInTheDocument();
    expect(calls('save_draft')[0]!.d).toMatchObject({ subject: 'First thoughts' });
    expect(await screen.findByRole('button', { name: 'Remove ravi@northwind.example' })).toBeInTheDocument();
    expect(screen.getByRole('textbox', { name: 'Subject' })).toHaveValue('');
  });

  it('"c" elsewhere brings the open composer back as it was, not an empty one', async () => {
    const user = await start();
    await compose(user);
    await user.type(screen.getByRole('textbox', { name: 'Subject' }), 'Kept');
    await user.click(screen.getByRole('tab', { name: 'Contacts' }));
    await toasts().findByText('Draft saved');
    await user.keyboard('c');
    expect(await screen.findByRole('textbox', { name: 'Subject' })).toHaveValue('Kept');
  });

  it('while it is open no key behind it acts: not z, not g a, not g ,; its own keys and Esc do', async () => {
    const user = await start();
    await waitFor(() => expect(cursorRow()).not.toBeNull());
    await user.keyboard('e');
    await toasts().findByText('Archived');
    await compose(user);
    await user.type(screen.getByRole('textbox', { name: 'Subject' }), 'Plans');
    // The focus on one of the composer's buttons, not in a field.
    screen.getByRole('button', { name: 'Cc' }).focus();
    await user.keyboard('z');
    await user.keyboard('ga');
    await user.keyboard('g,');
    await user.keyboard('?');
    expect(calls('restore_mailboxes')).toEqual([]);
    expect(useNavigation.getState().view).toMatchObject({ kind: 'mail', mailboxId: 'Ma-inbox' });
    expect(screen.queryByRole('dialog', { name: 'Keyboard shortcuts' })).toBeNull();
    expect(screen.getByRole('textbox', { name: 'Subject' })).toHaveValue('Plans');
    await user.keyboard('{Escape}');
    expect(await toasts().findByText('Draft saved')).toBeInTheDocument();
    // Closed, the keys are back.
    await user.keyboard('ga');
    await waitFor(() => expect(useNavigation.getState().view).toMatchObject({ kind: 'mail', mailboxId: 'Ma-archive' }));
  });

  it('refuses to send without a recipient, and a failed save keeps everything and says why', async () => {
    const user = await start();
    await compose(user);
    await user.type(screen.getByRole('textbox', { name: 'Subject' }), 'Hello');
    await user.keyboard('{Control>}{Enter}{/Control}');
    expect(await toasts().findByText('Add a recipient first')).toBeInTheDocument();
    await user.type(screen.getByRole('combobox', { name: 'To recipients' }), 'ravi@northwind.example;');
    fixture().server.failNext('save_draft', 'no account is configured');
    await user.keyboard('{Escape}');
    expect(await toasts().findByText('no account is configured')).toBeInTheDocument();
    expect(screen.getByRole('textbox', { name: 'Subject' })).toHaveValue('Hello');
    expect(screen.getByRole('button', { name: 'Remove ravi@northwind.example' })).toBeInTheDocument();
  });

  it('at Send, an address left typed becomes a recipient; text that is no address stops the send, named and kept', async () => {
    const user = await start();
    await compose(user);
    const toField = screen.getByRole('combobox', { name: 'To recipients' });
    await user.type(toField, 'ravi@northwind.example');
    await user.click(screen.getByRole('button', { name: 'Cc' }));
    await user.type(screen.getByRole('combobox', { name: 'Cc recipients' }), 'bob@');
    await user.type(screen.getByRole('textbox', { name: 'Subject' }), 'Rota');
    await user.keyboard('{Control>}{Enter}{/Control}');
    expect(await toasts().findByText('“bob@” in Cc is not an email address')).toBeInTheDocument();
    expect(screen.getByRole('combobox', { name: 'Cc recipients' })).toHaveValue('bob@');
    expect(screen.getByRole('combobox', { name: 'Cc recipients' })).toHaveFocus();
    expect(calls('save_draft')).toEqual([]);
    expect(calls('send_draft')).toEqual([]);
    await user.clear(screen.getByRole('combobox', { name: 'Cc recipients' }));
    // A pasted list, with a name, splits at the commas; an address already a pill is not added twice.
    await user.click(screen.getByRole('combobox', { name: 'Cc recipients' }));
    await user.paste('Ana Ruiz <ana@example.org>, carl@example.org');
    await user.clear(toField);
    await user.type(toField, 'jonas@example.com');
    await user.keyboard('{Enter}');
    await user.type(toField, 'JONAS@example.com');
    await user.keyboard('{Control>}{Enter}{/Control}');
    await waitFor(() => expect(calls('send_draft')).toHaveLength(1));
    expect(calls('save_draft')[0]!.d).toMatchObject({
      to: [{ name: null, email: 'jonas@example.com' }],
      cc: [
        { name: 'Ana Ruiz', email: 'ana@example.org' },
        { name: null, email: 'carl@example.org' },
      ],
    });
  });

  it('a valid address left typed is the recipient: Send goes, without "Add a recipient first"', async () => {
    const user = await start();
    await compose(user);
    await user.type(screen.getByRole('combobox', { name: 'To recipients' }), 'ravi@northwind.example');
    await user.keyboard('{Control>}{Enter}{/Control}');
    await waitFor(() => expect(calls('send_draft')).toHaveLength(1));
    expect(calls('save_draft')[0]!.d).toMatchObject({ to: [{ name: null, email: 'ravi@northwind.example' }] });
    expect(toasts().queryByText('Add a recipient first')).toBeNull();
  });

  it('a prefilled sender holds for its own account only: another "Send as" sends as that account', async () => {
    const user = await start();
    act(() =>
      useNavigation.getState().openComposer({
        accountId: PERSONAL,
        from: { name: 'Ada Lindqvist', email: 'ada@lindqvist.example' },
        to: [{ name: null, email: 'ravi@northwind.example' }],
        subject: 'Re: Rota',
      }),
    );
    await user.selectOptions(await screen.findByRole('combobox', { name: 'Send as' }), SHARED);
    await user.keyboard('{Escape}');
    await waitFor(() => expect(calls('save_draft')).toHaveLength(1));
    expect(calls('save_draft')[0]!.d).toMatchObject({
      accountId: SHARED,
      from: { name: 'Northwind Support', email: 'support@northwind.example' },
    });
  });

  it('says attachments are not sent, and asks before sending without them', async () => {
    const user = await start();
    const composer = await compose(user);
    await user.type(screen.getByRole('combobox', { name: 'To recipients' }), 'ravi@northwind.example,');
    const picker = composer.querySelector('input[type="file"]') as HTMLInputElement;
    await user.upload(picker, [new File(['x'.repeat(2048)], 'plan.pdf', { type: 'application/pdf' }), new File(['y'], 'raw')]);
    expect(within(composer).getByText(/Attachments are not sent/)).toBeInTheDocument();
    expect(within(composer).getByText('2.0 KB')).toBeInTheDocument();
    await user.click(within(composer).getByRole('button', { name: 'Remove attachment raw' }));
    await user.click(within(composer).getByRole('button', { name: /^Send/ }));
    const dialog = await screen.findByRole('dialog', { name: 'Send without attachments?' });
    expect(dialog).toHaveTextContent('1 attachment is listed, but only the text of the message is sent.');
    await user.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    expect(calls('save_draft')).toEqual([]);
    expect(useNavigation.getState().composerDraft).not.toBeNull();
    await user.click(within(composer).getByRole('button', { name: /^Send/ }));
    await user.click(within(await screen.findByRole('dialog')).getByRole('button', { name: 'Send without attachments' }));
    expect(await toasts().findByText('Sending…')).toBeInTheDocument();
    expect(calls('send_draft')).toHaveLength(1);
  });

  it('attaches a drop over the composer once, even when it arrives twice, and ignores drops beside it', async () => {
    const user = await start();
    const composer = await compose(user);
    composer.getBoundingClientRect = () => ({
      left: 400,
      right: 1200,
      top: 40,
      bottom: 760,
      width: 800,
      height: 720,
      x: 400,
      y: 40,
      toJSON: () => ({}),
    });
    await waitFor(() => expect(dropListener).not.toBeNull());
    act(() => dropListener!({ type: 'enter', position: { x: 600, y: 300 } }));
    expect(within(composer).getByText('Drop to attach')).toBeInTheDocument();
    const drop: DragDropEvent = { type: 'drop', position: { x: 600, y: 300 }, paths: ['/home/ada/plan.pdf'] };
    act(() => {
      dropListener!(drop);
      dropListener!(drop);
    });
    expect(await within(composer).findByText('plan.pdf')).toBeInTheDocument();
    act(() => dropListener!({ type: 'drop', position: { x: 100, y: 300 }, paths: ['/home/ada/other.txt'] }));
    act(() => dropListener!({ type: 'enter', position: { x: 600, y: 300 } }));
    act(() => dropListener!(drop));
    await waitFor(() => expect(within(composer).getAllByText('plan.pdf')).toHaveLength(2));
    expect(within(composer).queryByText('other.txt')).toBeNull();
    expect(calls('stat_dropped_files')).toEqual([{ paths: ['/home/ada/plan.pdf'] }, { paths: ['/home/ada/plan.pdf'] }]);
  });
});

describe('search', () => {
  it('types free text word by word beside the chips, and the core gets the whole query', async () => {
    const user = await start();
    await user.keyboard('/');
    const box = await screen.findByRole('textbox', { name: 'Search mail' });
    await user.type(box, 'from:jonas budget approval');
    expect(box).toHaveValue('budget approval');
    expect(document.querySelector('.search-chip')).toHaveTextContent('from:jonas');
    await waitFor(() => expect(calls('search').at(-1)).toEqual({ q: { query: 'from:jonas budget approval', limit: 50 } }));
    await user.clear(box);
    await user.keyboard('{Backspace}');
    expect(document.querySelector('.search-chip')).toBeNull();
    expect(screen.getByText('from: to: in: is:unread is:flagged has:attachment · esc to exit')).toBeInTheDocument();
  });

  it('names under the field the terms searched as plain words, and the operators there are, without changing the query', async () => {
    const user = await start();
    await user.keyboard('/');
    const box = await screen.findByRole('textbox', { name: 'Search mail' });
    await user.type(box, 'budget -invoice OR before:2024 is:read');
    // Typing may pause long enough for a search of a part of it; the note follows the whole.
    await waitFor(() =>
      expect(screen.getByTestId('search-plain-words')).toHaveTextContent(
        'Searched as plain words: -invoice, OR, before:2024, is:read. Operators: from: to: in: is:unread is:flagged has:attachment',
      ),
    );
    await waitFor(() => expect(calls('search').at(-1)).toEqual({ q: { query: 'budget -invoice OR before:2024 is:read', limit: 50 } }));
    expect(calls('search_plain_words').at(-1)).toEqual({ query: 'budget -invoice OR before:2024 is:read' });
    await user.clear(box);
    await user.type(box, 'budget is:unread');
    await waitFor(() => expect(calls('search_plain_words').at(-1)?.query).toMatch(/is:unread/));
    await waitFor(() => expect(screen.queryByTestId('search-plain-words')).toBeNull());
  });

  /** Searches, and puts the cursor on the first result. */
  async function onFirstResultOf(query: string) {
    const user = await start();
    await user.keyboard('/');
    await user.type(await screen.findByRole('textbox', { name: 'Search mail' }), query);
    const results = await screen.findByRole('listbox', { name: 'Search results' });
    await waitFor(() => expect(results.querySelector('[data-thread-id]')).not.toBeNull());
    await user.keyboard('{ArrowDown}');
    const cursor = () => results.querySelector('[data-cursor="true"] [data-thread-id]');
    await waitFor(() => expect(cursor()).not.toBeNull());
    return { user, id: cursor()!.getAttribute('data-thread-id')! };
  }

  it('an action on a result no open list holds still offers Undo, and Undo puts back what the core moved', async () => {
    const { user, id } = await onFirstResultOf('in:newsletters');
    await user.keyboard('#');
    const shown = await toasts().findByText('Deleted');
    // No list of Newsletters is loaded: the delete names no source, and is a move into the Trash all the same.
    expect(calls('delete_threads').map((a) => a.p)).toEqual([{ accountId: PERSONAL, threadIds: [id], fromMailboxId: null }]);
    await user.click(within(shown.closest('[role="status"]') as HTMLElement).getByRole('button', { name: 'Undo' }));
    await waitFor(() => expect(calls('restore_mailboxes')).toHaveLength(1));
    const restored = calls('restore_mailboxes')[0]!.p as { emails: Array<{ mailboxIds: string[] }> };
    expect(restored.emails.length).toBeGreaterThan(0);
    expect(restored.emails.every((e) => e.mailboxIds.join() === 'Ma-news')).toBe(true);
  });

  it('an archive from a result that took nothing takes back its toast and says why, with the core’s reason', async () => {
    const { user } = await onFirstResultOf('in:archive');
    await user.keyboard('e');
    expect(await toasts().findByText('Nothing archived — already in Archive')).toBeInTheDocument();
    await waitFor(() => expect(toasts().queryByText('Archived')).toBeNull());
    expect(calls('move_threads')).toHaveLength(1);
  });
});

describe('sign-in', () => {
  async function signedOut() {
    fresh(false);
    const user = userEvent.setup();
    render(<App client={createQueryClient()} />);
    await screen.findByRole('main', { name: 'Sign in' });
    return user;
  }

  it('falls back to the password form when discovery fails, and sends a password of blanks as typed', async () => {
    const user = await signedOut();
    expect(await screen.findByText('v0.1.0')).toBeInTheDocument();
    await user.type(screen.getByLabelText('Server URL'), 'down.northwind.example');
    await user.click(screen.getByRole('button', { name: 'Continue' }));
    const alert = await screen.findByRole('alert');
    expect(alert).toHaveTextContent(
      /^Couldn't check server capabilities, showing password only: Couldn't reach the server\. Check the address and your connection\./,
    );
    expect(alert).toHaveTextContent(/Details: could not reach https:\/\/down\.northwind\.example: connection refused$/);
    expect(screen.queryByText('or')).toBeNull();
    await user.type(screen.getByLabelText('Email'), '   ');
    await user.type(screen.getByLabelText('Password'), '  ');
    await user.click(screen.getByRole('button', { name: 'Connect' }));
    expect(screen.getByText('Email is required')).toBeInTheDocument();
    expect(calls('login_password')).toEqual([]);
    await user.type(screen.getByLabelText('Email'), 'ada@x.example');
    await user.click(screen.getByRole('button', { name: 'Connect' }));
    await waitFor(() => expect(calls('login_password')).toHaveLength(1));
    expect(calls('login_password')[0]).toEqual({ args: { host: 'down.northwind.example', email: 'ada@x.example', password: '  ' } });
    await user.click(screen.getByRole('button', { name: '‹ Change server' }));
    expect(screen.getByLabelText('Server URL')).toHaveValue('down.northwind.example');
  });

  it('single sign-on shows the wait on its button, then opens the shell', async () => {
    const user = await signedOut();
    await user.type(screen.getByLabelText('Server URL'), 'sso.northwind.example');
    await user.click(screen.getByRole('button', { name: 'Continue' }));
    await user.click(await screen.findByRole('button', { name: 'Continue with GitForge' }));
    expect(await screen.findByRole('button', { name: 'Waiting for browser sign-in…' })).toBeDisabled();
    expect(screen.queryByLabelText('Password')).toBeNull();
    expect(await screen.findByRole('navigation', { name: 'Mailboxes' })).toBeInTheDocument();
    expect(calls('login_oidc')).toEqual([{ args: { host: 'sso.northwind.example', provider: 'gitforge' } }]);
  });
});

describe('settings', () => {
  it('signing out the personal account brings back the onboarding card', async () => {
    const user = await start({ kind: 'settings' });
    const pane = await screen.findByRole('region', { name: 'Ada Lindqvist <ada@lindqvist.example>' });
    expect(
      within(screen.getByRole('region', { name: 'Northwind Support <support@northwind.example>' })).getByText('SHARED'),
    ).toBeInTheDocument();
    // Each card tells the sync state as the core reports it, and follows it.
    await waitFor(() => expect(within(pane).getByTestId('account-sync')).toHaveTextContent(/^synced (just now|\d+[smh] ago)$/));
    act(() => useSyncStatus.getState().setConnection('offline'));
    expect(within(pane).getByTestId('account-sync')).toHaveTextContent(/^offline — changes queued/);
    // Only the message that failed is left to lose; nothing is left to wait for.
    await backend.cancelSend('43');
    await user.click(within(pane).getByRole('button', { name: 'Sign out' }));
    const dialog = await screen.findByRole('dialog', { name: 'Sign out' });
    expect(dialog).toHaveTextContent(
      'Sign out of ada@lindqvist.example? This removes all mail, contacts, and calendar data synced to this device.',
    );
    await within(dialog).findByText('1 message that failed to send will be lost.');
    expect(within(dialog).queryByRole('button', { name: 'Wait for them' })).toBeNull();
    await user.click(within(dialog).getByRole('button', { name: 'Sign out anyway' }));
    expect(await screen.findByRole('main', { name: 'Sign in' })).toBeInTheDocument();
  });

  it('the sign-out dialog says how much would be lost, and waiting for it signs out once it has gone', async () => {
    const user = await start();
    await waitFor(() => expect(cursorRow()).not.toBeNull());
    act(() => fixture().server.setConnection('offline'));
    await user.keyboard('e');
    await toasts().findByText('Archived');
    act(() => useNavigation.getState().navigate({ kind: 'settings' }));
    const pane = await screen.findByRole('region', { name: 'Ada Lindqvist <ada@lindqvist.example>' });
    await user.click(within(pane).getByRole('button', { name: 'Sign out' }));
    const dialog = await screen.findByRole('dialog', { name: 'Sign out' });
    // The fixture's outbox has one message waiting to retry and one that failed.
    await within(dialog).findByText(
      '1 change not yet on the server, 1 message not yet sent and 1 message that failed to send will be lost.',
    );
    expect(within(dialog).getByRole('button', { name: 'Sign out anyway' })).toBeEnabled();
    await user.click(within(dialog).getByRole('button', { name: 'Wait for them' }));
    await within(dialog).findByText(
      "Waiting for 1 change not yet on the server and 1 message not yet sent. You'll be signed out once they've gone; 1 message that failed to send will still be lost.",
    );
    // Back online, the change goes; the message waiting to retry is still there.
    act(() => fixture().server.setConnection('push'));
    await within(dialog).findByText(/^Waiting for 1 message not yet sent\./);
    expect(calls('sign_out')).toEqual([]);
    await backend.cancelSend('43');
    expect(await screen.findByRole('main', { name: 'Sign in' })).toBeInTheDocument();
    expect(calls('sign_out')).toHaveLength(1);
  });

  it('in the Sign out dialog no key behind it acts: "c" neither closes it nor opens a composer', async () => {
    const user = await start({ kind: 'settings' });
    const pane = await screen.findByRole('region', { name: 'Ada Lindqvist <ada@lindqvist.example>' });
    await user.click(within(pane).getByRole('button', { name: 'Sign out' }));
    const dialog = await screen.findByRole('dialog', { name: 'Sign out' });
    await user.keyboard('c');
    await user.keyboard('gi');
    expect(screen.getByRole('dialog', { name: 'Sign out' })).toBe(dialog);
    expect(useNavigation.getState()).toMatchObject({ view: { kind: 'settings' }, composerDraft: null });
    await user.keyboard('{Escape}');
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
  });

  it('Cancel keeps everything, and a count that cannot be read still lets the user sign out', async () => {
    const user = await start({ kind: 'settings' });
    const pane = await screen.findByRole('region', { name: 'Ada Lindqvist <ada@lindqvist.example>' });
    fixture().server.failAlways('get_unsent_work', 'store is closed');
    await user.click(within(pane).getByRole('button', { name: 'Sign out' }));
    const dialog = await screen.findByRole('dialog', { name: 'Sign out' });
    await within(dialog).findByText("Couldn't check for unsent changes: store is closed");
    await user.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(calls('sign_out')).toEqual([]);
    await user.click(within(pane).getByRole('button', { name: 'Sign out' }));
    await user.click(
      await within(await screen.findByRole('dialog', { name: 'Sign out' })).findByRole('button', { name: 'Sign out anyway' }),
    );
    expect(await screen.findByRole('main', { name: 'Sign in' })).toBeInTheDocument();
  });

  it('stores the mark-read choice under vantle-settings, and offers no choice that nothing acts on', async () => {
    const user = await start({ kind: 'settings' });
    await user.click(await screen.findByRole('button', { name: 'Behavior' }));
    await user.click(screen.getByLabelText('After 3 seconds'));
    expect(JSON.parse(localStorage.getItem('vantle-settings')!)).toEqual({
      state: { markRead: 'after-3s', imagePolicy: 'block', undoWindowSec: 10 },
      version: 0,
    });
    expect(screen.queryByRole('combobox', { name: 'Remote images' })).toBeNull();
    expect(screen.queryByRole('radiogroup', { name: 'Undo send window' })).toBeNull();
  });

  it('in a build without an update source the updates pane says so and offers no check', async () => {
    buildHasUpdates = false;
    const user = await start({ kind: 'settings' });
    await user.click(await screen.findByRole('button', { name: 'Updates' }));
    expect(await screen.findByText('This build receives no updates')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Check for updates' })).toBeDisabled();
    expect(screen.queryByText(/Up to date/)).toBeNull();
    expect(screen.queryByText(/checks automatically/)).toBeNull();
  });
});

describe('calendar and contacts', () => {
  it('a day with more events than pills opens in the agenda, with a button that clears the day', async () => {
    const day = new Date();
    day.setHours(9, 0, 0, 0);
    const start0 = Math.floor(day.getTime() / 1000);
    backend.listEvents = async () =>
      Array.from({ length: 5 }, (_, i) => ({
        id: `e${i}`,
        accountId: PERSONAL,
        calendarId: 'c',
        title: `Event ${i}`,
        startUtc: start0 + i * 600,
        endUtc: start0 + i * 600 + 300,
        isAllDay: false,
        location: null,
      }));
    const user = await start({ kind: 'calendar' });
    await screen.findByRole('listbox', { name: 'Agenda' });
    await user.keyboard('m');
    const grid = await screen.findByRole('grid', { name: 'Month' });
    await user.click(within(grid).getByRole('button', { name: '+2 more' }));
    await screen.findByRole('listbox', { name: 'Agenda' });
    const clear = screen.getByRole('button', { name: /^Clear day filter / });
    await user.click(clear);
    expect(screen.queryByRole('button', { name: /^Clear day filter / })).toBeNull();
  });

  it('draws only the visible part of a long address book and agenda', async () => {
    const names = ['Ada', 'Björn', 'Chidi', 'Dana', 'Emil', 'Farah', 'Goran', 'Hana'];
    backend.listContacts = async () =>
      Array.from({ length: 5000 }, (_, i) => ({
        id: `c${i}`,
        accountId: PERSONAL,
        displayName: `${names[i % names.length]} ${String(i).padStart(4, '0')}`,
        emails: [`p${i}@example.org`],
        org: i % 7 === 0 ? 'Harbor & Co' : null,
      }));
    const day = new Date();
    day.setHours(9, 0, 0, 0);
    const first = Math.floor(day.getTime() / 1000);
    backend.listEvents = async () =>
      Array.from({ length: 3000 }, (_, i) => ({
        id: `e${i}`,
        accountId: PERSONAL,
        calendarId: 'c',
        title: `Event ${i}`,
        startUtc: first + i * 1800,
        endUtc: first + i * 1800 + 900,
        isAllDay: false,
        location: null,
      }));
    const user = await start({ kind: 'contacts' });
    const contacts = await screen.findByRole('listbox', { name: 'Contacts' });
    await waitFor(() => expect(within(contacts).getAllByRole('option').length).toBeGreaterThan(10));
    expect(within(contacts).getAllByRole('option').length).toBeLessThan(100);
    expect(screen.getByRole('region', { name: 'Contact list' })).toHaveTextContent('5000');
    await user.type(screen.getByRole('textbox', { name: 'Filter contacts' }), 'p4999@');
    await waitFor(() =>
      expect(
        within(contacts)
          .getAllByRole('option')
          .map((o) => o.textContent),
      ).toEqual([expect.stringMatching(/^Hana 4999/)]),
    );

    act(() => useNavigation.getState().navigate({ kind: 'calendar' }));
    const agenda = await screen.findByRole('listbox', { name: 'Agenda' });
    await waitFor(() => expect(within(agenda).getAllByRole('option').length).toBeGreaterThan(10));
    expect(within(agenda).getAllByRole('option').length).toBeLessThan(100);
  });

  it('lists contacts under letters, filters them, and composes to the chosen one', async () => {
    const user = await start({ kind: 'contacts' });
    const list = await screen.findByRole('listbox', { name: 'Contacts' });
    expect(within(list).getByText('#')).toBeInTheDocument();
    await user.type(screen.getByRole('textbox', { name: 'Filter contacts' }), 'rheinwerk');
    await waitFor(() =>
      expect(
        within(list)
          .getAllByRole('option')
          .map((o) => o.textContent),
      ).toEqual([expect.stringMatching(/^Front desk/), expect.stringMatching(/^Hannah Schmidt/), expect.stringMatching(/^Lena Fischer/)]),
    );
    fireEvent.keyDown(list, { key: 'j' });
    fireEvent.keyDown(list, { key: 'Enter' });
    await user.click(within(await screen.findByRole('region', { name: 'Contact' })).getByRole('button', { name: 'Compose' }));
    expect(useNavigation.getState().composerDraft).toEqual({ to: [{ name: 'Hannah Schmidt', email: 'hannah.schmidt@rheinwerk.example' }] });
  });
});
