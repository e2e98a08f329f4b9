// The connect screen's phone parts: the card that stands in for the server list while phone
// mode is active, and the badge in the status block.
import { useEffect, useRef, useState } from 'preact/hooks';

import { t } from '../i18n';
import { useStore } from '../lib/use-store';
import { isActive, PhoneProxyStore } from '../phone';
import { VpnStore } from '../stores/vpn';

// Phone mode as the connect screen shows it: the running session's own while connected (the
// backend fixed it at the connect), else the saved setting.
export function usePhoneMode(): boolean {
  const saved = useStore(PhoneProxyStore, (s) => isActive(s.cfg));
  const session = useStore(VpnStore, (s) => (s.state === 'connected' ? s.sessionPhone : null));
  return session ?? saved;
}

// While a session runs with another mode than the saved setting: the line that says the
// setting applies at the next connect.
export function usePhoneNextConnect(): string | null {
  const saved = useStore(PhoneProxyStore, (s) => isActive(s.cfg));
  const session = useStore(VpnStore, (s) => (s.state === 'connected' ? s.sessionPhone : null));
  if (session === null || session === saved) return null;
  return t(saved ? 'phoneNextConnectOn' : 'phoneNextConnectOff');
}

export function PhoneNextConnect() {
  const text = usePhoneNextConnect();
  if (text === null) return null;
  return (
    <div class="status-next" data-testid="phone-next">
      {text}
    </div>
  );
}

export function PhoneBadge() {
  const latency = useStore(PhoneProxyStore, (s) => s.latencyMs);
  return (
    <div class="status-server" data-testid="phone-badge">
      {t('phoneModeBadge')}
      {latency !== null && ` · ${latency} ms`}
    </div>
  );
}

// Reads the backend's phone settings when the connect screen opens, and measures the phone
// while the mode is active: once those settings are in (the local mirror has no password, so a
// test through it would be answered for settings already replaced), and again whenever its
// address or the connected state changes. A change during a measurement is measured after it.
export function usePhoneEffects(): void {
  const key = useStore(PhoneProxyStore, (s) => (isActive(s.cfg) ? `${s.cfg.host.trim()}:${s.cfg.port}` : ''));
  const connected = useStore(VpnStore, (s) => s.state === 'connected');
  const checking = useStore(PhoneProxyStore, (s) => s.checking);
  const [synced, setSynced] = useState(false);
  const wanted = useRef(false);
  useEffect(() => {
    let live = true;
    void PhoneProxyStore.getState()
      .sync()
      .catch(() => undefined)
      .then(() => live && setSynced(true));
    return () => void (live = false);
  }, []);
  useEffect(() => {
    if (synced && key !== '') wanted.current = true;
  }, [synced, key, connected]);
  useEffect(() => {
    if (!wanted.current || checking) return;
    wanted.current = false;
    void PhoneProxyStore.getState().measure();
  }, [synced, key, connected, checking]);
}

export function PhoneCard() {
  const st = useStore(PhoneProxyStore, (s) => s);
  return (
    <section class="glass block" data-testid="phone-card">
      <h2 class="block-title">{t('phoneRouteTitle')}</h2>
      <span class="row-label">{t('phoneRouteCardTitle')}</span>
      <p class="row-desc">{t('phoneRouteDesc')}</p>
      <p class="mono" data-testid="phone-card-address">{`${st.cfg.host.trim()}:${st.cfg.port}`}</p>
      <p class={st.failed && !st.checking ? 'note amber' : 'note'} data-testid="phone-card-status">
        {st.checking
          ? t('phoneRouteChecking')
          : st.failed
            ? t('phoneRouteFailed')
            : st.latencyMs !== null
              ? `${t('phoneRouteLatency')}: ${st.latencyMs} ms`
              : t('phoneRouteLatency')}
      </p>
      <button type="button" class="btn-secondary" data-testid="phone-card-check" disabled={st.checking} onClick={() => void PhoneProxyStore.getState().measure()}>
        {t('phoneRouteCheck')}
      </button>
      <p class="row-desc">{t('phoneRouteNoPing')}</p>
    </section>
  );
}
