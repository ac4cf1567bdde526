import { act, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { DesktopPlatform, UpgradeState } from '../../src/backend/platform';
import { UpgradeNotice } from '../../src/app/UpgradeNotice';

// The shell's side: the state it answers, and the events it sends.
function shell(now: UpgradeState | null) {
  const listeners: Array<(s: UpgradeState | null) => void> = [];
  const platform = {
    upgradeState: async () => now,
    onUpgrade(listener: (s: UpgradeState | null) => void) {
      listeners.push(listener);
      return () => listeners.splice(listeners.indexOf(listener), 1);
    },
  } as unknown as DesktopPlatform;
  return { platform: Promise.resolve(platform), send: (s: UpgradeState | null) => listeners.forEach((l) => l(s)), listeners };
}

describe('the upgrade notice', () => {
  it('shows how far the upgrade got, step by step, and goes once it is over', async () => {
    const s = shell({ percent: 12 });
    const view = render(<UpgradeNotice platform={s.platform} />);
    expect(await screen.findByRole('status')).toHaveTextContent('Upgrading the mail database… 12%');
    act(() => s.send({ percent: 57 }));
    expect(screen.getByRole('status')).toHaveTextContent('Upgrading the mail database… 57%');
    act(() => s.send(null));
    expect(screen.queryByRole('status')).toBeNull();
    view.unmount();
    expect(s.listeners).toHaveLength(0);
  });

  it('shows nothing when no upgrade is under way, or outside the shell', async () => {
    const s = shell(null);
    render(<UpgradeNotice platform={s.platform} />);
    await act(async () => {});
    expect(screen.queryByRole('status')).toBeNull();
    render(<UpgradeNotice platform={Promise.resolve(null)} />);
    await act(async () => {});
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('an upgrade that ended before the answer came stays ended', async () => {
    const s = shell({ percent: 99 });
    render(<UpgradeNotice platform={s.platform} />);
    // The end arrives while the state is still being asked for.
    await act(async () => {
      await Promise.resolve();
      s.send(null);
    });
    await act(async () => {});
    expect(screen.queryByRole('status')).toBeNull();
  });
});
