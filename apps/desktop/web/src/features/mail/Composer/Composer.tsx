// The composer: a takeover of the reading area with From, To, Cc, Bcc,
// Subject and a plain-text body. Send saves the draft, queues it with the
// core's undo window and offers Undo; Esc saves and closes and never throws
// text away. Attachments can be listed but are not sent (the send path is
// text only), and the composer says so before sending without them.
import { Paperclip, X } from 'lucide-react';
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { shownText } from '../../../backend/shownText';
import type { DraftPayload } from '../../../backend/types';
import { Button, IconButton } from '../../../components/Button';
import { Dialog } from '../../../components/Dialog';
import { Icon } from '../../../components/Icon';
import { Kbd } from '../../../components/Kbd';
import { Input, Select, Textarea } from '../../../components/controls';
import { Banner } from '../../../components/small';
import { useToast } from '../../../components/Toast';
import { useEscape, useKeys, useKeysCover } from '../../../keyboard/useKeys';
import { isCmd } from '../../../keyboard/utils';
import { recoverFocusSoon } from '../../../lib/focus';
import { formatSize } from '../../../lib/format';
import { useStableCallback } from '../../../lib/useStable';
import { useAccounts } from '../../../queries/hooks';
import type { DraftPrefill } from '../../../stores/navigation';
import { useComposerAttachments } from './attachments';
import { FIELDS, isEmptyMessage, type Field, type Recipients } from './composerFields';
import { composerKeeper, draftPayload, useKeptComposerFields } from './composerSession';
import { useDraftSession } from './draftSession';
import { readLeftover, withAddresses } from './recipients';
import { RecipientField } from './RecipientField';

export const COMPOSER_DEPTH = 80;
const COMPOSER_KEYS = ['composer.send', 'composer.attach'] as const;

export const ATTACHMENTS_NOT_SENT = 'Attachments are not sent: only the text of this message goes out.';

/** `seq`: the open composer's number, under which what is typed outlives this drawing of it. */
export function Composer({ draft, seq, onClose }: { draft: DraftPrefill; seq: number; onClose(): void }) {
  const toast = useToast();
  const accounts = useAccounts().data ?? [];
  const session = useDraftSession(null, composerKeeper(seq, draft));
  const [fields, dispatch] = useKeptComposerFields(seq, draft);
  const { accountId, recipients: current, typed, shown, subject, body } = fields;
  const typeInto = (field: Field) => (text: string) => dispatch({ type: 'text typed', field, text });
  const setList = (field: Field) => (value: Recipients[Field]) => dispatch({ type: 'recipients changed', field, value });
  /** The recipients a send without attachments would go to, while the user is asked. */
  const [confirmSend, setConfirmSend] = useState<Recipients | null>(null);
  const root = useRef<HTMLElement>(null);
  const picker = useRef<HTMLInputElement>(null);
  const { attachments, addFiles, remove: removeAttachment, dragActive } = useComposerAttachments(root);

  // A body handed over with text (a popped-out reply) gets the caret after
  // that text; one that starts with blank lines (a forward) is typed above
  // what it quotes, so its caret stays at the start.
  useEffect(() => {
    const area = root.current?.querySelector<HTMLTextAreaElement>('textarea[aria-label="Message body"]');
    if (!area || document.activeElement !== area || area.value.startsWith('\n')) return;
    area.setSelectionRange(area.value.length, area.value.length);
  }, []);

  const chosen = accounts.find((a) => a.id === accountId) ?? accounts[0];

  /**
   * The recipients with what is still typed in each field: an address left
   * there becomes a recipient; text that is no address stops the send (or
   * the save), is kept, and the field that holds it is named and focused.
   */
  const takeTyped = (): Recipients | null => {
    const out = { ...current };
    for (const field of FIELDS) {
      const { addresses, invalid, refusal } = readLeftover(typed[field]);
      if (invalid !== null) {
        toast.show({
          message: refusal ? `“${invalid}” in ${field}: ${refusal}` : `“${invalid}” in ${field} is not an email address`,
          tone: 'danger',
        });
        root.current?.querySelector<HTMLInputElement>(`input[aria-label="${field} recipients"]`)?.focus();
        return null;
      }
      out[field] = withAddresses(out[field], addresses);
    }
    dispatch({ type: 'typed taken', recipients: out });
    return out;
  };
  // The prefill's sender holds only for the account it was made for: another "Send as" sends as that account.
  const payload = (recipients: Recipients): DraftPayload => draftPayload(draft, fields, recipients, accounts, session.localId());
  const isEmpty = isEmptyMessage(fields);

  const sendNow = async (recipients: Recipients) => {
    setConfirmSend(null);
    if (await session.send(payload(recipients), 'Send cancelled — kept as draft')) onClose();
  };
  const send = useStableCallback(() => {
    if (session.busy) return;
    const recipients = takeTyped();
    if (!recipients) return;
    if (!recipients.To.length) {
      toast.show({ message: 'Add a recipient first', tone: 'danger' });
      return;
    }
    if (attachments.length) {
      setConfirmSend(recipients);
      return;
    }
    void sendNow(recipients);
  });
  const saveAndClose = useStableCallback(async () => {
    if (session.busy) return;
    if (isEmpty) {
      onClose();
      return;
    }
    const recipients = takeTyped();
    if (!recipients) return;
    if ((await session.save(payload(recipients))) !== null) {
      toast.show({ message: 'Draft saved' });
      onClose();
    }
  });
  const discard = () => {
    // A draft saved earlier (a send that failed after its save) stays in Drafts.
    toast.show({ message: session.localId() ? 'Closed — the saved draft stays in Drafts' : 'Draft discarded' });
    onClose();
  };

  // The list stays beside (or hidden behind) the composer: while it is open only its own keys (and Esc) act.
  useKeysCover(true, COMPOSER_KEYS);
  useEscape(() => void saveAndClose(), COMPOSER_DEPTH);
  // The composer held the focus: when it closes, the view's list takes it back.
  useEffect(() => () => recoverFocusSoon(), []);
  useKeys({ 'composer.attach': () => picker.current?.click() }, 'composer');

  const onKeyDown = (e: KeyboardEvent<HTMLElement>) => {
    // Keys of the confirmation dialog arrive here through the portal: not ours.
    if (e.defaultPrevented || !root.current?.contains(e.target as Node)) return;
    if (e.key === 'Enter' && isCmd(e.nativeEvent)) {
      e.preventDefault();
      send();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      void saveAndClose();
    }
  };

  // In the footer, after Send: Tab goes from To straight to the subject.
  const ccLinks = (
    <>
      {shown.Cc ? null : (
        <button type="button" className="link-button" onClick={() => dispatch({ type: 'field shown', field: 'Cc' })}>
          Cc
        </button>
      )}
      {shown.Bcc ? null : (
        <button type="button" className="link-button" onClick={() => dispatch({ type: 'field shown', field: 'Bcc' })}>
          Bcc
        </button>
      )}
    </>
  );

  return (
    <section ref={root} className="composer" aria-label="New message" data-slot="composer" onKeyDown={onKeyDown}>
      <div className="composer-row">
        <span className="field-label">From</span>
        <Select
          aria-label="Send as"
          value={chosen?.id ?? ''}
          onChange={(e) => dispatch({ type: 'account chosen', accountId: e.target.value })}
        >
          {accounts.map((a) => (
            <option key={a.id} value={a.id}>
              {a.name}
            </option>
          ))}
        </Select>
      </div>
      <RecipientField
        label="To"
        value={current.To}
        onChange={setList('To')}
        text={typed.To}
        onTextChange={typeInto('To')}
        autoFocus={!draft.to?.length}
      />
      {shown.Cc ? (
        <RecipientField label="Cc" value={current.Cc} onChange={setList('Cc')} text={typed.Cc} onTextChange={typeInto('Cc')} />
      ) : null}
      {shown.Bcc ? (
        <RecipientField label="Bcc" value={current.Bcc} onChange={setList('Bcc')} text={typed.Bcc} onTextChange={typeInto('Bcc')} />
      ) : null}
      <Input
        className="composer-subject"
        placeholder="Subject"
        aria-label="Subject"
        value={subject}
        onChange={(e) => dispatch({ type: 'subject typed', value: e.target.value })}
      />
      <Textarea
        className="composer-body"
        placeholder="Write something…"
        aria-label="Message body"
        value={body}
        autoFocus={Boolean(draft.to?.length)}
        onChange={(e) => dispatch({ type: 'body typed', value: e.target.value })}
      />
      {attachments.length ? (
        <div className="composer-attachments">
          <Banner tone="warning">{ATTACHMENTS_NOT_SENT}</Banner>
          <div className="attachment-chips">
            {attachments.map((a) => (
              <span key={a.id} className="attachment-chip">
                <Icon icon={Paperclip} size={14} />
                <span className="attachment-name">{shownText(a.name)}</span>
                <span className="attachment-size">{formatSize(a.size)}</span>
                <button
                  type="button"
                  className="pill-remove"
                  aria-label={`Remove attachment ${a.name}`}
                  onClick={() => removeAttachment(a.id)}
                >
                  <Icon icon={X} size={12} />
                </button>
              </span>
            ))}
          </div>
        </div>
      ) : null}
      <footer className="composer-footer">
        <Button variant="solid" disabled={session.busy} onClick={send}>
          Send <Kbd binding="composer.send" />
        </Button>
        <Button variant="ghost" onClick={discard}>
          Discard
        </Button>
        {ccLinks}
        <span className="thread-spacer" />
        <IconButton
          icon={Paperclip}
          aria-label="Attach files"
          tooltip="Attach files"
          binding="composer.attach"
          onClick={() => picker.current?.click()}
        />
        <input
          ref={picker}
          type="file"
          multiple
          hidden
          aria-hidden="true"
          onChange={(e) => {
            addFiles(
              [...(e.target.files ?? [])].map((f) => ({ name: f.name, size: f.size, mimeType: f.type || 'application/octet-stream' })),
            );
            e.target.value = '';
          }}
        />
      </footer>
      {dragActive ? <div className="drop-overlay">Drop to attach</div> : null}
      <Dialog
        open={confirmSend !== null}
        onOpenChange={(open) => !open && setConfirmSend(null)}
        title="Send without attachments?"
        description={`${attachments.length === 1 ? '1 attachment is' : `${attachments.length} attachments are`} listed, but only the text of the message is sent.`}
        footer={
          <>
            <Button onClick={() => setConfirmSend(null)}>Cancel</Button>
            <Button variant="solid" onClick={() => confirmSend && void sendNow(confirmSend)}>
              Send without attachments
            </Button>
          </>
        }
      />
    </section>
  );
}
