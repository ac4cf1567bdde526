import type { ReactNode } from 'react';

export function PaneHeader({
  title,
  actions,
  children,
  lead,
  wrapTitle = false,
}: {
  title?: ReactNode;
  actions?: ReactNode;
  children?: ReactNode;
  lead?: ReactNode;
  /** A long title (a mail's subject) wraps onto more lines instead of being cut. */
  wrapTitle?: boolean;
}) {
  return (
    <header className="pane-header" data-wrap={wrapTitle || undefined}>
      {lead ? <div className="pane-lead">{lead}</div> : null}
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
  hidden,
}: {
  header?: ReactNode;
  scroll?: boolean;
  children?: ReactNode;
  label?: string;
  /** The shell region this pane fills (`data-slot`). */
  slot?: string;
  /** Kept in the page but not shown (a list behind the reading pane in two panes). */
  hidden?: boolean;
}) {
  return (
    <section className="pane" aria-label={label} data-slot={slot} hidden={hidden}>
      {header}
      <div className="pane-body" data-scroll={scroll}>
        {children}
      </div>
    </section>
  );
}
