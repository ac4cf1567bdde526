import type { LucideIcon } from 'lucide-react';
import { ChevronRight } from 'lucide-react';
import { useState, type ReactNode } from 'react';
import { Icon } from './Icon';

export const TREE_INDENT = 16;

/**
 * One row of a tree, indented by depth. With both handlers the chevron
 * toggles and the rest of the row navigates.
 */
export function TreeItem({
  depth = 0,
  icon,
  label,
  count,
  active = false,
  collapsed,
  onToggle,
  onClick,
}: {
  depth?: number;
  icon?: LucideIcon;
  label: ReactNode;
  count?: number;
  active?: boolean;
  collapsed?: boolean;
  onToggle?: () => void;
  onClick?: () => void;
}) {
  const collapsible = onToggle !== undefined;
  return (
    <div className="tree-item" data-active={active} style={{ paddingLeft: 12 + depth * TREE_INDENT }}>
      {collapsible ? (
        <button
          type="button"
          className="tree-chevron"
          aria-label={collapsed ? 'Expand' : 'Collapse'}
          aria-expanded={!collapsed}
          data-collapsed={collapsed}
          onClick={onToggle}
        >
          <Icon icon={ChevronRight} size={12} />
        </button>
      ) : (
        <span className="tree-chevron-space" aria-hidden="true" />
      )}
      <button type="button" className="tree-item-main" aria-current={active ? 'true' : undefined} onClick={onClick ?? onToggle}>
        {icon ? <Icon icon={icon} size={14} /> : null}
        <span className="tree-label">{label}</span>
        {count !== undefined ? <span className="tree-count">{count}</span> : null}
      </button>
    </div>
  );
}

/** A chevron row that opens and closes its content; closed content stays in the page, hidden. */
export function Disclosure({ label, children, defaultOpen = false }: { label: ReactNode; children: ReactNode; defaultOpen?: boolean }) {
  const [open, setOpen] = useState(defaultOpen);
  return (
    <div className="disclosure">
      <button type="button" className="disclosure-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span className="disclosure-chevron" data-open={open}>
          <Icon icon={ChevronRight} size={12} />
        </span>
        {label}
      </button>
      <div className="disclosure-content" hidden={!open}>
        {children}
      </div>
    </div>
  );
}
