import type { MouseEvent, ReactNode } from 'react';

/**
 * An option row; never a tab stop (its list is, with the cursor's row as its
 * active option). Rows never animate. `open` marks the row whose thread the
 * reading pane shows, apart from the cursor and the selection.
 */
export function ListRow({
  id,
  cursor = false,
  selected = false,
  open = false,
  label,
  onClick,
  onContextMenu,
  height,
  children,
}: {
  id?: string;
  cursor?: boolean;
  selected?: boolean;
  open?: boolean;
  /** The row's accessible name, when its text would read badly. */
  label?: string;
  onClick?: (e: MouseEvent<HTMLDivElement>) => void;
  onContextMenu?: (e: MouseEvent<HTMLDivElement>) => void;
  height?: number;
  children: ReactNode;
}) {
  return (
    <div
      id={id}
      className="list-row"
      role="option"
      aria-selected={selected}
      aria-current={open ? 'true' : undefined}
      aria-label={label}
      data-cursor={cursor}
      data-selected={selected}
      data-open={open}
      onClick={onClick}
      onContextMenu={onContextMenu}
      style={height === undefined ? undefined : { height }}
    >
      {children}
    </div>
  );
}
