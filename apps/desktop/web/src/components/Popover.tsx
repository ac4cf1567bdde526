import * as RadixPopover from '@radix-ui/react-popover';
import type { ReactElement, ReactNode } from 'react';
import { useFocusReturn } from '../lib/focus';
import { KeysCover } from '../keyboard/useKeys';

/** An anchored surface beside its trigger; never modal. */
export function Popover({
  trigger,
  children,
  side = 'bottom',
  align = 'center',
  width,
  open,
  onOpenChange,
  label,
  anchorOnly = false,
}: {
  trigger: ReactElement;
  children: ReactNode;
  side?: 'top' | 'right' | 'bottom' | 'left';
  align?: 'start' | 'center' | 'end';
  width?: number;
  open?: boolean;
  onOpenChange?: (open: boolean) => void;
  /** The surface's accessible name. */
  label?: string;
  /**
   * `trigger` only places the surface, which its owner opens: for an element
   * (a list's option) that cannot carry a trigger's attributes.
   */
  anchorOnly?: boolean;
}) {
  const focus = useFocusReturn(open);
  return (
    <RadixPopover.Root open={open} onOpenChange={onOpenChange} modal={false}>
      {anchorOnly ? (
        <RadixPopover.Anchor asChild>{trigger}</RadixPopover.Anchor>
      ) : (
        <RadixPopover.Trigger asChild>{trigger}</RadixPopover.Trigger>
      )}
      <RadixPopover.Portal>
        <RadixPopover.Content
          className="popover"
          aria-label={label}
          side={side}
          align={align}
          sideOffset={6}
          collisionPadding={8}
          style={width ? { width } : undefined}
          onOpenAutoFocus={focus.onOpenAutoFocus}
          onCloseAutoFocus={focus.onCloseAutoFocus}
        >
          <KeysCover />
          {children}
        </RadixPopover.Content>
      </RadixPopover.Portal>
    </RadixPopover.Root>
  );
}
