// The command palette (mod+K): the shell's actions, every mailbox of every
// account, the fixed destinations, and a search row that is always last.
import * as RadixDialog from '@radix-ui/react-dialog';
import { Command, defaultFilter } from 'cmdk';
import type { LucideIcon } from 'lucide-react';
import { CalendarDays, Folder, Search, Send, Settings, Users } from 'lucide-react';
import { useState } from 'react';
import { useFocusReturn } from '../lib/focus';
import { KeysCover, useEscape, useKeys } from '../keyboard/useKeys';
import type { BindingId } from '../keyboard/registry';
import { useNavigation } from '../stores/navigation';
import { Icon } from './Icon';
import { Kbd } from './Kbd';

export interface PaletteAction {
  id: string;
  label: string;
  icon: LucideIcon;
  /** The key that does the same outside the palette; its hint is the registry's. */
  binding?: BindingId;
  run(): void;
}

export interface PaletteMailbox {
  label: string;
  accountName: string;
  run(): void;
}

export const PALETTE_DEPTH = 100;

interface Row {
  id: string;
  /** The text the typed filter is matched against. */
  match: string;
  icon: LucideIcon;
  label: string;
  aside?: string;
  binding?: BindingId;
  run(): void;
}

function filtered(rows: Row[], text: string): Row[] {
  if (!text) return rows;
  return rows
    .map((row, i) => ({ row, i, score: defaultFilter(row.match, text) }))
    .filter((r) => r.score > 0)
    .sort((a, b) => b.score - a.score || a.i - b.i)
    .map((r) => r.row);
}

export function CommandPalette({
  actions,
  mailboxes,
  onSearch,
}: {
  actions: PaletteAction[];
  mailboxes: PaletteMailbox[];
  onSearch(text: string): void;
}) {
  const [open, setOpen] = useState(false);
  const [text, setText] = useState('');
  const focus = useFocusReturn(open);
  const navigate = useNavigation((s) => s.navigate);
  const close = () => {
    setOpen(false);
    setText('');
  };
  useKeys({ 'palette.open': () => (open ? close() : setOpen(true)) });
  useEscape(close, PALETTE_DEPTH, open);

  const trimmed = text.trim();
  const actionRows: Row[] = actions.map((a) => ({
    id: `action:${a.id}`,
    match: a.label,
    icon: a.icon,
    label: a.label,
    binding: a.binding,
    run: a.run,
  }));
  const fixed: Array<[string, LucideIcon, BindingId, () => void]> = [
    ['Calendar', CalendarDays, 'goto.calendar', () => navigate({ kind: 'calendar' })],
    ['Contacts', Users, 'goto.contacts', () => navigate({ kind: 'contacts' })],
    ['Settings', Settings, 'goto.settings', () => navigate({ kind: 'settings' })],
    ['Outbox', Send, 'goto.outbox', () => navigate({ kind: 'outbox' })],
  ];
  const gotoRows: Row[] = [
    ...mailboxes.map((m, i) => ({
      id: `mailbox:${i}`,
      match: `${m.label} ${m.accountName}`,
      icon: Folder,
      label: m.label,
      aside: m.accountName,
      run: m.run,
    })),
    ...fixed.map(([label, icon, id, run]) => ({ id: `goto:${label}`, match: label, icon, label, binding: id, run })),
  ];
  // Closed, the palette draws nothing: its rows are filtered and built only while it is open.
  const shownActions = open ? filtered(actionRows, trimmed) : [];
  const shownGoto = open ? filtered(gotoRows, trimmed) : [];

  const choose = (run: () => void) => {
    close();
    run();
  };
  const item = (row: Row) => (
    <Command.Item key={row.id} value={row.id} className="palette-item" onSelect={() => choose(row.run)}>
      <Icon icon={row.icon} />
      <span className="palette-label">{row.label}</span>
      {row.aside ? <span className="palette-aside">{row.aside}</span> : null}
      {row.binding ? <Kbd binding={row.binding} /> : null}
    </Command.Item>
  );

  return (
    <RadixDialog.Root open={open} onOpenChange={(next) => (next ? setOpen(true) : close())}>
      {open ? (
        <RadixDialog.Portal>
          <RadixDialog.Overlay className="dialog-overlay" />
          <RadixDialog.Content
            className="palette"
            aria-describedby={undefined}
            onOpenAutoFocus={focus.onOpenAutoFocus}
            onCloseAutoFocus={focus.onCloseAutoFocus}
          >
            <KeysCover />
            <RadixDialog.Title className="visually-hidden">Command palette</RadixDialog.Title>
            {/* Only the arrow keys move the highlight: Ctrl+J/K/N/P stay free. */}
            <Command label="Command palette" shouldFilter={false} vimBindings={false} loop>
              <Command.Input className="palette-input" value={text} onValueChange={setText} placeholder="Type a command or search…" />
              <Command.List className="palette-list">
                {shownActions.length ? (
                  <Command.Group heading="Actions" className="palette-group">
                    {shownActions.map(item)}
                  </Command.Group>
                ) : null}
                {shownGoto.length ? (
                  <Command.Group heading="Go to" className="palette-group">
                    {shownGoto.map(item)}
                  </Command.Group>
                ) : null}
                {trimmed ? (
                  <Command.Group heading="Search" className="palette-group">
                    {item({
                      id: 'search',
                      match: trimmed,
                      icon: Search,
                      label: `Search mail for “${trimmed}”`,
                      run: () => onSearch(trimmed),
                    })}
                  </Command.Group>
                ) : null}
              </Command.List>
              <footer className="palette-footer">↑↓ navigate · ↵ select · esc close</footer>
            </Command>
          </RadixDialog.Content>
        </RadixDialog.Portal>
      ) : null}
    </RadixDialog.Root>
  );
}
