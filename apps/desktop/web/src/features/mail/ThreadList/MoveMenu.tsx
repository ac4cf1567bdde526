// The move picker: every mailbox of the account except the current one and
// the drafts and sent mailboxes.
import type { LucideIcon } from 'lucide-react';
import { Folder } from 'lucide-react';
import { useEffect, useRef, type KeyboardEvent } from 'react';
import type { Mailbox, MailboxRole } from '../../../backend/types';
import { roleIcon } from '../../../app/shell/rules';
import { Icon } from '../../../components/Icon';

export function filterMoveTargets(mailboxes: readonly Mailbox[], excludeMailboxId: string | null): Mailbox[] {
  return mailboxes.filter((m) => m.id !== excludeMailboxId && m.role !== 'drafts' && m.role !== 'sent');
}

/** The role's own icon for inbox, archive, trash, junk and sent; the folder for every other mailbox. */
export function mailboxIcon(role: MailboxRole | null): LucideIcon {
  return role === 'drafts' ? Folder : roleIcon(role);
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
  const list = useRef<HTMLDivElement>(null);
  useEffect(() => {
    list.current?.querySelector<HTMLButtonElement>('button')?.focus();
  }, []);
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp' && e.key !== 'j' && e.key !== 'k') return;
    e.preventDefault();
    e.stopPropagation();
    const buttons = [...(list.current?.querySelectorAll<HTMLButtonElement>('button') ?? [])];
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    const step = e.key === 'ArrowDown' || e.key === 'j' ? 1 : -1;
    buttons[Math.min(buttons.length - 1, Math.max(0, at + step))]?.focus();
  };
  return (
    <div ref={list} className="move-menu" role="menu" aria-label="Move to" onKeyDown={onKeyDown}>
      {targets.length === 0 ? <p className="move-empty">No other mailbox</p> : null}
      {targets.map((m) => (
        <button key={m.id} type="button" role="menuitem" className="move-item" onClick={() => onSelect(m.id)}>
          <Icon icon={mailboxIcon(m.role)} size={14} />
          <span>{m.name}</span>
        </button>
      ))}
    </div>
  );
}
