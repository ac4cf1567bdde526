import { render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { Folder } from 'lucide-react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { CommandPalette, type PaletteAction } from '../../src/components/CommandPalette';
import { ShortcutOverlay, shortcutGroups } from '../../src/components/ShortcutOverlay';
import { TooltipProvider } from '../../src/components/Tooltip';
import { DEFAULT_MAIL_VIEW, useNavigation } from '../../src/stores/navigation';

const compose = vi.fn();
const search = vi.fn();
const openInbox = vi.fn();

function setup() {
  const actions: PaletteAction[] = [
    { id: 'compose', label: 'Compose', icon: Folder, keys: 'c', run: compose },
    { id: 'theme', label: 'Toggle dark/light theme', icon: Folder, run: vi.fn() },
  ];
  const mailboxes = [
    { label: 'Inbox', accountName: 'Ada <ada@example.com>', run: openInbox },
    { label: 'Inbox', accountName: 'Support <support@example.com>', run: vi.fn() },
    { label: 'Receipts', accountName: 'Ada <ada@example.com>', run: vi.fn() },
  ];
  render(
    <TooltipProvider>
      <CommandPalette actions={actions} mailboxes={mailboxes} onSearch={search} />
      <ShortcutOverlay />
    </TooltipProvider>,
  );
  return userEvent.setup();
}

const palette = () => screen.queryByRole('dialog', { name: 'Command palette' });
const highlighted = () => palette()!.querySelector('[cmdk-item][data-selected="true"]')?.textContent;
const groups = () => [...palette()!.querySelectorAll('[cmdk-group-heading]')].map((h) => h.textContent);

beforeEach(() => {
  vi.clearAllMocks();
  useNavigation.setState({ view: DEFAULT_MAIL_VIEW });
});

describe('the command palette', () => {
  it('opens on mod+K and lists actions, mailboxes and the fixed destinations', async () => {
    const user = setup();
    await user.keyboard('{Control>}k{/Control}');
    expect(palette()).not.toBeNull();
    expect(screen.getByPlaceholderText('Type a command or search…')).toHaveFocus();
    expect(groups()).toEqual(['Actions', 'Go to']);
    const rows = [...palette()!.querySelectorAll('[cmdk-item]')].map((r) => r.textContent);
    expect(rows).toEqual([
      'ComposeC',
      'Toggle dark/light theme',
      'InboxAda <ada@example.com>',
      'InboxSupport <support@example.com>',
      'ReceiptsAda <ada@example.com>',
      'CalendarG C',
      'ContactsG P',
      'SettingsG ,',
      'OutboxG O',
    ]);
    expect(screen.getByText('↑↓ navigate · ↵ select · esc close')).toBeInTheDocument();
  });

  it('moves the highlight with the arrow keys only', async () => {
    const user = setup();
    await user.keyboard('{Control>}k{/Control}');
    await user.keyboard('{ArrowDown}');
    expect(highlighted()).toBe('Toggle dark/light theme');
    for (const key of ['j', 'n', 'p']) {
      await user.keyboard(`{Control>}${key}{/Control}`);
      expect(highlighted(), `Ctrl+${key}`).toBe('Toggle dark/light theme');
    }
    await user.keyboard('{ArrowDown}{ArrowUp}{ArrowUp}');
    expect(highlighted()).toBe('ComposeC');
    // Ctrl+K is the palette's own toggle: it closes instead of moving.
    await user.keyboard('{Control>}k{/Control}');
    await waitFor(() => expect(palette()).toBeNull());
  });

  it('filters by a fuzzy match and keeps the search row last, even when nothing else matches', async () => {
    const user = setup();
    await user.keyboard('{Control>}k{/Control}');
    await user.keyboard('rcpt');
    expect(groups()).toEqual(['Go to', 'Search']);
    expect(within(palette()!).getByText('Receipts')).toBeInTheDocument();
    const rows = [...palette()!.querySelectorAll('[cmdk-item]')];
    expect(rows.at(-1)!.textContent).toBe('Search mail for “rcpt”');
    await user.clear(screen.getByPlaceholderText('Type a command or search…'));
    await user.keyboard('zzzqqq');
    expect(groups()).toEqual(['Search']);
  });

  it('choosing a row closes the palette, clears the text and runs the row', async () => {
    const user = setup();
    await user.keyboard('{Control>}k{/Control}');
    await user.keyboard('inbox ada{Enter}');
    expect(openInbox).toHaveBeenCalledTimes(1);
    await waitFor(() => expect(palette()).toBeNull());
    await user.keyboard('{Control>}k{/Control}');
    expect(screen.getByPlaceholderText('Type a command or search…')).toHaveValue('');
  });

  it('the search row searches for the trimmed text', async () => {
    const user = setup();
    await user.keyboard('{Control>}k{/Control}');
    await user.keyboard('  weekly report  ');
    await user.click(within(palette()!).getByText('Search mail for “weekly report”'));
    expect(search).toHaveBeenCalledWith('weekly report');
  });

  it('the fixed rows navigate', async () => {
    const user = setup();
    await user.keyboard('{Control>}k{/Control}');
    await user.click(within(palette()!).getByText('Outbox'));
    expect(useNavigation.getState().view).toEqual({ kind: 'outbox' });
  });

  it('closing by Esc clears the text', async () => {
    const user = setup();
    await user.keyboard('{Control>}k{/Control}');
    await user.keyboard('abc{Escape}');
    await waitFor(() => expect(palette()).toBeNull());
    await user.keyboard('{Control>}k{/Control}');
    expect(screen.getByPlaceholderText('Type a command or search…')).toHaveValue('');
  });
});

describe('the shortcut overlay', () => {
  const overlay = () => screen.queryByRole('dialog', { name: 'Keyboard shortcuts' });

  it('"?" opens it with every context group that has bindings', async () => {
    const user = setup();
    await user.keyboard('?');
    expect(overlay()).not.toBeNull();
    const labels = [...overlay()!.querySelectorAll('section')].map((s) => s.getAttribute('aria-label'));
    expect(labels).toEqual(['Global', 'Thread list', 'Reading', 'Composer', 'Calendar']);
  });

  it('lists Reply, Reply all and Forward where they act: with the reading pane, not the thread list', () => {
    const groups = Object.fromEntries(shortcutGroups('').map((g) => [g.label, g.bindings.map((b) => b.description)]));
    expect(groups['Reading']).toEqual(expect.arrayContaining(['Reply', 'Reply all', 'Forward']));
    expect(groups['Thread list']).not.toContain('Reply');
    expect(groups['Thread list']).not.toContain('Reply all');
    expect(groups['Thread list']).not.toContain('Forward');
  });

  it.each([
    ['a description', 'inbox', ['Go to Inbox']],
    ['key text', 'mod+shift', ['Cycle layout', 'Attach files']],
    ['formatted keys', 'ctrl+k', ['Command palette']],
    ['nothing', 'no such thing', []],
  ])('filters by %s', (_name, filter, expected) => {
    const found = shortcutGroups(filter).flatMap((g) => g.bindings.map((b) => b.description));
    expect(found).toEqual(expected);
  });

  it('says so when nothing matches, and clears the filter on closing', async () => {
    const user = setup();
    await user.keyboard('?');
    await user.type(screen.getByRole('textbox', { name: 'Filter shortcuts' }), 'xyzzy');
    expect(screen.getByText('No matching shortcuts')).toBeInTheDocument();
    await user.keyboard('{Escape}');
    await waitFor(() => expect(overlay()).toBeNull());
    await user.keyboard('?');
    expect(screen.getByRole('textbox', { name: 'Filter shortcuts' })).toHaveValue('');
  });

  it('with the palette open over it, Esc closes the palette only, then the overlay', async () => {
    const user = setup();
    await user.keyboard('?');
    await user.keyboard('{Control>}k{/Control}');
    expect(palette()).not.toBeNull();
    await user.keyboard('{Escape}');
    await waitFor(() => expect(palette()).toBeNull());
    expect(overlay()).not.toBeNull();
    await user.keyboard('{Escape}');
    await waitFor(() => expect(overlay()).toBeNull());
  });
});
