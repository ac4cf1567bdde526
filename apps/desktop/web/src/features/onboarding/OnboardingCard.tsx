// Before the first account exists: the word mark, the version and the sign-in form.
import { useEffect, useState } from 'react';
import { desktopPlatform } from '../../backend/platform';
import { AccountConnectForm } from '../accounts/AccountConnectForm';

/** The version this page was built as. */
export const BUILD_VERSION: string = __VANTLE_VERSION__;

/** How a version is shown, everywhere: "v0.1.0". */
export const versionText = (version: string) => `v${version}`;

/**
 * The application's version as the desktop shell reports it; until it
 * answers (and in a plain browser) the one the page was built as, which is
 * the same build's.
 */
export function useAppVersion(): string {
  const [version, setVersion] = useState(BUILD_VERSION);
  useEffect(() => {
    let live = true;
    void desktopPlatform()
      .then((p) => p?.appVersion())
      .then(
        (v) => {
          if (live && v) setVersion(v);
        },
        () => {},
      );
    return () => {
      live = false;
    };
  }, []);
  return version;
}

export function OnboardingCard({ onDone }: { onDone(): void }) {
  const version = useAppVersion();
  return (
    <main className="onboarding" aria-label="Sign in" data-slot="onboarding">
      <div className="title-bar onboarding-drag" data-drag-region="" />
      <div className="onboarding-card">
        <header className="onboarding-header">
          <h1 className="wordmark">vantle</h1>
          <span className="onboarding-version">{versionText(version)}</span>
        </header>
        <AccountConnectForm onDone={onDone} />
      </div>
    </main>
  );
}
