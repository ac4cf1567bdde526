import { act, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { useThemeEffect } from '../../src/app/theme';
import { UI_DEFAULTS, useUi } from '../../src/stores/ui';

afterEach(() => {
  useUi.setState(UI_DEFAULTS);
  delete document.documentElement.dataset.theme;
});

describe('the theme on the page', () => {
  it('"system" follows a change of the colour-scheme preference while running', () => {
    const listeners = new Set<() => void>();
    const media = {
      matches: false,
      addEventListener: (_: string, l: () => void) => listeners.add(l),
      removeEventListener: (_: string, l: () => void) => listeners.delete(l),
    };
    vi.spyOn(window, 'matchMedia').mockImplementation(() => media as unknown as MediaQueryList);
    useUi.setState({ theme: 'system' });
    function Probe() {
      useThemeEffect();
      return null;
    }
    render(<Probe />);
    expect(document.documentElement.dataset.theme).toBe('dark');
    media.matches = true;
    act(() => listeners.forEach((l) => l()));
    expect(document.documentElement.dataset.theme).toBe('light');
    act(() => useUi.getState().setTheme('dark'));
    expect(document.documentElement.dataset.theme).toBe('dark');
    expect(listeners.size).toBe(0);
  });
});

describe('the page entry', () => {
  it('fails without its #root element', async () => {
    vi.resetModules();
    document.body.innerHTML = '';
    await expect(import('../../src/main')).rejects.toThrow('missing #root element');
  });
});
