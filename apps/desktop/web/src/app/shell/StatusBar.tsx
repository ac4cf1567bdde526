// The status bar: sync state on the left, the pending key sequence or the
// current context in the middle, the outbox chip on the right.
import { useShallow } from 'zustand/react/shallow';
import { Dot } from '../../components/small';
import { useMailboxes } from '../../queries/hooks';
import { useNavigation } from '../../stores/navigation';
import { useNow } from '../../lib/useNow';
import { useSyncStatus } from '../../stores/syncStatus';
import { contextText, syncLine } from './rules';

export function StatusBar() {
  const status = useSyncStatus(
    useShallow((s) => ({
      connection: s.connection,
      authFailed: s.authFailed,
      lastSyncedAt: s.lastSyncedAt,
      syncingPhase: s.syncingPhase,
      storeError: s.storeError,
      unsent: s.unsent,
      pushLiveSince: s.pushLiveSince,
      outboxCount: s.outboxCount,
      pendingSequence: s.pendingSequence,
    })),
  );
  const view = useNavigation((s) => s.view);
  const navigate = useNavigation((s) => s.navigate);
  const mailAccount = view.kind === 'mail' ? view.accountId : null;
  const mailboxes = useMailboxes(mailAccount).data;
  const mailbox = view.kind === 'mail' ? mailboxes?.find((m) => m.id === view.mailboxId) : undefined;
  const now = useNow();
  const line = syncLine(status, now);
  return (
    <footer className="status-bar" aria-label="Status">
      <div className="status-left" data-testid="sync-status">
        <Dot tone={line.tone} pulse={line.pulse} />
        <span>{line.text}</span>
      </div>
      <div className="status-center" data-testid="status-context">
        {status.pendingSequence ? `${status.pendingSequence} …` : contextText(view, mailbox)}
      </div>
      <div className="status-right">
        {status.outboxCount > 0 ? (
          <button type="button" className="status-chip" onClick={() => navigate({ kind: 'outbox' })}>
            ↗ Outbox {status.outboxCount}
          </button>
        ) : null}
        <span className="status-help" aria-hidden="true">
          ?
        </span>
      </div>
    </footer>
  );
}
