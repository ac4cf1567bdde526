import type { MouseEvent, ReactNode } from 'react';

/** An option row; never a tab stop (its list is). Rows never animate. */
export function ListRow({
  cursor = false,
  selected = false,
  onClick,
  onContextMenu,
  height,
  children,
}: {
  cursor?: boolean;
  selected?: boolean;
  onClick?: (e: MouseEvent<HTMLDivElement>) => void;
  onContextMenu?: (e: MouseEvent<HTMLDivElement>) => void;
  height?: number;
  children: ReactNode;
}) {
  return (
    <div
      className="list-row"
      role="option"
      aria-selected={selected}
      data-cursor={cursor}
      data-selected={selected}
      onClick={onClick}
      onContextMenu={onContextMenu}
      style={height === undefined ? undefined : { height }}
    >
      {children}
    </div>
  );
}
