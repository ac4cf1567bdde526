import type { ReactNode } from 'react';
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

export function EmptyState({ title, hint }: { title: ReactNode; hint?: ReactNode }) {
  return (
    <div className="empty-state">
      <p className="empty-title">{title}</p>
      {hint ? <p className="empty-hint">{hint}</p> : null}
    </div>
  );
}

export function SectionLabel({ children }: { children: ReactNode }) {
  return <div className="section-label">{children}</div>;
}
