import type { ReactNode } from 'react';

export function PaneHeader({ title, actions, children }: { title?: ReactNode; actions?: ReactNode; children?: ReactNode }) {
  return (
    <header className="pane-header">
      {title !== undefined ? <h2 className="pane-title">{title}</h2> : null}
      <div className="pane-header-middle">{children}</div>
      {actions ? <div className="pane-actions">{actions}</div> : null}
    </header>
  );
}

export function Pane({
  header,
  scroll = true,
  children,
  label,
  slot,
}: {
  header?: ReactNode;
  scroll?: boolean;
  children?: ReactNode;
  label?: string;
  /** The shell region this pane fills (`data-slot`). */
  slot?: string;
}) {
  return (
    <section className="pane" aria-label={label} data-slot={slot}>
      {header}
      <div className="pane-body" data-scroll={scroll}>
        {children}
      </div>
    </section>
  );
}
