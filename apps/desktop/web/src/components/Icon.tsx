// The only way icons enter the interface: one outline set, one stroke width.
import type { LucideIcon } from 'lucide-react';

export type IconSize = 16 | 14 | 12;

export function Icon({ icon: Glyph, size = 16, label }: { icon: LucideIcon; size?: IconSize; label?: string }) {
  return label ? (
    <Glyph size={size} strokeWidth={1.75} role="img" aria-label={label} className="icon" />
  ) : (
    <Glyph size={size} strokeWidth={1.75} aria-hidden="true" focusable="false" className="icon" />
  );
}
