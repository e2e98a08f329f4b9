import { ChartColumn, Power, ScrollText, Settings, User } from 'lucide-preact';

import { t } from '../i18n';
import { TABS, type TabId } from './tabs';

const ICONS: Record<TabId, typeof Power> = {
  connect: Power,
  stats: ChartColumn,
  logs: ScrollText,
  settings: Settings,
  account: User,
};

export function BottomNav({ tab, onSelect }: { tab: TabId; onSelect: (tab: TabId) => void }) {
  return (
    <nav class="bottom-nav">
      {TABS.map(({ id, label }) => {
        const Icon = ICONS[id];
        return (
          <button
            key={id}
            type="button"
            class={id === tab ? 'nav-tab active' : 'nav-tab'}
            data-testid={`nav-${id}`}
            aria-current={id === tab ? 'page' : undefined}
            onClick={() => onSelect(id)}
          >
            <span class="nav-pill">
              <Icon size={18} />
            </span>
            <span class="nav-label">{t(label)}</span>
          </button>
        );
      })}
    </nav>
  );
}
