// The reply at the bottom of an open thread: to the latest message's
// senders (its recipients when the user sent it), as the replies module
// works them out; it saves and sends by itself, or pops out into the composer.
import { Reply } from 'lucide-react';
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import type { Account, DraftPayload, ThreadDetail } from '../../../backend/types';
import { Button } from '../../../components/Button';
import { Kbd } from '../../../components/Kbd';
import { Icon } from '../../../components/Icon';
import { Textarea } from '../../../components/controls';
import { Tooltip } from '../../../components/Tooltip';
import { useToast } from '../../../components/Toast';
import { isCmd } from '../../../keyboard/utils';
import { recoverFocusSoon } from '../../../lib/focus';
import { useAccounts } from '../../../queries/hooks';
import type { DraftPrefill } from '../../../stores/navigation';
import { useDraftSession } from '../Composer/draftSession';
import { accountAddress, displayName, replySubject, shortName } from '../lib/address';
import { ownAddresses, replyRecipients } from './replies';

export function InlineReply({
  accountId,
  account,
  thread,
  open,
  onOpenChange,
  onPopOut,
}: {
  accountId: string;
  account: Account | undefined;
  thread: ThreadDetail;
  open: boolean;
  onOpenChange(open: boolean): void;
  onPopOut(draft: DraftPrefill): void;
}) {
  const toast = useToast();
  const [text, setText] = useState('');
  const session = useDraftSession();
  const accounts = useAccounts().data;
  const latest = thread.messages[thread.messages.length - 1];
  const recipients = latest ? replyRecipients(latest, false, ownAddresses(accounts)).to : [];
  const label = `Reply to ${recipients[0] ? shortName(recipients[0]) : 'thread'}…`;

  const draft = (): DraftPayload => ({
    localId: session.localId(),
    accountId,
    from: account ? accountAddress(account) : { name: null, email: '' },
    to: recipients,
    cc: [],
    bcc: [],
    subject: replySubject(thread.subject),
    textBody: text,
    inReplyTo: latest?.id ?? null,
  });

  const send = async () => {
    if (!text.trim() || session.busy) return;
    if (await session.send(draft(), 'Send cancelled')) {
      setText('');
      onOpenChange(false);
    }
  };
  const saveAndClose = async () => {
    if (session.busy) return;
    if (!text.trim()) {
      onOpenChange(false);
      return;
    }
    if ((await session.save(draft())) !== null) {
      toast.show({ message: 'Draft saved' });
      onOpenChange(false);
    }
  };
  const popOut = () => {
    const { localId, ...rest } = draft();
    onOpenChange(false);
    // A draft already saved goes on as the same draft in the composer.
    onPopOut(localId ? { ...rest, localId } : rest);
  };

  // Opening puts the caret after the text kept from before, ready to go on;
  // the text area held the focus: once the reply closes, the list takes it back.
  const section = useRef<HTMLElement>(null);
  useEffect(() => {
    if (!open) {
      recoverFocusSoon();
      return;
    }
    const area = section.current?.querySelector('textarea');
    if (!area) return;
    area.focus();
    area.setSelectionRange(area.value.length, area.value.length);
  }, [open]);

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === 'Enter' && isCmd(e.nativeEvent)) {
      e.preventDefault();
      void send();
    } else if (e.key === 'Escape') {
      // Handled here: no other Esc layer runs.
      e.preventDefault();
      e.stopPropagation();
      void saveAndClose();
    }
  };

  if (!open) {
    return (
      <button type="button" className="inline-reply-collapsed" onClick={() => onOpenChange(true)}>
        <Icon icon={Reply} size={14} />
        <span>
          Reply to <bdi>{recipients[0] ? shortName(recipients[0]) : 'thread'}</bdi>…
        </span>
        <Kbd binding="reading.reply" />
      </button>
    );
  }
  return (
    <section ref={section} className="inline-reply" aria-label="Reply">
      <div className="inline-reply-to">
        <span className="field-label">To</span>
        {recipients.map((r) => (
          <Tooltip key={r.email} content={r.email}>
            <bdi className="pill">{displayName(r)}</bdi>
          </Tooltip>
        ))}
      </div>
      <Textarea value={text} onChange={(e) => setText(e.target.value)} onKeyDown={onKeyDown} placeholder={label} aria-label="Reply body" />
      <div className="inline-reply-actions">
        <Button variant="solid" size="sm" disabled={session.busy} onClick={() => void send()}>
          Send <Kbd binding="composer.send" />
        </Button>
        <Button size="sm" variant="ghost" disabled={session.busy} onClick={() => void saveAndClose()}>
          Save draft
        </Button>
        <Button size="sm" variant="ghost" onClick={popOut}>
          Pop out
        </Button>
      </div>
    </section>
  );
}
