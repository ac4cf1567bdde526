// The behaviour preferences, kept in local storage under `vantle-settings`
// in the same form as `vantle-ui`. The reading pane follows the mark-read
// timing; the image policy and the undo window are kept as stored but not
// offered, since remote images stay blocked and the core's undo window is fixed.
import { create } from 'zustand';
import { createJSONStorage, persist } from 'zustand/middleware';

export type MarkReadTiming = 'immediate' | 'after-1s' | 'after-3s' | 'manual';
export type ImagePolicy = 'block' | 'contacts' | 'always';
export type UndoWindowSec = 5 | 10 | 30;

export interface BehaviourSettings {
  markRead: MarkReadTiming;
  imagePolicy: ImagePolicy;
  undoWindowSec: UndoWindowSec;
}

export interface SettingsStore extends BehaviourSettings {
  setMarkRead(value: MarkReadTiming): void;
  setImagePolicy(value: ImagePolicy): void;
  setUndoWindowSec(value: UndoWindowSec): void;
}

export const SETTINGS_STORAGE_KEY = 'vantle-settings';
export const SETTINGS_DEFAULTS: BehaviourSettings = { markRead: 'immediate', imagePolicy: 'block', undoWindowSec: 10 };

const ALLOWED: { [K in keyof BehaviourSettings]: ReadonlyArray<BehaviourSettings[K]> } = {
  markRead: ['immediate', 'after-1s', 'after-3s', 'manual'],
  imagePolicy: ['block', 'contacts', 'always'],
  undoWindowSec: [5, 10, 30],
};

export const useSettings = create<SettingsStore>()(
  persist(
    (set) => ({
      ...SETTINGS_DEFAULTS,
      setMarkRead: (markRead) => set({ markRead }),
      setImagePolicy: (imagePolicy) => set({ imagePolicy }),
      setUndoWindowSec: (undoWindowSec) => set({ undoWindowSec }),
    }),
    {
      name: SETTINGS_STORAGE_KEY,
      version: 0,
      storage: createJSONStorage(() => localStorage),
      partialize: ({ markRead, imagePolicy, undoWindowSec }) => ({ markRead, imagePolicy, undoWindowSec }),
      // Field by field over the defaults; a value this version does not know is dropped.
      merge: (stored, current) => {
        if (!stored || typeof stored !== 'object') return current;
        const known = Object.fromEntries(
          Object.entries(stored as Record<string, unknown>).filter(
            ([key, value]) => key in ALLOWED && (ALLOWED[key as keyof BehaviourSettings] as readonly unknown[]).includes(value),
          ),
        );
        return { ...current, ...known };
      },
    },
  ),
);
