// The core's outbox: every entry with its state, Cancel while it can still be
// stopped, and Retry with the error for failed ones.
import { useQueryClient } from '@tanstack/react-query';
import type { OutboxEntry, OutboxState } from '../../backend/types';
import { Button } from '../../components/Button';
import { Pane, PaneHeader } from '../../components/Pane';
import { Badge, Banner, Dot, EmptyState, ErrorBanner, ErrorState, SkeletonRows, type DotTone } from '../../components/small';
import { useToast } from '../../components/Toast';
import { backendClient } from '../../queries/backendClient';
import { useOutbox } from '../../queries/hooks';
import { keys } from '../../queries/keys';
import { errorText } from '../../lib/errors';

export const OUTBOX_STATE_LABELS: Record<OutboxState, string> = {
  scheduled: 'scheduled',
  queued: 'queued',
  sending: 'sending',
  sent: 'sent',
  failed_retryable: 'retrying',
  failed: 'failed',
  cancelled: 'cancelled',
};

function stateDot(state: OutboxState): { tone: DotTone; pulse: boolean } {
  switch (state) {
    case 'queued':
    case 'sending':
      return { tone: 'accent', pulse: true };
    case 'sent':
      return { tone: 'success', pulse: false };
    case 'failed':
    case 'failed_retryable':
      return { tone: 'danger', pulse: false };
    default:
      return { tone: 'muted', pulse: false };
  }
}

export function sortOutbox(entries: readonly OutboxEntry[]): OutboxEntry[] {
  return [...entries].sort((a, b) => b.createdAt - a.createdAt);
}

export function OutboxView() {
  const outbox = useOutbox();
  const toast = useToast();
  const client = useQueryClient();
  const entries = outbox.data ? sortOutbox(outbox.data) : undefined;

  const act = (work: () => Promise<void>, done: string) => {
    void work()
      .then(
        () => toast.show({ message: done }),
        (e: unknown) => toast.show({ message: errorText(e), tone: 'danger' }),
      )
      .finally(() => void client.invalidateQueries({ queryKey: keys.outbox() }));
  };
  const cancel = (id: string) => act(async () => (await backendClient()).cancelSend(id), 'Send cancelled');
  const retry = (id: string) => act(async () => (await backendClient()).retrySend(id), 'Retrying…');

  return (
    <Pane
      label="Outbox"
      slot="outbox"
      header={<PaneHeader title={<>Outbox {entries?.length ? <Badge>{entries.length}</Badge> : null}</>} />}
    >
      <div className="outbox">
        {entries && outbox.isRefetchError ? (
          <ErrorBanner title="Couldn't refresh the outbox" error={outbox.error} onRetry={() => void outbox.refetch()} />
        ) : null}
        {!entries && outbox.isError ? (
          <ErrorState title="Couldn't load the outbox" error={outbox.error} onRetry={() => void outbox.refetch()} />
        ) : !entries ? (
          <SkeletonRows height={36} label="Loading the outbox" />
        ) : entries.length === 0 ? (
          <EmptyState title="Outbox empty" hint="Sent mail waits here for the undo window · z to undo" />
        ) : (
          <ul className="outbox-list" aria-label="Outbox entries">
            {entries.map((e) => {
              const dot = stateDot(e.state);
              const failed = e.state === 'failed' || e.state === 'failed_retryable';
              return (
                <li key={e.id} className="outbox-entry" data-state={e.state} aria-label={e.subject || '(no subject)'}>
                  <div className="outbox-row">
                    <Dot tone={dot.tone} pulse={dot.pulse} />
                    <span className="outbox-subject">{e.subject || '(no subject)'}</span>
                    <span className="outbox-to">{e.to.map((a) => a.email).join(', ')}</span>
                    <span className="outbox-state">{OUTBOX_STATE_LABELS[e.state]}</span>
                    {e.attempts > 0 ? <span className="outbox-attempts">{e.attempts}×</span> : null}
                    {e.state === 'scheduled' || e.state === 'queued' ? (
                      <Button size="sm" onClick={() => cancel(e.id)}>
                        Cancel
                      </Button>
                    ) : null}
                  </div>
                  {failed ? (
                    <Banner tone="danger" action={{ label: 'Retry', onClick: () => retry(e.id) }}>
                      {e.lastError ?? 'Send failed'}
                    </Banner>
                  ) : null}
                </li>
              );
            })}
          </ul>
        )}
      </div>
    </Pane>
  );
}
