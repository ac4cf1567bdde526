// Two panes with a draggable, focusable divider between them.
import { useRef, type KeyboardEvent, type PointerEvent, type ReactNode } from 'react';

export const KEYBOARD_STEP = 16;

export interface SplitViewProps {
  children: [ReactNode, ReactNode];
  /** Width of the fixed pane in pixels. */
  size: number;
  onSizeChange(size: number): void;
  min: number;
  max: number;
  defaultSize?: number;
  /** "left": the first pane is the fixed one. */
  side?: 'left' | 'right';
  label?: string;
  /**
   * Draws the fixed pane this many times `size` wide (at least 1): on a wide
   * screen the pane grows with the room there is, and the divider still
   * follows the pointer.
   */
  scale?: number;
}

export function SplitView({
  children,
  size,
  onSizeChange,
  min,
  max,
  defaultSize,
  side = 'left',
  label = 'Resize panes',
  scale = 1,
}: SplitViewProps) {
  const factor = Math.max(1, scale);
  const width = Math.round(size * factor);
  const drag = useRef<{ x: number; size: number } | null>(null);
  const clamp = (v: number) => Math.min(max, Math.max(min, v));
  const direction = side === 'left' ? 1 : -1;

  const onPointerDown = (e: PointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    e.preventDefault();
    drag.current = { x: e.clientX, size };
    e.currentTarget.setPointerCapture?.(e.pointerId);
    e.currentTarget.dataset.dragging = 'true';
  };
  const onPointerMove = (e: PointerEvent<HTMLDivElement>) => {
    if (!drag.current) return;
    onSizeChange(clamp(Math.round(drag.current.size + ((e.clientX - drag.current.x) * direction) / factor)));
  };
  const endDrag = (e: PointerEvent<HTMLDivElement>) => {
    drag.current = null;
    delete e.currentTarget.dataset.dragging;
  };
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    let next: number | null = null;
    if (e.key === 'ArrowLeft') next = size - KEYBOARD_STEP * direction;
    else if (e.key === 'ArrowRight') next = size + KEYBOARD_STEP * direction;
    else if (e.key === 'Home') next = min;
    else if (e.key === 'End') next = max;
    if (next === null) return;
    e.preventDefault();
    onSizeChange(clamp(next));
  };

  const fixed = (
    <div className="split-pane" data-fixed="true" style={{ width, flex: `0 0 ${width}px` }}>
      {side === 'left' ? children[0] : children[1]}
    </div>
  );
  const fluid = <div className="split-pane split-pane-fluid">{side === 'left' ? children[1] : children[0]}</div>;
  const divider = (
    <div
      className="split-divider"
      role="separator"
      aria-orientation="vertical"
      aria-label={label}
      aria-valuenow={size}
      aria-valuemin={min}
      aria-valuemax={max}
      tabIndex={0}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={endDrag}
      onPointerCancel={endDrag}
      onDoubleClick={() => defaultSize !== undefined && onSizeChange(clamp(defaultSize))}
      onKeyDown={onKeyDown}
    />
  );
  return (
    <div className="split-view">
      {side === 'left' ? fixed : fluid}
      {divider}
      {side === 'left' ? fluid : fixed}
    </div>
  );
}
