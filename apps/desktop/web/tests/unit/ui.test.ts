import { afterEach, describe, expect, it, vi } from 'vitest';
import { applyTheme, resolveTheme } from '../../src/app/theme';

async function freshStore() {
  vi.resetModules();
  return (await import('../../src/stores/ui')).useUi;
}

afterEach(() => localStorage.clear());

describe('the interface preferences', () => {
  it('are stored under vantle-ui as {"state": …, "version": 0}', async () => {
    const useUi = await freshStore();
    useUi.getState().setTheme('light');
    useUi.getState().cycleLayout();
    const stored = JSON.parse(localStorage.getItem('vantle-ui')!);
    expect(stored).toEqual({
      state: { theme: 'light', density: 'default', layout: 'two-pane', sidebarCollapsed: false, sidebarWidth: 240, threadListWidth: 380 },
      version: 0,
    });
  });

  it('are read back at start, merged over the defaults field by field, as stored', async () => {
    localStorage.setItem('vantle-ui', JSON.stringify({ state: { theme: 'system', sidebarWidth: 500, bogus: 1 }, version: 0 }));
    const useUi = await freshStore();
    expect(useUi.getState()).toMatchObject({ theme: 'system', sidebarWidth: 500, layout: 'three-pane', threadListWidth: 380 });
    expect('bogus' in useUi.getState()).toBe(false);
  });

  it('fall back to the defaults when the stored text is unreadable', async () => {
    localStorage.setItem('vantle-ui', '{not json');
    const useUi = await freshStore();
    expect(useUi.getState()).toMatchObject({ theme: 'dark', sidebarWidth: 240 });
  });

  it.each([
    [
      'sidebar',
      'setSidebarWidth',
      'sidebarWidth',
      [
        [100, 180],
        [999, 320],
        [250, 250],
      ],
    ],
    [
      'thread list',
      'setThreadListWidth',
      'threadListWidth',
      [
        [0, 340],
        [481, 480],
        [400, 400],
      ],
    ],
  ] as const)('the %s width is clamped when set', async (_name, setter, field, cases) => {
    const useUi = await freshStore();
    for (const [given, kept] of cases) {
      useUi.getState()[setter](given);
      expect(useUi.getState()[field]).toBe(kept);
    }
  });

  it('cycle the layout and toggle the sidebar', async () => {
    const useUi = await freshStore();
    useUi.getState().cycleLayout();
    useUi.getState().cycleLayout();
    useUi.getState().toggleSidebar();
    expect(useUi.getState()).toMatchObject({ layout: 'three-pane', sidebarCollapsed: true });
  });
});

describe('the theme', () => {
  it.each([
    ['dark', false, 'dark'],
    ['light', false, 'light'],
    ['system', true, 'light'],
    ['system', false, 'dark'],
  ] as const)('%s with a light preference %s is %s', (theme, light, expected) => {
    expect(resolveTheme(theme, light)).toBe(expected);
  });

  it('is set on the root element', () => {
    const root = document.createElement('html');
    applyTheme('light', root);
    expect(root.dataset.theme).toBe('light');
  });
});
