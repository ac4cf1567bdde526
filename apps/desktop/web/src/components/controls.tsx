import type { LucideIcon } from 'lucide-react';
import { ChevronDown } from 'lucide-react';
import {
  useLayoutEffect,
  useRef,
  type InputHTMLAttributes,
  type KeyboardEvent,
  type ReactNode,
  type Ref,
  type SelectHTMLAttributes,
  type TextareaHTMLAttributes,
} from 'react';
import { Icon } from './Icon';

export function Checkbox({ label, ...rest }: InputHTMLAttributes<HTMLInputElement> & { label?: ReactNode }) {
  const box = <input {...rest} type="checkbox" className="checkbox" />;
  return label ? (
    <label className="checkbox-label">
      {box}
      <span>{label}</span>
    </label>
  ) : (
    box
  );
}

export function Switch({
  checked,
  onCheckedChange,
  disabled,
  busy = false,
  ...aria
}: {
  checked: boolean;
  onCheckedChange: (checked: boolean) => void;
  disabled?: boolean;
  /**
   * A change is on its way: the switch takes no other, but keeps the focus
   * (a disabled button loses it, and the keyboard user's place with it).
   */
  busy?: boolean;
  'aria-label'?: string;
  'aria-labelledby'?: string;
}) {
  return (
    <button
      {...aria}
      type="button"
      role="switch"
      className="switch"
      aria-checked={checked}
      aria-disabled={busy || undefined}
      aria-busy={busy || undefined}
      data-checked={checked}
      disabled={disabled}
      onClick={() => busy || onCheckedChange(!checked)}
    >
      <span className="switch-thumb" />
    </button>
  );
}

export interface SegmentOption<V extends string> {
  value: V;
  label: ReactNode;
  icon?: LucideIcon;
}

/** A radio group: arrows move the selection and wrap at the ends; the selection follows the focus. */
export function SegmentedControl<V extends string>({
  options,
  value,
  onChange,
  'aria-label': ariaLabel,
}: {
  options: ReadonlyArray<SegmentOption<V>>;
  value: V;
  onChange: (value: V) => void;
  'aria-label'?: string;
}) {
  const group = useRef<HTMLDivElement>(null);
  const select = (index: number) => {
    const option = options[index];
    if (!option) return;
    onChange(option.value);
    group.current?.querySelectorAll<HTMLButtonElement>('[role="radio"]')[index]?.focus();
  };
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const current = Math.max(
      0,
      options.findIndex((o) => o.value === value),
    );
    const n = options.length;
    let next: number | null = null;
    if (e.key === 'ArrowRight' || e.key === 'ArrowDown') next = (current + 1) % n;
    else if (e.key === 'ArrowLeft' || e.key === 'ArrowUp') next = (current - 1 + n) % n;
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = n - 1;
    if (next === null) return;
    e.preventDefault();
    select(next);
  };
  return (
    <div ref={group} className="segmented" role="radiogroup" aria-label={ariaLabel} onKeyDown={onKeyDown}>
      {options.map((o, i) => (
        <button
          key={o.value}
          type="button"
          role="radio"
          aria-checked={o.value === value}
          tabIndex={o.value === value ? 0 : -1}
          className="segment"
          onClick={() => select(i)}
        >
          {o.icon ? <Icon icon={o.icon} size={14} /> : null}
          {o.label}
        </button>
      ))}
    </div>
  );
}

export function Select({ children, ...rest }: SelectHTMLAttributes<HTMLSelectElement> & { ref?: Ref<HTMLSelectElement> }) {
  return (
    <span className="select">
      <select {...rest}>{children}</select>
      <Icon icon={ChevronDown} size={14} />
    </span>
  );
}

export function Input({ className, ...rest }: InputHTMLAttributes<HTMLInputElement> & { ref?: Ref<HTMLInputElement> }) {
  return <input {...rest} className={['input', className].filter(Boolean).join(' ')} />;
}

/** One row high at first; grows with its content and never shows a resize handle. */
export function Textarea({ className, value, ...rest }: TextareaHTMLAttributes<HTMLTextAreaElement>) {
  const ref = useRef<HTMLTextAreaElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = `${el.scrollHeight}px`;
  }, [value]);
  return <textarea {...rest} ref={ref} rows={1} value={value} className={['textarea', className].filter(Boolean).join(' ')} />;
}
