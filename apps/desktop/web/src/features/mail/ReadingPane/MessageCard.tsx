// One message of a thread: a one-line row when collapsed; expanded, its
// header, recipients, the body (in the mail frame when it has HTML) and the
// attachment chips. The body is read only while the card is expanded.
import type { Ref } from 'react';
import type { MessageEnvelope } from '../../../backend/types';
import { Button } from '../../../components/Button';
import { Banner, ErrorBanner, SkeletonRows } from '../../../components/small';
import { useToast } from '../../../components/Toast';
import { Disclosure } from '../../../components/TreeItem';
import { formatFullTime, formatRowTime } from '../../../lib/dates';
import { useMessageBody } from '../../../queries/hooks';
import { displayName } from '../lib/address';
import { AddressLine, NameList } from '../lib/Names';
import { AttachmentChips } from './AttachmentChips';
import { MailFrame } from './MailFrame';

const NOT_YET = 'not available yet';
export const NO_TEXT = 'This message has no text.';

export function MessageCard({
  accountId,
  message,
  expanded,
  onToggle,
  cardRef,
}: {
  accountId: string;
  message: MessageEnvelope;
  expanded: boolean;
  onToggle(): void;
  cardRef?: Ref<HTMLElement>;
}) {
  const toast = useToast();
  const bodyQuery = useMessageBody(accountId, message.id, expanded);
  const body = bodyQuery.data;
  const sender = message.from[0];
  const senderName = sender ? displayName(sender) : '(unknown sender)';
  const unseen = !message.isSeen;

  if (!expanded) {
    return (
      <article ref={cardRef} className="message-card" data-expanded="false" data-message-id={message.id}>
        <button type="button" className="message-collapsed" onClick={onToggle}>
          <span className="message-sender" data-unread={unseen}>
            <bdi>{senderName}</bdi>
          </span>
          <span className="message-preview">
            <bdi>{message.preview}</bdi>
          </span>
          <time className="message-time">{formatRowTime(message.receivedAt)}</time>
        </button>
      </article>
    );
  }

  const recipientsSummary = (
    <>
      to {message.to.length ? <NameList list={message.to} /> : '(undisclosed)'}
      {message.cc.length ? (
        <>
          {' · cc '}
          <NameList list={message.cc} />
        </>
      ) : null}
    </>
  );
  return (
    <article
      ref={cardRef}
      className="message-card"
      data-expanded="true"
      data-message-id={message.id}
      aria-label={`Message from ${senderName}`}
    >
      <button type="button" className="message-header" onClick={onToggle}>
        <span className="message-sender" data-unread={unseen}>
          <bdi>{senderName}</bdi>
        </span>
        {sender?.name ? <span className="message-address">&lt;{sender.email}&gt;</span> : null}
        <span className="thread-spacer" />
        <time className="message-time">{formatFullTime(message.receivedAt)}</time>
      </button>
      <div className="message-recipients">
        <Disclosure label={recipientsSummary}>
          <dl className="recipient-lines" data-selectable="">
            <dt>To</dt>
            <dd>{message.to.length ? <AddressLine list={message.to} /> : '—'}</dd>
            {message.cc.length ? (
              <>
                <dt>Cc</dt>
                <dd>
                  <AddressLine list={message.cc} />
                </dd>
              </>
            ) : null}
          </dl>
        </Disclosure>
      </div>
      {!body && bodyQuery.isError ? (
        <div className="message-body">
          <ErrorBanner title="Couldn't load this message" error={bodyQuery.error} onRetry={() => void bodyQuery.refetch()} />
        </div>
      ) : !body ? (
        <div className="message-body-pending">
          <SkeletonRows count={2} height={20} lines={1} label="Loading the message" />
        </div>
      ) : (
        <div className="message-body">
          {body.hasBlockedRemoteContent ? (
            <Banner tone="info">
              Remote images blocked ·{' '}
              <Button size="sm" variant="ghost" onClick={() => toast.show({ message: `Allowing senders is ${NOT_YET}` })}>
                Always allow from sender
              </Button>
              <Button size="sm" variant="ghost" onClick={() => toast.show({ message: `Loading remote images is ${NOT_YET}` })}>
                Load once
              </Button>
            </Banner>
          ) : null}
          {body.isTruncated ? (
            <Banner tone="info">This message is longer than the server sends at once: only its first part is shown.</Banner>
          ) : null}
          {body.htmlSanitized !== null ? (
            <MailFrame html={body.htmlSanitized} title={`Message from ${senderName}`} />
          ) : body.text.trim() ? (
            <div className="message-text" data-selectable="">
              {body.text}
            </div>
          ) : (
            <p className="message-empty">{NO_TEXT}</p>
          )}
          <AttachmentChips attachments={body.attachments} onOpen={() => toast.show({ message: `Saving attachments is ${NOT_YET}` })} />
        </div>
      )}
    </article>
  );
}
