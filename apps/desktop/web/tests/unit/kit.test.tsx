import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { SegmentedControl } from '../../src/components/controls';
import { ContextMenu } from '../../src/components/Menu';
import { SplitView } from '../../src/components/SplitView';
import { TreeItem } from '../../src/components/TreeItem';
import { MixedVirtualList } from '../../src/components/VirtualList';

function Split({ side = 'left' as 'left' | 'right', onSize = vi.fn() }) {
  const [size, setSize] = useState(380);
  return (
    <SplitView
      size={size}
      onSizeChange={(s) => {
        onSize(s);
        setSize(s);
      }}
      min={340}
      max={480}
      defaultSize={400}
      side={side}
    >
      <div>one</div>
      <div>two</div>
    </SplitView>
  );
}

const divider = () => screen.getByRole('separator', { name: 'Resize panes' });

describe('the split view', () => {
  it('follows a drag from where it started and stops at the bounds', () => {
    render(<Split />);
    fireEvent.pointerDown(divider(), { button: 0, clientX: 500, pointerId: 1 });
    fireEvent.pointerMove(divider(), { clientX: 540, pointerId: 1 });
    expect(divider()).toHaveAttribute('aria-valuenow', '420');
    fireEvent.pointerMove(divider(), { clientX: 900, pointerId: 1 });
    expect(divider()).toHaveAttribute('aria-valuenow', '480');
    fireEvent.pointerMove(divider(), { clientX: 0, pointerId: 1 });
    expect(divider()).toHaveAttribute('aria-valuenow', '340');
    fireEvent.pointerUp(divider(), { pointerId: 1 });
    fireEvent.pointerMove(divider(), { clientX: 700, pointerId: 1 });
    expect(divider()).toHaveAttribute('aria-valuenow', '340');
  });

  it('ignores a drag with another button', () => {
    const onSize = vi.fn();
    render(<Split onSize={onSize} />);
    fireEvent.pointerDown(divider(), { button: 2, clientX: 500 });
    fireEvent.pointerMove(divider(), { clientX: 540 });
    expect(onSize).not.toHaveBeenCalled();
  });

  it.each([
    ['left', 'ArrowRight', 396],
    ['left', 'ArrowLeft', 364],
    ['right', 'ArrowRight', 364],
    ['right', 'ArrowLeft', 396],
    ['left', 'Home', 340],
    ['left', 'End', 480],
  ] as const)('a %s pane: %s', (side, key, expected) => {
    render(<Split side={side} />);
    fireEvent.keyDown(divider(), { key });
    expect(divider()).toHaveAttribute('aria-valuenow', String(expected));
  });

  it('a double click restores the default size', () => {
    render(<Split />);
    fireEvent.keyDown(divider(), { key: 'End' });
    fireEvent.doubleClick(divider());
    expect(divider()).toHaveAttribute('aria-valuenow', '400');
  });
});

describe('the segmented control', () => {
  function Segments() {
    const [value, setValue] = useState<'a' | 'b' | 'c'>('c');
    return (
      <SegmentedControl
        aria-label="Density"
        value={value}
        onChange={setValue}
        options={[
          { value: 'a', label: 'A' },
          { value: 'b', label: 'B' },
          { value: 'c', label: 'C' },
        ]}
      />
    );
  }
  const checked = () => screen.getByRole('radio', { checked: true }).textContent;

  it('wraps at the ends, jumps with Home and End, and moves the focus with the selection', () => {
    render(<Segments />);
    const group = screen.getByRole('radiogroup', { name: 'Density' });
    fireEvent.keyDown(group, { key: 'ArrowRight' });
    expect(checked()).toBe('A');
    expect(screen.getByRole('radio', { name: 'A' })).toHaveFocus();
    fireEvent.keyDown(group, { key: 'ArrowLeft' });
    expect(checked()).toBe('C');
    fireEvent.keyDown(group, { key: 'Home' });
    expect(checked()).toBe('A');
    fireEvent.keyDown(group, { key: 'End' });
    expect(checked()).toBe('C');
    expect(screen.getAllByRole('radio').map((r) => r.tabIndex)).toEqual([-1, -1, 0]);
  });
});

describe('tree rows', () => {
  it('with both handlers, the chevron toggles and the rest of the row navigates', () => {
    const onToggle = vi.fn();
    const onClick = vi.fn();
    render(<TreeItem depth={2} label="Projects" count={3} collapsed onToggle={onToggle} onClick={onClick} />);
    fireEvent.click(screen.getByRole('button', { name: 'Expand' }));
    fireEvent.click(screen.getByRole('button', { name: /Projects/ }));
    expect(onToggle).toHaveBeenCalledTimes(1);
    expect(onClick).toHaveBeenCalledTimes(1);
    expect(screen.getByText('3')).toBeInTheDocument();
  });
});

describe('the virtual list', () => {
  it('asks for more at its end, and again once a re-read that cut the load short is over', () => {
    const more = vi.fn();
    const list = (fetching: boolean, items = ['a', 'b', 'c']) => (
      <MixedVirtualList
        items={items}
        itemHeight={() => 20}
        getKey={(item) => item}
        renderRow={(item) => <div>{item}</div>}
        onEndReached={more}
        endReachedKey={fetching}
      />
    );
    const { rerender } = render(list(false));
    expect(more).toHaveBeenCalledTimes(1);
    // A re-read starts, then ends: the list, still at its end, asks again.
    rerender(list(true));
    rerender(list(false));
    expect(more).toHaveBeenCalledTimes(3);
    // Redrawn with nothing changed, it does not.
    rerender(list(false));
    expect(more).toHaveBeenCalledTimes(3);
  });
});

describe('the context menu', () => {
  it('is mounted by the first right-click, which it answers where the pointer was, and stays', async () => {
    const opened = vi.fn();
    const chosen = vi.fn();
    render(
      <ContextMenu items={[{ label: 'Archive', onSelect: chosen }]}>
        <div data-testid="row" onContextMenu={opened}>
          a row
        </div>
      </ContextMenu>,
    );
    expect(document.querySelector('[data-state]')).toBeNull();
    fireEvent.contextMenu(screen.getByTestId('row'), { clientX: 40, clientY: 60 });
    const menu = await screen.findByRole('menu');
    expect(opened).toHaveBeenCalledTimes(1);
    fireEvent.click(within(menu).getByRole('menuitem', { name: 'Archive' }));
    expect(chosen).toHaveBeenCalledTimes(1);
    await waitFor(() => expect(screen.queryByRole('menu')).toBeNull());

    // The second right-click goes to the menu itself.
    fireEvent.contextMenu(screen.getByTestId('row'), { clientX: 10, clientY: 10 });
    await screen.findByRole('menu');
    expect(opened).toHaveBeenCalledTimes(2);
  });
});
