// The phone screen: finds the phone by the network's gateway, tests its proxy, switches phone
// mode, and takes the address, port and login by hand.
import { CircleCheck, Eye, EyeOff, TriangleAlert } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';

import { t } from '../i18n';
import { useStore } from '../lib/use-store';
import {
  isValid,
  phone,
  phoneMirror,
  PhoneProxyStore,
  portFromInput,
  portText,
  type PhoneSettings,
} from '../phone';
import { VpnStore } from '../stores/vpn';
import { SubHeader, Switch } from './parts';
import { usePhoneNextConnect } from './phone-card';

type Search = 'searching' | 'ready' | 'noGateway' | 'noAnswer' | 'idle';

const TITLES: Record<Search, 'phoneReadyTitle' | 'phoneSearchTitle' | 'phoneNoAnswerTitle' | 'phoneNoGatewayTitle' | 'phoneIdleTitle'> = {
  ready: 'phoneReadyTitle',
  searching: 'phoneSearchTitle',
  noAnswer: 'phoneNoAnswerTitle',
  noGateway: 'phoneNoGatewayTitle',
  idle: 'phoneIdleTitle',
};

// The status card's title; a ready phone shows its latency with " ms" once measured.
export function statusTitle(search: Search, latency: number | null): string {
  if (search !== 'ready') return t(TITLES[search]);
  return latency !== null ? `${t('phoneReadyTitle', latency)} ms` : t('phoneReadyTitle', '—');
}

export function PhoneScreen(props: { onBack(): void }) {
  const [cfg, setCfg] = useState<PhoneSettings>(() => PhoneProxyStore.getState().cfg);
  const [search, setSearch] = useState<Search>('searching');
  const [latency, setLatency] = useState<number | null>(null);
  const [unavailable, setUnavailable] = useState(false);
  const [showPassword, setShowPassword] = useState(false);
  const [error, setError] = useState('');
  const [gateway, setGateway] = useState<string | null>(null);
  const [manualOpen, setManualOpen] = useState(false);
  const [authOpen, setAuthOpen] = useState(false);
  // Values the asynchronous steps need as they are now, not as they were when they started.
  const live = useRef({ mounted: true, edited: false, unavailable: false, cfg });
  live.current.cfg = cfg;

  const keep = (s: PhoneSettings) => {
    live.current.cfg = s;
    setCfg(s);
    PhoneProxyStore.getState().storeSettings(s);
  };
  const markUnavailable = () => {
    live.current.unavailable = true;
    setUnavailable(true);
    setSearch('idle');
  };

  async function runSearch(start: PhoneSettings): Promise<void> {
    const L = live.current;
    setSearch('searching');
    setLatency(null);
    setError('');
    const found = await phone.detectGateway();
    if (!L.mounted) return;
    setGateway(found);
    let s = start;
    if (found !== null && !L.edited && found !== s.host) {
      s = { ...s, host: found, port: s.port > 0 ? s.port : 1080 };
      keep(s);
      if (s.enabled) {
        const r = await phone.setPhoneProxy(s);
        if (!L.mounted) return;
        if (!r.ok) {
          if (r.unavailable) return markUnavailable();
          setError(r.message);
        }
      }
    }
    if (!isValid(s)) {
      setSearch('noGateway');
      return;
    }
    const r = await phone.testPhoneProxy(s);
    if (!L.mounted) return;
    if (r.ok) {
      setLatency(r.value);
      setSearch('ready');
    } else if (r.unavailable) {
      markUnavailable();
    } else {
      setError(r.message);
      setSearch(found !== null ? 'noAnswer' : 'noGateway');
    }
  }

  useEffect(() => {
    const L = live.current;
    L.mounted = true;
    void (async () => {
      const r = await phone.getPhoneProxy();
      if (!L.mounted) return;
      let s: PhoneSettings;
      if (r.ok) {
        s = r.value;
        keep(s);
      } else if (r.unavailable) {
        return markUnavailable();
      } else {
        s = phoneMirror.read();
        live.current.cfg = s;
        setCfg(s);
      }
      await runSearch(s);
    })();
    return () => {
      L.mounted = false;
    };
  }, []);

  const toggle = async (on: boolean) => {
    if (live.current.unavailable) return;
    const s = { ...live.current.cfg, enabled: on };
    keep(s);
    const r = await phone.setPhoneProxy(s);
    if (!live.current.mounted) return;
    if (!r.ok) {
      if (r.unavailable) return markUnavailable();
      setError(r.message);
    }
    if (on) await runSearch(s);
  };

  const edit = (patch: Partial<PhoneSettings>) => {
    live.current.edited = true;
    keep({ ...live.current.cfg, ...patch });
    setLatency(null);
    setError('');
    setSearch('idle');
  };

  const searching = search === 'searching';
  const valid = isValid(cfg);
  const title = statusTitle(search, latency);
  // While connected the traffic goes where the running session sends it, whatever was saved since.
  const session = useStore(VpnStore, (st) => (st.state === 'connected' ? st.sessionPhone : null));
  const next = usePhoneNextConnect();
  const desc =
    search === 'ready'
      ? t((session ?? cfg.enabled) ? 'phoneActiveDesc' : 'phoneReadyDesc')
      : t({ searching: 'phoneSearchDesc', noAnswer: 'phoneNoAnswerDesc', noGateway: 'phoneNoGatewayDesc', idle: 'phoneIdleDesc' }[search] as 'phoneIdleDesc');

  return (
    <div class="screen" data-screen="phone">
      <SubHeader title={t('phoneTitle')} backTestid="phone-back" onBack={props.onBack} />
      {unavailable && (
        <div class="notice amber" data-testid="phone-unavailable">
          {t('phoneUnavailable')}
        </div>
      )}
      <section class="glass block">
        <div class="row">
          <div class="row-text">
            <span class="row-label">{t('phoneToggle')}</span>
            <span class="row-desc">{t('phoneToggleDesc')}</span>
          </div>
          <Switch
            testid="phone-toggle"
            label={t('phoneToggle')}
            on={cfg.enabled}
            disabled={unavailable || (!cfg.enabled && !valid)}
            onChange={(on) => void toggle(on)}
          />
        </div>
        {!valid && !searching && (
          <p class="note amber" data-testid="phone-fill-first">{t('phoneFillFirst')}</p>
        )}
        {next !== null && (
          <p class="note amber" data-testid="phone-next">{next}</p>
        )}
      </section>
      <section class="glass block" data-search={search}>
        <div class="row start">
          <span class={`status-icon ${search === 'ready' ? 'green' : searching ? '' : 'amber'}`} data-testid="phone-status-icon" aria-hidden="true">
            {search === 'ready' ? <CircleCheck size={18} /> : searching ? <span class="spinner small" /> : <TriangleAlert size={18} />}
          </span>
          <span class="row-label" data-testid="phone-status-title">{title}</span>
        </div>
        <p class="row-desc" data-testid="phone-status-desc">{desc}</p>
        {search !== 'ready' && error !== '' && <p class="note red" data-testid="phone-error">{error}</p>}
        <button
          type="button"
          class="btn-secondary"
          data-testid="phone-retry"
          disabled={searching || unavailable}
          onClick={() => void runSearch(live.current.cfg)}
        >
          {searching ? (
            <>
              <span class="spinner small" aria-hidden="true" />
              {t('phoneChecking')}
            </>
          ) : (
            t('phoneRetry')
          )}
        </button>
      </section>
      <section class="glass block">
        <button type="button" class="section-toggle" data-testid="phone-manual-toggle" aria-expanded={manualOpen ? 'true' : 'false'} onClick={() => setManualOpen(!manualOpen)}>
          <span class="row-label">{t('phoneManualTitle')}</span>
          <span class="row-desc">{t('phoneManualDesc')}</span>
        </button>
        <div hidden={!manualOpen}>
          <label class="field">
            <span>{t('phoneHost')}</span>
            <input class="text-input mono" data-testid="phone-host" placeholder={gateway ?? ''} value={cfg.host} onInput={(e) => edit({ host: e.currentTarget.value })} />
          </label>
          {gateway !== null && gateway !== cfg.host && (
            <button type="button" class="note-button" data-testid="phone-gateway-hint" onClick={() => edit({ host: gateway })}>
              {`${t('phoneGatewayHint')}: ${gateway}`}
            </button>
          )}
          <label class="field">
            <span>{t('phonePort')}</span>
            <input
              class="text-input mono"
              data-testid="phone-port"
              inputMode="numeric"
              maxLength={5}
              placeholder="1080"
              value={portText(cfg.port)}
              onInput={(e) => {
                const port = portFromInput(e.currentTarget.value);
                e.currentTarget.value = portText(port);
                edit({ port });
              }}
            />
          </label>
        </div>
      </section>
      <section class="glass block">
        <button type="button" class="section-toggle" data-testid="phone-auth-toggle" aria-expanded={authOpen ? 'true' : 'false'} onClick={() => setAuthOpen(!authOpen)}>
          <span class="row-label">{t('phoneAuthTitle')}</span>
          <span class="row-desc">{t('phoneAuthDesc')}</span>
        </button>
        <div hidden={!authOpen}>
          <label class="field">
            <span>{t('phoneLogin')}</span>
            <input class="text-input" data-testid="phone-login" value={cfg.username} onInput={(e) => edit({ username: e.currentTarget.value })} />
          </label>
          <label class="field">
            <span>{t('phonePassword')}</span>
            <span class="row">
              <input
                class="text-input"
                data-testid="phone-password"
                type={showPassword ? 'text' : 'password'}
                placeholder={cfg.passwordSet && cfg.password === '' ? t('phonePasswordSaved') : ''}
                value={cfg.password}
                onInput={(e) => edit({ password: e.currentTarget.value })}
              />
              <button
                type="button"
                class="icon-button"
                data-testid="phone-password-eye"
                aria-label={t(showPassword ? 'shareHide' : 'shareShow')}
                title={t(showPassword ? 'shareHide' : 'shareShow')}
                onClick={() => setShowPassword(!showPassword)}
              >
                {showPassword ? <EyeOff size={16} aria-hidden="true" /> : <Eye size={16} aria-hidden="true" />}
              </button>
            </span>
          </label>
        </div>
      </section>
      <footer class="row-desc">
        <p>{t('phoneCoverage')}</p>
        <p>{t('phoneApplyNote')}</p>
      </footer>
    </div>
  );
}
