// The views the first screen does not show, each an on-demand module: the
// page's main script holds the frame, the thread list and what they need,
// so it parses and runs quickly; a view's module is fetched (from the
// shell's memory) the first time it is shown, and the likely next ones in
// idle time once the first view is on screen.
import { lazy, type ComponentType } from 'react';

function view<P extends object>(load: () => Promise<ComponentType<P>>) {
  const Lazy = lazy(async () => ({ default: await load() }));
  return Object.assign(Lazy, { preload: load });
}

export const ThreadView = view(() => import('../features/mail/ReadingPane/ThreadView').then((m) => m.ThreadView));
export const Composer = view(() => import('../features/mail/Composer/Composer').then((m) => m.Composer));
export const SearchMode = view(() => import('../features/search/SearchMode').then((m) => m.SearchMode));
export const CalendarView = view(() => import('../features/calendar/CalendarView').then((m) => m.CalendarView));
export const ContactsView = view(() => import('../features/contacts/ContactsView').then((m) => m.ContactsView));
export const SettingsView = view(() => import('../features/settings/SettingsView').then((m) => m.SettingsView));
export const OutboxView = view(() => import('../features/outbox/OutboxView').then((m) => m.OutboxView));
export const OnboardingCard = view(() => import('../features/onboarding/OnboardingCard').then((m) => m.OnboardingCard));
/** The sign-in form alone, for signing in again after the server refused the credentials. */
export const AccountConnectForm = view(() => import('../features/accounts/AccountConnectForm').then((m) => m.AccountConnectForm));

/** The views a user most often opens next: fetched and run while the page is idle. */
export function preloadLikelyViews(): void {
  const idle = (fn: () => void) =>
    'requestIdleCallback' in globalThis ? requestIdleCallback(fn, { timeout: 5000 }) : setTimeout(fn, 1000);
  idle(() => {
    void ThreadView.preload().then(() => idle(() => void Composer.preload().then(() => idle(() => void SearchMode.preload()))));
  });
}
