import * as RadixDialog from '@radix-ui/react-dialog';
import type { ReactNode } from 'react';
import { useFocusReturn } from '../lib/focus';
import { KeysCover } from '../keyboard/useKeys';
import type { BindingId } from '../keyboard/registry';

/** A centred modal; Esc or a click on the overlay closes it, and the focus goes back where it was. */
export function Dialog({
  open,
  onOpenChange,
  title,
  description,
  width = 420,
  children,
  footer,
  keys,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: ReactNode;
  description?: ReactNode;
  width?: number;
  children?: ReactNode;
  footer?: ReactNode;
  /** The bindings that still act while the dialog is open (its own toggle); Esc always does. */
  keys?: readonly BindingId[];
}) {
  const focus = useFocusReturn(open);
  return (
    <RadixDialog.Root open={open} onOpenChange={onOpenChange}>
      <RadixDialog.Portal>
        <RadixDialog.Overlay className="dialog-overlay" />
        <RadixDialog.Content
          className="dialog"
          style={{ width, maxWidth: 'calc(100vw - 32px)' }}
          onOpenAutoFocus={focus.onOpenAutoFocus}
          onCloseAutoFocus={focus.onCloseAutoFocus}
          {...(description ? {} : { 'aria-describedby': undefined })}
        >
          <KeysCover own={keys} />
          <RadixDialog.Title className="dialog-title">{title}</RadixDialog.Title>
          {description ? <RadixDialog.Description className="dialog-description">{description}</RadixDialog.Description> : null}
          {children}
          {footer ? <div className="dialog-footer">{footer}</div> : null}
        </RadixDialog.Content>
      </RadixDialog.Portal>
    </RadixDialog.Root>
  );
}
