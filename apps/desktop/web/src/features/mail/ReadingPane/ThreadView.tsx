// The reading pane: one thread as a column of message cards, the thread's
// actions in the header, n/p through the messages, and the inline reply.
import { useQueryClient } from '@tanstack/react-query';
import {
  Archive,
  ArrowLeft,
  Flag,
  FolderInput,
  Forward,
  MoreHorizontal,
  Reply,
  ReplyAll,
  ShieldAlert,
  Trash2,
  MailOpen,
} from 'lucide-react';
import { useEffect, useMemo, useRef, useState } from 'react';
import type { MessageBody, ThreadDetail } from '../../../backend/types';
import { IconButton } from '../../../components/Button';
import { DropdownMenu } from '../../../components/Menu';
import { Pane, PaneHeader } from '../../../components/Pane';
import { Popover } from '../../../components/Popover';
import { ErrorState, SkeletonRows } from '../../../components/small';
import { Tooltip } from '../../../components/Tooltip';
import type { BindingId } from '../../../keyboard/registry';
import { useKeys } from '../../../keyboard/useKeys';
import { findThreadMailboxId } from '../../../queries/cache';
import { useAccounts, useMailboxes, useThread } from '../../../queries/hooks';
import { keys } from '../../../queries/keys';
import { useMarkRead } from '../../../queries/mutations';
import { actionPermissions, mailboxRights, NO_PERMISSION_MESSAGE } from '../../../queries/rights';
import type { DraftPrefill } from '../../../stores/navigation';
import { FOCUS_HOME, focusIsLost, recoverFocusSoon } from '../../../lib/focus';
import type { KeyHandlers } from '../../../keyboard/dispatcher';
import { useStableCallback } from '../../../lib/useStable';
import { useSettings, type MarkReadTiming } from '../../settings/settingsStore';
import { useMailActions, type ActionTarget } from '../actions';
import { MoveMenu } from '../ThreadList/MoveMenu';
import { InlineReply } from './InlineReply';
import { MessageCard } from './MessageCard';
import { forwardDraft, replyAllDraft } from './replies';

/** Every unseen message and the latest one. */
export function initialExpanded(thread: ThreadDetail): Set<string> {
  const ids = new Set(thread.messages.filter((m) => !m.isSeen).map((m) => m.id));
  const last = thread.messages[thread.messages.length - 1];
  if (last) ids.add(last.id);
  return ids;
}

export const MARK_READ_DELAY_MS: Record<MarkReadTiming, number | null> = {
  immediate: 0,
  'after-1s': 1000,
  'after-3s': 3000,
  manual: null,
};

/**
 * Marks the shown thread read as the "Mark as read" preference says: when its
 * detail first arrives with unseen mail, at once or after the delay while the
 * thread stays shown, or never. Decided once per opening, so a thread the user
 * marks unread stays unread; returns the cancel of a pending mark.
 */
function useMarkReadWhenShown(accountId: string, threadId: string, thread: ThreadDetail | undefined, allowed: boolean): () => void {
  const timing = useSettings((s) => s.markRead);
  const markRead = useMarkRead();
  const decided = useRef(false);
  const pending = useRef<ReturnType<typeof setTimeout> | null>(null);
  const cancel = useStableCallback(() => {
    if (pending.current !== null) clearTimeout(pending.current);
    pending.current = null;
  });
  useEffect(() => {
    if (decided.current || !thread) return;
    decided.current = true;
    const delay = MARK_READ_DELAY_MS[timing];
    if (delay === null || !allowed || thread.messages.every((m) => m.isSeen)) return;
    const mark = () => {
      pending.current = null;
      markRead.mutate({ accountId, threadIds: [threadId], read: true });
    };
    if (delay === 0) mark();
    else pending.current = setTimeout(mark, delay);
  }, [thread, timing, allowed, markRead, accountId, threadId]);
  useEffect(() => cancel, [cancel]);
  return cancel;
}

interface ThreadViewProps {
  accountId: string;
  threadId: string;
  onPopOut(draft: DraftPrefill): void;
  /**
   * The pane stands alone in the list's place (two panes): a back button
   * returns to the list, and the list's action keys act on this thread.
   */
  onBack?: () => void;
}

export function ThreadView(props: ThreadViewProps) {
  // The pane's state belongs to one thread: a new id starts afresh.
  return <ThreadPane key={`${props.accountId}/${props.threadId}`} {...props} />;
}

function ThreadPane({ accountId, threadId, onPopOut, onBack }: ThreadViewProps) {
  const client = useQueryClient();
  const query = useThread(accountId, threadId);
  const accounts = useAccounts().data;
  const account = accounts?.find((a) => a.id === accountId);
  const mailboxes = useMailboxes(accountId).data;
  const actions = useMailActions();
  const [expanded, setExpanded] = useState<Set<string> | null>(null);
  const [replyOpen, setReplyOpen] = useState(false);
  const [moveOpen, setMoveOpen] = useState(false);
  const [activeIdx, setActiveIdx] = useState<number | null>(null);
  const cards = useRef(new Map<string, HTMLElement>());
  const thread = query.data;
  // A closed pane (or one that moved on) gives a focus it held back to the list.
  useEffect(() => () => recoverFocusSoon(), []);

  // Fixed once, when the detail first arrives; later re-reads change nothing.
  useEffect(() => {
    if (thread && expanded === null) setExpanded(initialExpanded(thread));
  }, [thread, expanded]);

  const sourceMailboxId = findThreadMailboxId(client, accountId, threadId);
  const source = mailboxes?.find((m) => m.id === sourceMailboxId);
  const can = useMemo(() => actionPermissions(mailboxRights(mailboxes, sourceMailboxId)), [mailboxes, sourceMailboxId]);
  const cancelAutoRead = useMarkReadWhenShown(accountId, threadId, thread, can.markRead);

  const step = (delta: number) => {
    if (!thread?.messages.length) return;
    const count = thread.messages.length;
    const next = Math.min(count - 1, Math.max(0, (activeIdx ?? count - 1) + delta));
    const message = thread.messages[next]!;
    setActiveIdx(next);
    setExpanded((s) => new Set([...(s ?? []), message.id]));
    requestAnimationFrame(() => cards.current.get(message.id)?.scrollIntoView({ block: 'nearest' }));
  };
  const replyAll = () => thread && onPopOut(replyAllDraft(thread, accounts));
  const forward = () => {
    if (!thread) return;
    const last = thread.messages[thread.messages.length - 1];
    const body = last ? client.getQueryData<MessageBody>(keys.body(accountId, last.id)) : undefined;
    onPopOut(forwardDraft(thread, body));
  };

  const target = (): ActionTarget => ({
    accountId,
    threadIds: [threadId],
    sourceMailboxId: findThreadMailboxId(client, accountId, threadId),
    mailboxes,
    can,
  });
  const anyFlagged = thread?.messages.some((m) => m.isFlagged) ?? false;
  const anyUnseen = thread?.messages.some((m) => !m.isSeen) ?? false;
  const toggleRead = () => {
    cancelAutoRead();
    actions.markRead(target(), anyUnseen);
  };
  const openMove = () => (can.move ? setMoveOpen(true) : actions.move(target(), ''));

  useKeys(
    {
      'reading.nextMessage': () => step(1),
      'reading.prevMessage': () => step(-1),
      'reading.reply': () => setReplyOpen(true),
      'reading.replyAll': replyAll,
      'reading.forward': forward,
    },
    'reading',
  );
  // Alone in the list's place, the pane's thread is the one the list keys mean.
  const standaloneKeys: KeyHandlers = {
    'list.archive': () => actions.archive(target()),
    'list.trash': () => actions.trash(target()),
    'list.spam': () => actions.spam(target()),
    'list.flag': () => actions.flag(target(), !anyFlagged),
    'list.toggleRead': toggleRead,
    'list.move': openMove,
  };
  useKeys(onBack && thread ? standaloneKeys : {}, 'list');
  const body = useRef<HTMLDivElement>(null);
  // Alone, the pane is where the keyboard is: arrow keys and Page Down scroll the thread.
  useEffect(() => {
    if (onBack && thread && focusIsLost()) body.current?.focus({ preventScroll: true });
  }, [onBack, thread]);
  const back = onBack ? <IconButton icon={ArrowLeft} aria-label="Back to list" tooltip="Back to list · esc" onClick={onBack} /> : null;

  if (!thread && query.isError) {
    return (
      <Pane label="Reading pane" slot="reading-pane" header={back ? <PaneHeader title={back} /> : undefined}>
        <ErrorState title="Thread unavailable" error={query.error} onRetry={() => void query.refetch()} hint="esc to go back" />
      </Pane>
    );
  }
  if (!thread) {
    return (
      <Pane label="Reading pane" slot="reading-pane">
        <div className="thread-view">
          <SkeletonRows count={3} height={44} lines={1} label="Loading the thread" />
        </div>
      </Pane>
    );
  }

  const inJunk = source?.role === 'junk';

  const gated = (allowed: boolean, label: string, hint: BindingId, icon: typeof Archive, run: () => void) =>
    allowed ? (
      <IconButton icon={icon} aria-label={label} tooltip={label} binding={hint} onClick={run} />
    ) : (
      <Tooltip content={NO_PERMISSION_MESSAGE}>
        <span className="gate" tabIndex={0}>
          <IconButton icon={icon} aria-label={label} disabled />
        </span>
      </Tooltip>
    );

  const header = (
    <PaneHeader
      lead={back}
      wrapTitle
      title={thread.subject ? <bdi>{thread.subject}</bdi> : '(no subject)'}
      actions={
        <>
          <IconButton icon={Reply} aria-label="Reply" tooltip="Reply" binding="reading.reply" onClick={() => setReplyOpen(true)} />
          <IconButton icon={ReplyAll} aria-label="Reply all" tooltip="Reply all" binding="reading.replyAll" onClick={replyAll} />
          <IconButton icon={Forward} aria-label="Forward" tooltip="Forward" binding="reading.forward" onClick={forward} />
          {gated(can.archive, 'Archive', 'list.archive', Archive, () => actions.archive(target()))}
          {gated(can.trash, 'Delete', 'list.trash', Trash2, () => actions.trash(target()))}
          {gated(can.spam, inJunk ? 'Not spam' : 'Mark as spam', 'list.spam', ShieldAlert, () => actions.spam(target()))}
          {gated(can.flag, anyFlagged ? 'Unflag' : 'Flag', 'list.flag', Flag, () => actions.flag(target(), !anyFlagged))}
          {can.move ? (
            <Popover
              label="Move to"
              open={moveOpen}
              onOpenChange={setMoveOpen}
              align="end"
              width={240}
              trigger={<IconButton icon={FolderInput} aria-label="Move to…" tooltip="Move to…" binding="list.move" />}
            >
              <MoveMenu
                mailboxes={mailboxes ?? []}
                excludeMailboxId={sourceMailboxId}
                onSelect={(id) => {
                  setMoveOpen(false);
                  actions.move(target(), id);
                }}
              />
            </Popover>
          ) : (
            gated(false, 'Move to…', 'list.move', FolderInput, () => {})
          )}
          <DropdownMenu
            align="end"
            trigger={<IconButton icon={MoreHorizontal} aria-label="More actions" />}
            items={[
              {
                label: anyUnseen ? 'Mark read' : 'Mark unread',
                binding: 'list.toggleRead',
                icon: MailOpen,
                disabled: !can.markRead,
                onSelect: toggleRead,
              },
            ]}
          />
        </>
      }
    />
  );

  const shown = expanded ?? new Set<string>();
  return (
    <Pane label="Reading pane" header={header} slot="reading-pane">
      <div className="thread-view" ref={body} tabIndex={onBack ? -1 : undefined} {...(onBack ? { [FOCUS_HOME]: '' } : {})}>
        {thread.messages.map((m) => (
          <MessageCard
            key={m.id}
            accountId={accountId}
            message={m}
            expanded={shown.has(m.id)}
            cardRef={(el) => {
              if (el) cards.current.set(m.id, el);
              else cards.current.delete(m.id);
            }}
            onToggle={() =>
              setExpanded((s) => {
                const next = new Set(s ?? []);
                if (next.has(m.id)) next.delete(m.id);
                else next.add(m.id);
                return next;
              })
            }
          />
        ))}
        <InlineReply
          accountId={accountId}
          account={account}
          thread={thread}
          open={replyOpen}
          onOpenChange={setReplyOpen}
          onPopOut={onPopOut}
        />
      </div>
    </Pane>
  );
}
