// The move picker: every mailbox of the account except the current one and
// the drafts and sent mailboxes. It owns the keyboard while open: what is
// typed filters the mailboxes (and never reaches the list underneath), the
// arrow keys move the highlight, Enter moves there, Esc closes.
import type { LucideIcon } from 'lucide-react';
import { Folder } from 'lucide-react';
import { useEffect, useId, useRef, useState, type KeyboardEvent } from 'react';
import type { Mailbox, MailboxRole } from '../../../backend/types';
import { roleIcon } from '../../../app/shell/rules';
import { Icon } from '../../../components/Icon';

export function filterMoveTargets(mailboxes: readonly Mailbox[], excludeMailboxId: string | null): Mailbox[] {
  return mailboxes.filter((m) => m.id !== excludeMailboxId && m.role !== 'drafts' && m.role !== 'sent');
}

/** The targets whose name holds the typed text, case and accents aside; names that start with it first. */
export function matchMoveTargets(targets: readonly Mailbox[], typed: string): Mailbox[] {
  const fold = (text: string) => text.normalize('NFD').replace(/\p{M}/gu, '').toLocaleLowerCase();
  const wanted = fold(typed.trim());
  if (!wanted) return [...targets];
  const starts: Mailbox[] = [];
  const inside: Mailbox[] = [];
  for (const m of targets) {
    const at = fold(m.name).indexOf(wanted);
    if (at === 0) starts.push(m);
    else if (at > 0) inside.push(m);
  }
  return [...starts, ...inside];
}

/** The role's own icon for inbox, archive, trash, junk and sent; the folder for every other mailbox. */
export function mailboxIcon(role: MailboxRole | null): LucideIcon {
  return role === 'drafts' ? Folder : roleIcon(role);
}

/** Gives the open picker's field the focus; false when no picker is open. */
export function focusMoveFilter(): boolean {
  const field = document.querySelector<HTMLInputElement>('input.move-filter');
  if (!field) return false;
  field.focus({ preventScroll: true });
  return true;
}

export function MoveMenu({
  mailboxes,
  excludeMailboxId,
  onSelect,
}: {
  mailboxes: readonly Mailbox[];
  excludeMailboxId: string | null;
  onSelect(mailboxId: string): void;
}) {
  const targets = filterMoveTargets(mailboxes, excludeMailboxId);
  const [typed, setTyped] = useState('');
  const [highlight, setHighlight] = useState(0);
  const shown = matchMoveTargets(targets, typed);
  const at = Math.min(highlight, Math.max(0, shown.length - 1));
  const field = useRef<HTMLInputElement>(null);
  const listId = useId();
  const optionId = (index: number) => `${listId}-${index}`;
  useEffect(() => {
    field.current?.focus();
  }, []);
  useEffect(() => {
    document.getElementById(optionId(at))?.scrollIntoView({ block: 'nearest' });
  });

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    const step = e.key === 'ArrowDown' ? 1 : e.key === 'ArrowUp' ? -1 : 0;
    if (step !== 0) {
      setHighlight(Math.min(shown.length - 1, Math.max(0, at + step)));
    } else if (e.key === 'Home' || e.key === 'End') {
      setHighlight(e.key === 'Home' ? 0 : shown.length - 1);
    } else if (e.key === 'Enter') {
      const chosen = shown[at];
      if (chosen) onSelect(chosen.id);
    } else {
      return;
    }
    e.preventDefault();
    e.stopPropagation();
  };

  return (
    <div className="move-menu">
      <input
        ref={field}
        className="input move-filter"
        role="combobox"
        aria-label="Filter mailboxes"
        aria-expanded="true"
        aria-controls={listId}
        aria-autocomplete="list"
        aria-activedescendant={shown.length ? optionId(at) : undefined}
        placeholder="Move to…"
        value={typed}
        onChange={(e) => {
          setTyped(e.target.value);
          setHighlight(0);
        }}
        onKeyDown={onKeyDown}
      />
      <div className="move-list" id={listId} role="listbox" aria-label="Move to">
        {targets.length === 0 ? (
          <p className="move-empty">No other mailbox</p>
        ) : shown.length === 0 ? (
          <p className="move-empty">No matching mailbox</p>
        ) : null}
        {shown.map((m, i) => (
          <div
            key={m.id}
            id={optionId(i)}
            role="option"
            aria-selected={i === at}
            className="move-item"
            data-highlighted={i === at}
            onMouseEnter={() => setHighlight(i)}
            // The filter keeps the focus.
            onMouseDown={(e) => e.preventDefault()}
            onClick={() => onSelect(m.id)}
          >
            <Icon icon={mailboxIcon(m.role)} size={14} />
            <span>{m.name}</span>
          </div>
        ))}
      </div>
    </div>
  );
}
