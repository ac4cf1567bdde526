// Drop-down and context menus from one list of entries. Both menu kinds share
// the renderer; only the primitives differ.
import * as RadixContext from '@radix-ui/react-context-menu';
import * as RadixDropdown from '@radix-ui/react-dropdown-menu';
import type { LucideIcon } from 'lucide-react';
import { ChevronRight } from 'lucide-react';
import { cloneElement, useLayoutEffect, useRef, useState, type MouseEvent, type ReactElement, type ReactNode } from 'react';
import { recoverFocusSoon } from '../lib/focus';
import type { BindingId } from '../keyboard/registry';
import { KeysCover } from '../keyboard/useKeys';
import { Icon } from './Icon';
import { Kbd } from './Kbd';

export type MenuEntry =
  | {
      type?: 'item';
      icon?: LucideIcon;
      label: string;
      /** The key that does the same outside the menu; its hint is the registry's. */
      binding?: BindingId;
      variant?: 'default' | 'danger';
      disabled?: boolean;
      onSelect: () => void;
    }
  | { type: 'separator' }
  | { type: 'label'; label: string }
  | { type: 'submenu'; icon?: LucideIcon; label: string; items: MenuEntry[]; disabled?: boolean };

type Primitives = typeof RadixDropdown | typeof RadixContext;

function Slot({ icon }: { icon?: LucideIcon }) {
  return <span className="menu-icon">{icon ? <Icon icon={icon} /> : null}</span>;
}

function Entries({ ui, entries }: { ui: Primitives; entries: MenuEntry[] }): ReactNode {
  return entries.map((entry, i) => {
    if (entry.type === 'separator') return <ui.Separator key={i} className="menu-separator" />;
    if (entry.type === 'label') {
      return (
        <ui.Label key={i} className="menu-label">
          {entry.label}
        </ui.Label>
      );
    }
    if (entry.type === 'submenu') {
      return (
        <ui.Sub key={i}>
          <ui.SubTrigger className="menu-item" disabled={entry.disabled}>
            <Slot icon={entry.icon} />
            <span className="menu-text">{entry.label}</span>
            <Icon icon={ChevronRight} size={14} />
          </ui.SubTrigger>
          <ui.Portal>
            <ui.SubContent className="menu" sideOffset={4} collisionPadding={8}>
              <Entries ui={ui} entries={entry.items} />
            </ui.SubContent>
          </ui.Portal>
        </ui.Sub>
      );
    }
    return (
      <ui.Item key={i} className="menu-item" data-variant={entry.variant ?? 'default'} disabled={entry.disabled} onSelect={entry.onSelect}>
        <Slot icon={entry.icon} />
        <span className="menu-text">{entry.label}</span>
        {entry.binding ? <Kbd binding={entry.binding} /> : null}
      </ui.Item>
    );
  });
}

export function DropdownMenu({
  trigger,
  items,
  align = 'start',
}: {
  trigger: ReactElement;
  items: MenuEntry[];
  align?: 'start' | 'center' | 'end';
}) {
  return (
    <RadixDropdown.Root>
      <RadixDropdown.Trigger asChild>{trigger}</RadixDropdown.Trigger>
      <RadixDropdown.Portal>
        <RadixDropdown.Content className="menu" sideOffset={4} align={align} collisionPadding={8} onCloseAutoFocus={recoverFocusSoon}>
          <KeysCover />
          <Entries ui={RadixDropdown} entries={items} />
        </RadixDropdown.Content>
      </RadixDropdown.Portal>
    </RadixDropdown.Root>
  );
}

type ContextTarget = ReactElement<{ onContextMenu?: (event: MouseEvent<HTMLElement>) => void }>;

/**
 * A right-click menu over `children`. A list draws one per row and most
 * rows are never right-clicked, so the menu's machinery is only mounted by
 * the first right-click, which it then answers; from then on it is there.
 */
export function ContextMenu({ children, items }: { children: ContextTarget; items: MenuEntry[] }) {
  const [first, setFirst] = useState<{ x: number; y: number } | null>(null);
  if (first) {
    return (
      <MountedContextMenu items={items} first={first}>
        {children}
      </MountedContextMenu>
    );
  }
  // The target's own handler runs with the replayed right-click, once.
  return cloneElement(children, {
    onContextMenu: (event: MouseEvent<HTMLElement>) => {
      event.preventDefault();
      setFirst({ x: event.clientX, y: event.clientY });
    },
  });
}

function MountedContextMenu({ children, items, first }: { children: ContextTarget; items: MenuEntry[]; first: { x: number; y: number } }) {
  const trigger = useRef<HTMLElement>(null);
  // The right-click that mounted the menu, given again to the menu's own
  // trigger, so it opens where the pointer was.
  useLayoutEffect(() => {
    trigger.current?.dispatchEvent(
      new window.MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: first.x, clientY: first.y, button: 2 }),
    );
  }, [first]);
  return (
    <RadixContext.Root>
      <RadixContext.Trigger asChild ref={trigger}>
        {children}
      </RadixContext.Trigger>
      <RadixContext.Portal>
        <RadixContext.Content className="menu" collisionPadding={8} onCloseAutoFocus={recoverFocusSoon}>
          <KeysCover />
          <Entries ui={RadixContext} entries={items} />
        </RadixContext.Content>
      </RadixContext.Portal>
    </RadixContext.Root>
  );
}
