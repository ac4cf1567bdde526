// Toasts: at most three at a time, each gone after five seconds unless told
// otherwise; a fourth pushes out the oldest.
import { shownText } from '../backend/shownText';
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';

export const DEFAULT_DURATION = 5000;
export const MAX_VISIBLE = 3;

export interface ToastOptions {
  message: string;
  action?: { label: string; onClick: () => void };
  /** Milliseconds; 0 keeps the toast until it is dismissed. */
  duration?: number;
  tone?: 'default' | 'danger';
  /** Toasts that stand or fall together: `dismissGroup` takes them all away. */
  group?: string;
}

export interface ToastApi {
  show(options: ToastOptions): string;
  dismiss(id: string): void;
  /** Takes away every toast shown with `group`. */
  dismissGroup(group: string): void;
  /** Runs the Undo of the newest toast that still shows one; false when none does. */
  undoLatest(): boolean;
}

interface ShownToast extends ToastOptions {
  id: string;
}

const ToastContext = createContext<ToastApi | null>(null);

export function ToastProvider({ children }: { children: ReactNode }) {
  const [toasts, setToasts] = useState<ShownToast[]>([]);
  const shown = useRef<ShownToast[]>([]);
  const timers = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  const seq = useRef(0);

  const publish = useCallback((next: ShownToast[]) => {
    shown.current = next;
    setToasts(next);
  }, []);

  const forget = useCallback((id: string) => {
    clearTimeout(timers.current.get(id));
    timers.current.delete(id);
  }, []);

  const dismiss = useCallback(
    (id: string) => {
      forget(id);
      publish(shown.current.filter((t) => t.id !== id));
    },
    [forget, publish],
  );

  const dismissGroup = useCallback(
    (group: string) => {
      const gone = shown.current.filter((t) => t.group === group);
      if (!gone.length) return;
      for (const t of gone) forget(t.id);
      publish(shown.current.filter((t) => t.group !== group));
    },
    [forget, publish],
  );

  const show = useCallback(
    (options: ToastOptions) => {
      const id = `toast-${++seq.current}`;
      const next = [...shown.current, { ...options, id }];
      while (next.length > MAX_VISIBLE) forget(next.shift()!.id);
      const duration = options.duration ?? DEFAULT_DURATION;
      if (duration > 0)
        timers.current.set(
          id,
          setTimeout(() => dismiss(id), duration),
        );
      publish(next);
      return id;
    },
    [dismiss, forget, publish],
  );

  const undoLatest = useCallback(() => {
    const latest = [...shown.current].reverse().find((t) => t.action?.label === 'Undo');
    if (!latest) return false;
    latest.action!.onClick();
    dismiss(latest.id);
    return true;
  }, [dismiss]);

  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const handle of pending.values()) clearTimeout(handle);
      pending.clear();
    };
  }, []);

  const api = useMemo(() => ({ show, dismiss, dismissGroup, undoLatest }), [show, dismiss, dismissGroup, undoLatest]);
  return (
    <ToastContext.Provider value={api}>
      {children}
      <div className="toast-stack" role="region" aria-label="Notifications">
        {toasts.map((t) => (
          <div key={t.id} className="toast" data-tone={t.tone ?? 'default'} role="status" aria-live="polite">
            <span className="toast-message">{shownText(t.message)}</span>
            {t.action ? (
              <>
                <span className="toast-sep" aria-hidden="true">
                  ·
                </span>
                <button
                  type="button"
                  className="toast-action"
                  onClick={() => {
                    t.action!.onClick();
                    dismiss(t.id);
                  }}
                >
                  {t.action.label}
                </button>
              </>
            ) : null}
          </div>
        ))}
      </div>
    </ToastContext.Provider>
  );
}

export function useToast(): ToastApi {
  const api = useContext(ToastContext);
  if (!api) throw new Error('useToast must be used inside <ToastProvider>');
  return api;
}
