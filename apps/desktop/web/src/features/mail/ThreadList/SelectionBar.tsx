// Replaces the pane header while threads are selected: the count, the bulk
// actions with their key hints, and an Esc hint that clears the selection.
import { Archive, FolderInput, MailOpen, ShieldAlert, Trash2 } from 'lucide-react';
import type { ReactElement } from 'react';
import type { Mailbox } from '../../../backend/types';
import { Button } from '../../../components/Button';
import { Kbd } from '../../../components/Kbd';
import { Popover } from '../../../components/Popover';
import { Tooltip } from '../../../components/Tooltip';
import type { BindingId } from '../../../keyboard/registry';
import { NO_PERMISSION_MESSAGE, type MailboxActionPermissions } from '../../../queries/rights';
import { MoveMenu } from './MoveMenu';

function Gate({ allowed, children }: { allowed: boolean; children: ReactElement }) {
  if (allowed) return children;
  // A disabled button gets no pointer events; the wrapper carries the tooltip.
  return (
    <Tooltip content={NO_PERMISSION_MESSAGE}>
      <span className="gate" tabIndex={0}>
        {children}
      </span>
    </Tooltip>
  );
}

export function SelectionBar({
  count,
  onArchive,
  onTrash,
  onToggleRead,
  onSpam,
  spamLabel,
  onClear,
  moveOpen,
  onMoveOpenChange,
  mailboxes,
  currentMailboxId,
  onMoveTo,
  can,
}: {
  count: number;
  onArchive(): void;
  onTrash(): void;
  onToggleRead(): void;
  onSpam(): void;
  spamLabel: string;
  onClear(): void;
  moveOpen: boolean;
  onMoveOpenChange(open: boolean): void;
  mailboxes: readonly Mailbox[];
  currentMailboxId: string | null;
  onMoveTo(mailboxId: string): void;
  can: MailboxActionPermissions;
}) {
  const action = (label: string, hint: BindingId, icon: typeof Archive, allowed: boolean, run: () => void) => (
    <Gate allowed={allowed}>
      <Button size="sm" variant="ghost" icon={icon} disabled={!allowed} onClick={run} title={label}>
        <span className="selection-label">{label}</span> <Kbd binding={hint} />
      </Button>
    </Gate>
  );
  return (
    <header className="pane-header selection-bar" aria-label="Selection">
      <span className="selection-count">{count} selected</span>
      <div className="selection-actions">
        {action('Archive', 'list.archive', Archive, can.archive, onArchive)}
        <Gate allowed={can.move}>
          <Popover
            label="Move to"
            open={moveOpen && can.move}
            onOpenChange={onMoveOpenChange}
            align="start"
            width={240}
            trigger={
              <Button size="sm" variant="ghost" icon={FolderInput} disabled={!can.move} title="Move">
                <span className="selection-label">Move</span> <Kbd binding="list.move" />
              </Button>
            }
          >
            <MoveMenu mailboxes={mailboxes} excludeMailboxId={currentMailboxId} onSelect={onMoveTo} />
          </Popover>
        </Gate>
        {action(spamLabel, 'list.spam', ShieldAlert, can.spam, onSpam)}
        {action('Delete', 'list.trash', Trash2, can.trash, onTrash)}
        {action('Read', 'list.toggleRead', MailOpen, can.markRead, onToggleRead)}
      </div>
      <Button size="sm" variant="ghost" className="selection-clear" onClick={onClear}>
        <kbd className="kbd">esc</kbd> clear
      </Button>
    </header>
  );
}
