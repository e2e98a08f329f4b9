import { useEffect, useState } from 'preact/hooks';

import { LocaleStore, t } from '../i18n';
import { formatSize } from '../lib/format';
import { useStore } from '../lib/use-store';
import { VpnStore } from '../stores/vpn';
import { ScreenHeading } from './placeholder';

const TIERS: Record<string, string> = { pro: 'tierPro', ultra: 'tierUltra' };

export function StatsScreen() {
  const quota = useStore(VpnStore, (s) => s.quota);
  const locale = useStore(LocaleStore, (s) => s.locale);
  const tier = quota && typeof quota.tier === 'string' ? t(TIERS[quota.tier] ?? 'tierFree') : '—';
  const used = quota && typeof quota.traffic_used === 'number' ? quota.traffic_used : 0;
  const limit = quota && typeof quota.traffic_limit === 'number' && quota.traffic_limit > 0 ? quota.traffic_limit : null;
  const pct = limit ? Math.min((used / limit) * 100, 100) : 0;
  const [grown, setGrown] = useState(0);
  useEffect(() => {
    const id = requestAnimationFrame(() => setGrown(pct));
    return () => cancelAnimationFrame(id);
  }, [pct]);
  return (
    <div class="screen" data-screen="stats">
      <ScreenHeading title="stats" />
      <div class="card">
        <div class="card-title">{t('subscription')}</div>
        <div class="stats-tier" data-testid="stats-tier">
          {tier}
        </div>
        <div class="card-label">{t('tier')}</div>
      </div>
      <div class="card">
        <div class="card-title">{t('traffic')}</div>
        {quota ? (
          <>
            <div class="card-label">{t('totalUsed')}</div>
            <div class="stats-traffic" data-testid="stats-traffic">
              {formatSize(used, locale)}
              {limit ? ` / ${formatSize(limit, locale)}` : ' (∞)'}
            </div>
            {limit && (
              <div class="bar">
                <div
                  class="bar-fill"
                  style={{
                    width: `${grown}%`,
                    transition: 'width 0.6s ease',
                    background: pct > 80 ? 'linear-gradient(90deg, #E60012, #ff4444)' : 'linear-gradient(90deg, #E60012, #B30010)',
                  }}
                />
              </div>
            )}
          </>
        ) : (
          <div class="card-empty">{t('noData')}</div>
        )}
      </div>
    </div>
  );
}
