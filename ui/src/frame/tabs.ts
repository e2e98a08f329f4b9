// The tabs of the bottom navigation, in their order.
import type { MainKey } from '../i18n';

export type TabId = 'connect' | 'stats' | 'logs' | 'settings' | 'account';

export const TABS: readonly { id: TabId; label: MainKey }[] = [
  { id: 'connect', label: 'navProxy' },
  { id: 'stats', label: 'navTraffic' },
  { id: 'logs', label: 'navLogs' },
  { id: 'settings', label: 'navSettings' },
  { id: 'account', label: 'navAccount' },
];
