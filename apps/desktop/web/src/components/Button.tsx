import type { LucideIcon } from 'lucide-react';
import type { ButtonHTMLAttributes, Ref } from 'react';
import { Icon } from './Icon';
import type { BindingId } from '../keyboard/registry';
import { Tooltip } from './Tooltip';

export type ButtonVariant = 'solid' | 'ghost' | 'subtle' | 'danger';
export type ButtonSize = 'sm' | 'md';

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  icon?: LucideIcon;
  ref?: Ref<HTMLButtonElement>;
}

export function Button({ variant = 'subtle', size = 'md', icon, type = 'button', className, children, ...rest }: ButtonProps) {
  return (
    <button {...rest} type={type} className={['button', className].filter(Boolean).join(' ')} data-variant={variant} data-size={size}>
      {icon ? <Icon icon={icon} size={size === 'sm' ? 14 : 16} /> : null}
      {children}
    </button>
  );
}

export interface IconButtonProps extends Omit<ButtonProps, 'icon' | 'children'> {
  icon: LucideIcon;
  'aria-label': string;
  tooltip?: string;
  /** The key that does the same; the tooltip shows its hint. */
  binding?: BindingId;
}

export function IconButton({ icon, variant = 'ghost', size = 'md', tooltip, binding, className, ...rest }: IconButtonProps) {
  const button = (
    <Button {...rest} variant={variant} size={size} className={['icon-button', className].filter(Boolean).join(' ')}>
      <Icon icon={icon} size={size === 'sm' ? 14 : 16} />
    </Button>
  );
  if (!tooltip && !binding) return button;
  return (
    <Tooltip content={tooltip ?? rest['aria-label']} binding={binding}>
      {button}
    </Tooltip>
  );
}
