// Keys typed while an on-demand view's module is still on its way reach the
// view once it is in. The calendar's module here arrives when the test lets it.
import { act, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, expect, it, vi } from 'vitest';
import { App } from '../../src/app/App';
import type { Backend } from '../../src/backend';
import { DesktopBackend } from '../../src/backend/desktop';
import { createFixtureTransport } from '../../src/fixture/fixtureTransport';
import { createQueryClient } from '../../src/queries/client';
import { DEFAULT_MAIL_VIEW, useNavigation } from '../../src/stores/navigation';
import { useSelection } from '../../src/stores/selection';

let backend: Promise<Backend>;
vi.mock('../../src/queries/backendClient', () => ({ backendClient: () => backend }));

let arrive: () => void = () => {};
const arrived = new Promise<void>((resolve) => (arrive = resolve));
vi.mock('../../src/features/calendar/CalendarView', async (importOriginal) => {
  await arrived;
  return importOriginal();
});

beforeEach(() => {
  backend = Promise.resolve(new DesktopBackend(createFixtureTransport({ latencyMs: 0 })));
  useNavigation.setState({ view: DEFAULT_MAIL_VIEW, composerDraft: null, lastMailView: null, searchThreadAccount: null });
  useSelection.getState().reset();
});

it('"g c" then "w" opens the week, though the calendar was still loading when "w" was pressed', async () => {
  const user = userEvent.setup();
  render(<App client={createQueryClient()} />);
  await screen.findByRole('navigation', { name: 'Mailboxes' });
  await waitFor(() => expect(useNavigation.getState().view).toMatchObject({ kind: 'mail', mailboxId: 'Ma-inbox' }));
  await user.keyboard('gcw');
  expect(screen.getByRole('status', { name: 'Loading calendar' })).toBeInTheDocument();
  await act(async () => arrive());
  const views = await screen.findByRole('radiogroup', { name: 'Calendar view' });
  await waitFor(() => expect(views.querySelector('[aria-checked="true"]')).toHaveTextContent('Week'));
});
