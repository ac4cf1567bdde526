// One thread-list row: the gutter (checkbox while selecting, else the unread
// dot), sender label, count, attachment and flag marks, an optional trailing
// slot, the time, then subject and preview. Memoised: a cursor move redraws
// only the two rows whose cursor flag changed.
import { Flag, Paperclip } from 'lucide-react';
import { memo, type MouseEvent, type ReactNode } from 'react';
import type { ThreadSummary } from '../../../backend/types';
import { Icon } from '../../../components/Icon';
import { ListRow } from '../../../components/ListRow';
import { formatRowTime } from '../../../lib/dates';
import { ParticipantNames } from '../lib/Names';
import { ROW_HEIGHT_COMPACT } from './rows';

export interface ThreadRowProps {
  /** The option's id, which the list names as its active option while the cursor is here. */
  id?: string;
  thread: ThreadSummary;
  height: number;
  cursor: boolean;
  selected: boolean;
  /** The reading pane shows this thread. */
  open?: boolean;
  selectionMode: boolean;
  onOpen(thread: ThreadSummary): void;
  onToggleSelect?(thread: ThreadSummary): void;
  trailing?: ReactNode;
  onContextMenu?: (e: MouseEvent<HTMLDivElement>) => void;
}

export const ThreadRow = memo(function ThreadRow({
  id,
  thread,
  height,
  cursor,
  selected,
  open = false,
  selectionMode,
  onOpen,
  onToggleSelect,
  trailing,
  onContextMenu,
}: ThreadRowProps) {
  const unread = thread.unreadCount > 0;
  const oneLine = height <= ROW_HEIGHT_COMPACT;
  const onClick = () => (selectionMode && onToggleSelect ? onToggleSelect(thread) : onOpen(thread));
  // The row is the option, named by what it shows (and whether it is unread);
  // it says itself whether it is selected, so the box is only drawn.
  const gutter = selectionMode ? (
    <span className="checkbox-mark" data-checked={selected} aria-hidden="true" />
  ) : unread ? (
    <span className="unread-dot" aria-hidden="true" />
  ) : null;
  const meta = (
    <>
      <span className="thread-sender" data-unread={unread}>
        <ParticipantNames participants={thread.participants} />
      </span>
      {thread.emailCount > 1 ? <span className="thread-count">({thread.emailCount})</span> : null}
      {thread.hasAttachment ? <Icon icon={Paperclip} size={12} label="Has attachment" /> : null}
      {thread.isFlagged ? <Icon icon={Flag} size={12} label="Flagged" /> : null}
      <span className="thread-spacer" />
      {trailing}
      <time className="thread-time">{formatRowTime(thread.newestAt)}</time>
    </>
  );
  const subject = (
    <span className="thread-subject-line">
      <span className="thread-subject" data-unread={unread}>
        {thread.subject ? <bdi>{thread.subject}</bdi> : '(no subject)'}
      </span>
      {thread.preview ? (
        <span className="thread-preview">
          {' — '}
          <bdi>{thread.preview}</bdi>
        </span>
      ) : null}
    </span>
  );
  return (
    <ListRow id={id} cursor={cursor} selected={selected} open={open} onClick={onClick} onContextMenu={onContextMenu} height={height}>
      <div className="thread-row" data-thread-id={thread.threadId} data-one-line={oneLine}>
        <span className="thread-gutter">{gutter}</span>
        {unread ? <span className="visually-hidden">Unread, </span> : null}
        {oneLine ? (
          <div className="thread-line">{meta}</div>
        ) : (
          <div className="thread-lines">
            <div className="thread-line">{meta}</div>
            <div className="thread-line">{subject}</div>
          </div>
        )}
        {oneLine ? <div className="thread-one-subject">{subject}</div> : null}
      </div>
    </ListRow>
  );
});
