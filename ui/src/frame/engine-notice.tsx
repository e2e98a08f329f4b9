// The notice under the title bar about the window's link to the tunnel service: shown while
// the link is down (whatever tab is open), and for a few seconds once it is back.
import { t } from '../i18n';
import { useStore } from '../lib/use-store';
import { VpnStore } from '../stores/vpn';

export function EngineNotice() {
  const link = useStore(VpnStore, (s) => s.engineLink);
  const back = useStore(VpnStore, (s) => s.engineBack);
  if (link === 'down') {
    return (
      <div class="engine-notice" data-testid="engine-notice" data-engine-link="down" role="status">
        {t('engineLinkLost')}
      </div>
    );
  }
  if (link === 'up' && back) {
    return (
      <div class="engine-notice back" data-testid="engine-notice" data-engine-link="up" role="status">
        {t('engineLinkBack')}
      </div>
    );
  }
  return null;
}
