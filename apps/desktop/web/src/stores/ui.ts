// The interface preferences, kept in local storage under `vantle-ui` as
// {"state": {...}, "version": 0} and merged over the defaults field by field.
// Stored values are used as read; the setters clamp what they store.
import { create } from 'zustand';
import { createJSONStorage, persist } from 'zustand/middleware';

export type Theme = 'dark' | 'light' | 'system';
export type Density = 'default' | 'compact';
export type Layout = 'three-pane' | 'two-pane';

export interface UiPreferences {
  theme: Theme;
  density: Density;
  layout: Layout;
  sidebarCollapsed: boolean;
  sidebarWidth: number;
  threadListWidth: number;
}

export interface UiStore extends UiPreferences {
  setTheme(theme: Theme): void;
  setDensity(density: Density): void;
  cycleLayout(): void;
  toggleSidebar(): void;
  setSidebarWidth(px: number): void;
  setThreadListWidth(px: number): void;
}

export const UI_STORAGE_KEY = 'vantle-ui';
export const SIDEBAR_WIDTH = { min: 180, max: 320 } as const;
export const THREAD_LIST_WIDTH = { min: 340, max: 480 } as const;

export const UI_DEFAULTS: UiPreferences = {
  theme: 'dark',
  density: 'default',
  layout: 'three-pane',
  sidebarCollapsed: false,
  sidebarWidth: 240,
  threadListWidth: 380,
};

const clamp = (value: number, { min, max }: { min: number; max: number }) => Math.min(max, Math.max(min, value));

export const useUi = create<UiStore>()(
  persist(
    (set) => ({
      ...UI_DEFAULTS,
      setTheme: (theme) => set({ theme }),
      setDensity: (density) => set({ density }),
      cycleLayout: () => set((s) => ({ layout: s.layout === 'three-pane' ? 'two-pane' : 'three-pane' })),
      toggleSidebar: () => set((s) => ({ sidebarCollapsed: !s.sidebarCollapsed })),
      setSidebarWidth: (px) => set({ sidebarWidth: clamp(px, SIDEBAR_WIDTH) }),
      setThreadListWidth: (px) => set({ threadListWidth: clamp(px, THREAD_LIST_WIDTH) }),
    }),
    {
      name: UI_STORAGE_KEY,
      version: 0,
      storage: createJSONStorage(() => localStorage),
      partialize: ({ theme, density, layout, sidebarCollapsed, sidebarWidth, threadListWidth }) => ({
        theme,
        density,
        layout,
        sidebarCollapsed,
        sidebarWidth,
        threadListWidth,
      }),
      merge: (stored, current) => {
        if (!stored || typeof stored !== 'object') return current;
        const known = Object.fromEntries(Object.entries(stored as Record<string, unknown>).filter(([key]) => key in UI_DEFAULTS));
        return { ...current, ...known };
      },
    },
  ),
);
