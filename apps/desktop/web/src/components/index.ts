// The component kit: every view is built from these.
export { Button, IconButton, type ButtonProps, type IconButtonProps } from './Button';
export { CommandPalette, type PaletteAction, type PaletteMailbox } from './CommandPalette';
export { Checkbox, Input, SegmentedControl, Select, Switch, Textarea, type SegmentOption } from './controls';
export { Dialog } from './Dialog';
export { Icon } from './Icon';
export { Kbd } from './Kbd';
export { ContextMenu, DropdownMenu, type MenuEntry } from './Menu';
export { Pane, PaneHeader } from './Pane';
export { Popover } from './Popover';
export { ListRow } from './ListRow';
export { ShortcutOverlay } from './ShortcutOverlay';
export { Badge, Banner, Dot, EmptyState, ErrorBanner, ErrorState, SectionLabel, SkeletonRows, type DotTone } from './small';
export { SplitView, KEYBOARD_STEP } from './SplitView';
export { DEFAULT_DURATION, MAX_VISIBLE, ToastProvider, useToast, type ToastApi, type ToastOptions } from './Toast';
export { Tooltip, TooltipProvider } from './Tooltip';
export { Disclosure, TreeItem } from './TreeItem';
export { VirtualList, type VirtualListHandle } from './VirtualList';
