// The thread list's mixed-height list lives in the kit beside the plain one.
export { MixedVirtualList, type MixedVirtualListProps } from '../../../components/VirtualList';
