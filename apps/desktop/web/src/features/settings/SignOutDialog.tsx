// The sign-out confirmation. Signing out purges the local copy, and with it
// the changes not yet on the server and the outbox's unsent mail: the dialog
// says how many there are (re-read while it is open) and offers to wait
// for them, signing out by itself once nothing that can still go is left.
import { useEffect, useRef, useState } from 'react';
import type { UnsentWork } from '../../backend/types';
import { Button } from '../../components/Button';
import { Dialog } from '../../components/Dialog';
import { Banner } from '../../components/small';
import { errorText } from '../../lib/errors';
import { backendClient } from '../../queries/backendClient';

export const UNSENT_POLL_MS = 2000;

const count = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

/** "2 changes not yet on the server and 1 message not yet sent", or null when nothing would be lost. */
export function unsentText(work: UnsentWork): string | null {
  const parts = [
    work.pendingChanges ? `${count(work.pendingChanges, 'change', 'changes')} not yet on the server` : null,
    work.unsentMessages ? `${count(work.unsentMessages, 'message', 'messages')} not yet sent` : null,
    work.failedMessages ? `${count(work.failedMessages, 'message', 'messages')} that failed to send` : null,
  ].filter((p): p is string => p !== null);
  if (!parts.length) return null;
  return parts.length === 1 ? parts[0]! : `${parts.slice(0, -1).join(', ')} and ${parts[parts.length - 1]}`;
}

/** Whatever can still reach the server on its own: a failed message waits for the user's retry. */
export const stillGoing = (work: UnsentWork) => work.pendingChanges + work.unsentMessages > 0;

export function SignOutDialog({
  address,
  open,
  working,
  onCancel,
  onSignOut,
}: {
  address: string;
  open: boolean;
  working: boolean;
  onCancel(): void;
  onSignOut(): void;
}) {
  const [work, setWork] = useState<UnsentWork | null>(null);
  const [failure, setFailure] = useState<unknown>(null);
  const [waiting, setWaiting] = useState(false);
  const signedOut = useRef(false);

  useEffect(() => {
    if (!open) {
      setWork(null);
      setFailure(null);
      setWaiting(false);
      signedOut.current = false;
      return;
    }
    let live = true;
    let asked = 0;
    let settled = 0;
    let unsubscribe = () => {};
    const read = async () => {
      const seq = ++asked;
      try {
        const answer = await (await backendClient()).getUnsentWork();
        if (!live || seq <= settled) return;
        settled = seq;
        setWork(answer);
        setFailure(null);
      } catch (error) {
        if (live && seq > settled) setFailure(error);
      }
    };
    void read();
    // A pass or an outbox change is when the counts move; the timer catches the rest.
    const timer = setInterval(() => void read(), UNSENT_POLL_MS);
    void backendClient().then((backend) => {
      if (!live) return;
      unsubscribe = backend.onEvent((event) => {
        if (event.kind === 'mail-changed' || event.kind === 'outbox-changed') void read();
      });
    });
    return () => {
      live = false;
      clearInterval(timer);
      unsubscribe();
    };
  }, [open]);

  // Waiting ends in the sign-out once nothing can still go.
  useEffect(() => {
    if (waiting && work && !stillGoing(work) && !signedOut.current) {
      signedOut.current = true;
      onSignOut();
    }
  }, [waiting, work, onSignOut]);

  const lost = work ? unsentText(work) : null;
  const checking = work === null && failure === null;
  let notice = null;
  if (failure !== null) notice = <Banner tone="warning">Couldn't check for unsent changes: {errorText(failure)}</Banner>;
  else if (waiting && work) {
    notice = (
      <Banner tone="info">
        Waiting for {unsentText({ ...work, failedMessages: 0 }) ?? 'the last changes'}. You'll be signed out once they've gone
        {work.failedMessages ? `; ${count(work.failedMessages, 'message', 'messages')} that failed to send will still be lost` : ''}.
      </Banner>
    );
  } else if (lost) notice = <Banner tone="warning">{`${lost.charAt(0).toUpperCase()}${lost.slice(1)} will be lost.`}</Banner>;

  const canWait = work !== null && stillGoing(work) && !waiting;
  return (
    <Dialog
      open={open}
      onOpenChange={(next) => !next && !working && onCancel()}
      title="Sign out"
      description={`Sign out of ${address}? This removes all mail, contacts, and calendar data synced to this device.`}
      footer={
        <>
          <Button disabled={working} onClick={onCancel}>
            Cancel
          </Button>
          {canWait ? (
            <Button variant="solid" disabled={working} onClick={() => setWaiting(true)}>
              Wait for them
            </Button>
          ) : null}
          <Button variant="danger" disabled={working || checking} onClick={onSignOut}>
            {checking ? 'Checking…' : lost || failure !== null ? 'Sign out anyway' : 'Sign out'}
          </Button>
        </>
      }
    >
      {notice}
    </Dialog>
  );
}
