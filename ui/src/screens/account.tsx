// The account screen: the profile card, the traffic of this period, how the user signed in,
// and the two actions (approve another device, sign out).
import { useEffect, useState } from 'preact/hooks';

import { ep } from '../api';
import { LocaleStore, t } from '../i18n';
import { formatAccountSize } from '../lib/format';
import { useStore } from '../lib/use-store';
import { AuthStore } from '../stores/auth';
import { ScreenHeading } from './placeholder';
import { ScannerDialog } from './scanner';

const PROVIDERS: Record<string, string> = {
  google: 'Google',
  x: 'X (Twitter)',
  telegram: 'Telegram',
  discord: 'Discord',
  steam: 'Steam',
  vk: 'ВКонтакте',
  max: 'MAX',
};

const TIER_COLOURS: Record<string, string> = { free: '#9ca3af', pro: '#E60012', ultra: '#facc15' };

const text = (v: unknown) => (typeof v === 'string' ? v : '');

export function avatarLetter(user: Record<string, unknown>): string {
  return (text(user.username) || text(user.email) || 'U').charAt(0).toUpperCase();
}

// The used share of the limit in percent (1–100), or 3 without a limit.
export function trafficShare(used: number, limit: number | null): number {
  if (limit === null) return 3;
  return Math.min(100, Math.max(1, (used / limit) * 100));
}

function limitOf(q: Record<string, unknown>): number | null {
  const l = q.traffic_limit;
  return typeof l === 'number' && Number.isFinite(l) && l > 0 ? l : null;
}

export function AccountScreen() {
  const user = useStore(AuthStore, (s) => s.user);
  const locale = useStore(LocaleStore, (s) => s.locale);
  const [quota, setQuota] = useState<Record<string, unknown> | null>(null);
  const [scanning, setScanning] = useState(false);

  useEffect(() => {
    let live = true;
    ep.quota().then(
      (q) => live && q && typeof q === 'object' && setQuota(q),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);

  if (!user) {
    return (
      <div class="screen" data-screen="account">
        <ScreenHeading title="account" />
      </div>
    );
  }
  const tier = text(user.subscription_tier) || 'free';
  const tierKey = `tier${tier.charAt(0).toUpperCase()}${tier.slice(1)}`;
  const provider = text(user.oauth_provider);
  const used = quota && typeof quota.traffic_used === 'number' ? quota.traffic_used : 0;
  const limit = quota ? limitOf(quota) : null;
  return (
    <div class="screen account" data-screen="account">
      <ScreenHeading title="account" />
      <div class="glass account-card">
        <div class="account-avatar" data-testid="account-avatar">
          {avatarLetter(user)}
        </div>
        <div class="account-who">
          <div class="account-name" data-testid="account-name">
            {text(user.username) || t('user')}
          </div>
          <div class="muted" data-testid="account-email">
            {text(user.email)}
          </div>
        </div>
        <span class="tier-badge" data-testid="account-tier" style={{ color: TIER_COLOURS[tier] ?? '#9ca3af', borderColor: TIER_COLOURS[tier] ?? '#9ca3af' }}>
          {t(tierKey) || tier}
        </span>
      </div>
      {quota && (
        <div class="glass account-traffic-card">
          <div class="account-traffic-head">
            <span>{t('traffic')}</span>
            <span data-testid="account-traffic">
              {formatAccountSize(used, locale)} / {limit === null ? '∞' : formatAccountSize(limit, locale)}
            </span>
          </div>
          <div class="traffic-bar">
            <div class="traffic-fill" style={{ width: `${trafficShare(used, limit)}%` }} />
          </div>
        </div>
      )}
      {provider && (
        <div class="muted" data-testid="account-login-via">
          {t('loginVia')} {PROVIDERS[provider] ?? provider}
        </div>
      )}
      <button type="button" class="btn-primary" data-testid="btn-scan" onClick={() => setScanning(true)}>
        {t('scanLinkDevice')}
      </button>
      <button type="button" class="btn-secondary" data-testid="btn-logout" onClick={() => void AuthStore.getState().logout()}>
        {t('logout')}
      </button>
      {scanning && <ScannerDialog onClose={() => setScanning(false)} />}
    </div>
  );
}
