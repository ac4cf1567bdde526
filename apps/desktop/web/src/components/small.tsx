import type { CSSProperties, ReactNode } from 'react';
import { errorText } from '../lib/errors';
import { Button } from './Button';

export function Badge({ tone = 'neutral', children }: { tone?: 'neutral' | 'accent' | 'danger'; children: ReactNode }) {
  return (
    <span className="badge" data-tone={tone}>
      {children}
    </span>
  );
}

export function Banner({
  tone = 'info',
  children,
  action,
}: {
  tone?: 'info' | 'warning' | 'danger';
  children: ReactNode;
  action?: { label: string; onClick: () => void };
}) {
  return (
    <div className="banner" data-tone={tone} role={tone === 'danger' ? 'alert' : 'status'}>
      <div className="banner-text">{children}</div>
      {action ? (
        <Button variant="ghost" size="sm" onClick={action.onClick}>
          {action.label}
        </Button>
      ) : null}
    </div>
  );
}

export type DotTone = 'success' | 'warning' | 'danger' | 'accent' | 'muted';

export function Dot({ tone, pulse = false }: { tone: DotTone; pulse?: boolean }) {
  return <span className="dot" data-tone={tone} data-pulse={pulse} aria-hidden="true" />;
}

/**
 * Nothing to show. `answered`: the list's own answer says it is empty (an
 * empty mailbox), as opposed to a placeholder standing in while something
 * is still on its way; the start-up report counts only the former.
 */
export function EmptyState({ title, hint, answered = false }: { title: ReactNode; hint?: ReactNode; answered?: boolean }) {
  return (
    <div className="empty-state" data-answered={answered || undefined}>
      <p className="empty-title">{title}</p>
      {hint ? <p className="empty-hint">{hint}</p> : null}
    </div>
  );
}

/**
 * A read that failed: what could not be loaded, the command's own text
 * unchanged, and Retry. Never an empty state: a failure must not look like
 * an empty mailbox.
 */
export function ErrorState({ title, error, onRetry, hint }: { title: ReactNode; error: unknown; onRetry(): void; hint?: ReactNode }) {
  return (
    <div className="empty-state error-state" role="alert">
      <p className="empty-title">{title}</p>
      <p className="error-text" data-selectable="">
        {errorText(error)}
      </p>
      <Button size="sm" onClick={onRetry}>
        Retry
      </Button>
      {hint ? <p className="empty-hint">{hint}</p> : null}
    </div>
  );
}

/** A failure beside content that is still shown: the content stays, the bar says what is out of date. */
export function ErrorBanner({ title, error, onRetry }: { title: string; error: unknown; onRetry(): void }) {
  return (
    <Banner tone="danger" action={{ label: 'Retry', onClick: onRetry }}>
      {title}: {errorText(error)}
    </Banner>
  );
}

// Bar lengths that vary from row to row, so a loading list reads as a list.
const SKELETON_WIDTHS = [72, 54, 86, 63, 78, 47, 68, 90, 58, 81];

/**
 * Placeholder rows while a list's first answer is on its way: the shape of
 * the rows to come, drawn still (rows never animate).
 */
export function SkeletonRows({
  count = 12,
  height,
  lines = height !== undefined && height <= 32 ? 1 : 2,
  label = 'Loading',
}: {
  count?: number;
  height?: number;
  lines?: 1 | 2;
  label?: string;
}) {
  const style: CSSProperties | undefined = height === undefined ? undefined : { height };
  return (
    <div className="skeleton-rows" role="status" aria-busy="true" aria-label={label}>
      {Array.from({ length: count }, (_, i) => (
        <div key={i} className="skeleton-row" style={style} aria-hidden="true">
          <span
            className="skeleton-bar"
            style={{ width: `${SKELETON_WIDTHS[i % SKELETON_WIDTHS.length]! * (lines === 2 ? 0.5 : 0.8)}%` }}
          />
          {lines === 2 ? (
            <span className="skeleton-bar skeleton-bar-faint" style={{ width: `${SKELETON_WIDTHS[(i + 3) % SKELETON_WIDTHS.length]}%` }} />
          ) : null}
        </div>
      ))}
    </div>
  );
}

export function SectionLabel({ children }: { children: ReactNode }) {
  return <div className="section-label">{children}</div>;
}
