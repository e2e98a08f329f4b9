// The update offer: version, change log, install button or progress, error box, close.
import { X } from 'lucide-preact';
import { useEffect, useRef } from 'preact/hooks';

import { t, LocaleStore } from '../i18n';
import { formatSize } from '../lib/format';
import { useStore } from '../lib/use-store';
import { VpnStore } from '../stores/vpn';
import { cleanChangelog } from './changelog';
import type { UpdateController, UpdateProgress } from './update';

function progressText(p: UpdateProgress): string {
  const locale = LocaleStore.getState().locale;
  const size = (n: number) => formatSize(n, locale);
  const speed = p.speed !== null ? ` · ${t('updateSpeed', size(p.speed))}` : '';
  if (p.total > 0) return `${Math.round(p.percent)}% ${size(p.downloaded)} / ${size(p.total)}${speed}`;
  if (p.downloaded === 0 && p.speed === null) return t('updateConnecting');
  return size(p.downloaded) + speed;
}

export function UpdateBanner({ update }: { update: UpdateController }) {
  const s = useStore(update.store, (x) => x);
  const status = useStore(VpnStore, (v) => v.state);
  const autoStarted = useRef(false);

  // The automatic install runs once, when the offer asks for it and no tunnel is up.
  useEffect(() => {
    if (!s.autoStart || autoStarted.current || !(status === 'disconnected' || status === 'error')) return;
    autoStarted.current = true;
    void update.install();
  }, [s.autoStart, status]);

  if (!s.shown || !s.offer) return null;
  const lines = cleanChangelog(s.offer.changelog);
  const p = s.progress;
  return (
    <section class="update-banner glass" data-testid="update-banner">
      <div class="update-head">
        <span class="update-title">
          {t('updateAvailable')} <b>v{s.offer.version}</b>
        </span>
        <button type="button" class="icon-button" data-testid="update-close" aria-label={t('close')} title={t('close')} onClick={update.close}>
          <X size={14} />
        </button>
      </div>
      {!s.installRunning && lines.length > 0 && (
        <ul class="update-changelog">
          {lines.map((l, i) => (
            <li key={i} data-testid="update-changelog">
              {l}
            </li>
          ))}
        </ul>
      )}
      {s.error !== null && (
        <div class="update-error" data-testid="update-error" role="alert">
          {s.error}
        </div>
      )}
      {s.installRunning && p ? (
        <div class="update-progress">
          <div class="update-bar">
            <div class="update-fill" style={{ width: `${p.total > 0 ? Math.max(2, p.percent) : 100}%` }} />
          </div>
          <span class="update-progress-text">{progressText(p)}</span>
        </div>
      ) : (
        <button type="button" class="btn-primary" data-testid="update-install" onClick={() => void update.install()}>
          {t('updateBtn')}
        </button>
      )}
    </section>
  );
}
