import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ToastProvider, useToast, type ToastApi } from '../../src/components/Toast';

let api: ToastApi;
function Grab() {
  // eslint-disable-next-line react-hooks/globals -- the test's handle on the provider's API
  api = useToast();
  return null;
}

const messages = () => screen.queryAllByRole('status').map((t) => t.querySelector('.toast-message')!.textContent);

beforeEach(() => {
  vi.useFakeTimers();
  render(
    <ToastProvider>
      <Grab />
    </ToastProvider>,
  );
});
afterEach(() => vi.useRealTimers());

describe('toasts', () => {
  it('go away after five seconds by default', () => {
    act(() => void api.show({ message: 'Archived' }));
    act(() => vi.advanceTimersByTime(4999));
    expect(messages()).toEqual(['Archived']);
    act(() => vi.advanceTimersByTime(1));
    expect(messages()).toEqual([]);
  });

  it('show at most three; a fourth pushes out the oldest, and its timer', () => {
    const ids: string[] = [];
    act(() => {
      for (const m of ['one', 'two', 'three', 'four']) ids.push(api.show({ message: m, duration: 0 }));
    });
    expect(ids).toEqual(['toast-1', 'toast-2', 'toast-3', 'toast-4']);
    expect(messages()).toEqual(['two', 'three', 'four']);
    act(() => void api.show({ message: 'five', duration: 1000 }));
    expect(messages()).toEqual(['three', 'four', 'five']);
    act(() => vi.advanceTimersByTime(1000));
    expect(messages()).toEqual(['three', 'four']);
  });

  it('a duration of 0 stays until dismissed', () => {
    let id = '';
    act(() => void (id = api.show({ message: 'Update ready', duration: 0 })));
    act(() => vi.advanceTimersByTime(60_000));
    expect(messages()).toEqual(['Update ready']);
    act(() => api.dismiss(id));
    expect(messages()).toEqual([]);
  });

  it('the action runs and dismisses the toast', () => {
    const undo = vi.fn();
    act(() => void api.show({ message: 'Archived', action: { label: 'Undo', onClick: undo } }));
    fireEvent.click(screen.getByRole('button', { name: 'Undo' }));
    expect(undo).toHaveBeenCalledTimes(1);
    expect(messages()).toEqual([]);
  });

  it('marks the danger tone and names the stack', () => {
    act(() => void api.show({ message: 'Archive failed', tone: 'danger' }));
    expect(screen.getByRole('status')).toHaveAttribute('data-tone', 'danger');
    expect(screen.getByRole('region', { name: 'Notifications' })).toContainElement(screen.getByRole('status'));
  });
});

describe('useToast outside its provider', () => {
  it('fails at once', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => render(<Grab />)).toThrow('useToast must be used inside <ToastProvider>');
  });
});
