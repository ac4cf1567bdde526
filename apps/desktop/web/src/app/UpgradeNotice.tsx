// What the window shows while the shell upgrades the mail database at the
// start (the search index built anew, minutes for a large mailbox): how far
// it got, over the frame, whose reads wait for the upgrade to end.
import { useEffect, useState } from 'react';
import { desktopPlatform, type DesktopPlatform, type UpgradeState } from '../backend/platform';

export function UpgradeNotice({ platform = desktopPlatform() }: { platform?: Promise<DesktopPlatform | null> }) {
  const [state, setState] = useState<UpgradeState | null>(null);
  useEffect(() => {
    let live = true;
    let heard = false;
    let off = () => {};
    void platform.then((p) => {
      if (!p || !live) return;
      // Listening first, so that no step falls between the two; a step
      // heard is newer than the answer to the question.
      off = p.onUpgrade((next) => {
        heard = true;
        if (live) setState(next);
      });
      p.upgradeState().then(
        (now) => {
          if (live && !heard) setState(now);
        },
        // A shell that cannot say has no upgrade to show.
        () => {},
      );
    });
    return () => {
      live = false;
      off();
    };
  }, [platform]);
  if (!state) return null;
  return (
    <div className="upgrade-notice" role="status" aria-live="polite">
      Upgrading the mail database… {state.percent}%
    </div>
  );
}
