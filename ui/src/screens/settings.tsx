// The settings tab: the root view with every setting, and the tunnelling and phone sub-screens.
import { ChevronRight } from 'lucide-preact';
import { useEffect, useState } from 'preact/hooks';

import { appVersion, BUILT_IN_VERSION, invoke } from '../bridge';
import { LocaleStore, t, tt, type Locale } from '../i18n';
import { isRecord } from '../storage/kv';
import { settings, type KsMode } from '../storage/settings';
import { useStore } from '../lib/use-store';
import { PresetsStore, schedulePresetsPush } from '../presets';
import { TunnelRulesStore } from '../rules';
import { VpnStore } from '../stores/vpn';
import { ModeButton, SwitchRow } from './parts';
import { PhoneScreen } from './phone';
import { TunnelScreen } from './tunnel';

const LANGUAGES: readonly { id: Locale; label: string }[] = [
  { id: 'ru', label: 'Русский' },
  { id: 'en', label: 'English' },
];

const KS_MODES: readonly { id: KsMode; label: 'ksModeOff' | 'ksModeStandard' | 'ksModeLockdown'; desc: 'ksOffDesc' | 'ksStandardDesc' | 'ksLockdownDesc' }[] = [
  { id: 'off', label: 'ksModeOff', desc: 'ksOffDesc' },
  { id: 'standard', label: 'ksModeStandard', desc: 'ksStandardDesc' },
  { id: 'lockdown', label: 'ksModeLockdown', desc: 'ksLockdownDesc' },
];

type Sub = 'root' | 'tunnel' | 'phone';

// Settings that only write their storage key (read when the screen opens); automatic connect
// and update also travel with the account presets.
const STORED_SWITCHES = [
  { title: 'autoConnect', desc: 'autoConnectDesc', testid: 'autoconnect-switch', read: settings.autoConnect, write: settings.setAutoConnect, push: true },
  { title: 'autoUpdate', desc: 'autoUpdateDesc', testid: 'autoupdate-switch', read: settings.autoUpdate, write: settings.setAutoUpdate, push: true },
  { title: 'telemetry', desc: 'telemetryDesc', testid: 'telemetry-switch', read: settings.telemetry, write: settings.setTelemetry, push: false },
] as const;

function StoredSwitch(x: (typeof STORED_SWITCHES)[number]) {
  const [on, setOn] = useState(x.read);
  return (
    <SwitchRow
      title={t(x.title)}
      desc={t(x.desc)}
      testid={x.testid}
      on={on}
      onChange={(v) => {
        x.write(v);
        setOn(v);
        if (x.push) schedulePresetsPush();
      }}
    />
  );
}

export function SettingsScreen() {
  const [sub, setSub] = useState<Sub>('root');
  // A sub-screen opens at its top, with its title and back button in sight (the tab's content
  // area keeps the scroll it had on the root view otherwise).
  useEffect(() => {
    document.querySelector('.content')?.scrollTo(0, 0);
  }, [sub]);
  if (sub === 'tunnel') return <TunnelScreen onBack={() => setSub('root')} />;
  if (sub === 'phone') return <PhoneScreen onBack={() => setSub('root')} />;
  return (
    <SettingsRoot
      openTunnel={() => {
        void TunnelRulesStore.getState().fetch();
        setSub('tunnel');
      }}
      openPhone={() => setSub('phone')}
    />
  );
}

interface KsState {
  mode: KsMode;
  rulesPresent: boolean;
  firewallActive: boolean | null;
}

function readKs(v: unknown, prev: KsState): KsState {
  if (!isRecord(v)) return prev;
  const mode = v.mode === 'off' || v.mode === 'standard' || v.mode === 'lockdown' ? v.mode : prev.mode;
  return {
    mode,
    rulesPresent: typeof v.rulesPresent === 'boolean' ? v.rulesPresent : prev.rulesPresent,
    firewallActive: typeof v.firewallActive === 'boolean' ? v.firewallActive : null,
  };
}

// "Updated" with the last sync time, when the presets carry one that parses.
export function presetsSyncedText(at: string | null, locale: Locale): string | undefined {
  if (at === null) return undefined;
  const d = new Date(at);
  if (Number.isNaN(d.getTime())) return undefined;
  const when = d.toLocaleString(locale === 'ru' ? 'ru-RU' : 'en-US', { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' });
  return t('presetsSyncedAt', when);
}

function SettingsRoot(props: { openTunnel(): void; openPhone(): void }) {
  const locale = useStore(LocaleStore, (s) => s.locale);
  const connected = useStore(VpnStore, (s) => s.state === 'connected');
  const presets = useStore(PresetsStore, (s) => s);
  const [version, setVersion] = useState(BUILT_IN_VERSION);
  const [autostart, setAutostart] = useState(false);
  const [ks, setKs] = useState<KsState>(() => ({ mode: settings.ksMode(), rulesPresent: true, firewallActive: null }));

  const refreshKs = async (live: () => boolean) => {
    try {
      const v = await invoke<unknown>('ks_get_mode');
      if (live()) setKs((prev) => readKs(v, prev));
    } catch {
      // the shown mode stays
    }
  };

  const readAutostart = (live: () => boolean) =>
    invoke<unknown>('get_autostart_status').then(
      (v) => live() && setAutostart(v === true),
      () => undefined,
    );

  useEffect(() => {
    let live = true;
    const isLive = () => live;
    void appVersion().then((v) => live && setVersion(v));
    void readAutostart(isLive);
    void refreshKs(isLive);
    return () => {
      live = false;
    };
  }, []);

  const toggleAutostart = (on: boolean) => {
    setAutostart(on);
    invoke('toggle_autostart', { enable: on }).catch(() => setAutostart(!on));
  };

  const chooseKs = (mode: KsMode) => {
    setKs((prev) => ({ ...prev, mode }));
    settings.setKsMode(mode);
    // Full blocking turns launch at login on in the backend: the switch is asked again so it
    // shows that at once.
    void invoke('ks_set_mode', { mode })
      .catch(() => undefined)
      .then(() => Promise.all([refreshKs(() => true), readAutostart(() => true)]));
  };

  const syncedAt = presetsSyncedText(presets.updatedAt, locale);
  const ksDesc = KS_MODES.find((m) => m.id === ks.mode)?.desc ?? 'ksOffDesc';

  return (
    <div class="screen" data-screen="settings">
      <h1 class="screen-title">{t('settings')}</h1>
      <section class="glass row">
        <span class="row-label">{t('language')}</span>
        <div class="mode-group" role="group" aria-label={t('language')}>
          {LANGUAGES.map(({ id, label }) => (
            <ModeButton key={id} active={locale === id} testid={`lang-${id}`} onClick={() => LocaleStore.getState().setLocale(id)}>
              {label}
            </ModeButton>
          ))}
        </div>
      </section>
      <SwitchRow title={t('autostart')} desc={t('autostartDesc')} testid="autostart-switch" on={autostart} onChange={toggleAutostart} />
      <button type="button" class="glass row entry" data-testid="entry-tunnel" onClick={props.openTunnel}>
        <span class="row-text">
          <span class="row-label">{tt('entryTitle')}</span>
          <span class="row-desc">{tt('entryDesc')}</span>
        </span>
        <ChevronRight class="entry-chevron" size={18} aria-hidden="true" />
      </button>
      <button type="button" class="glass row entry" data-testid="entry-phone" onClick={props.openPhone}>
        <span class="row-text">
          <span class="row-label">{t('phoneEntryTitle')}</span>
          <span class="row-desc">{t('phoneEntryDesc')}</span>
        </span>
        <ChevronRight class="entry-chevron" size={18} aria-hidden="true" />
      </button>
      {STORED_SWITCHES.map((x) => (
        <StoredSwitch key={x.testid} {...x} />
      ))}
      <section class="glass block">
        <h2 class="block-title">{t('presetsTitle')}</h2>
        <SwitchRow
          title={t('presetsSaveTitle')}
          desc={t('presetsSaveDesc')}
          testid="presets-save-switch"
          on={presets.saveEnabled}
          onChange={(on) => presets.setSaveEnabled(on)}
        />
        <SwitchRow
          title={t('presetsApplyTitle')}
          desc={t('presetsApplyDesc')}
          testid="presets-apply-switch"
          on={presets.applyEnabled}
          onChange={(on) => presets.setApplyEnabled(on)}
        />
        {presets.status === 'error' ? (
          <p class="note accent" data-testid="presets-status">{t('presetsFailed')}</p>
        ) : syncedAt !== undefined ? (
          <p class="note" data-testid="presets-status">{syncedAt}</p>
        ) : null}
        {presets.appliedFromOther && (
          <button type="button" class="note-button" data-testid="presets-applied" onClick={() => presets.dismissApplied()}>
            {t('presetsApplied')}
          </button>
        )}
      </section>
      <section class="glass block">
        <h2 class="block-title">{t('killSwitch')}</h2>
        <p class="row-desc" data-testid="ks-desc">{t(ksDesc)}</p>
        <div class="mode-group" role="group" aria-label={t('killSwitch')}>
          {KS_MODES.map((m) => (
            <ModeButton key={m.id} active={ks.mode === m.id} testid={`ks-mode-${m.id}`} onClick={() => chooseKs(m.id)}>
              {t(m.label)}
            </ModeButton>
          ))}
        </div>
        {ks.mode !== 'off' && !ks.rulesPresent && connected && (
          <p class="note amber" data-testid="ks-warning">{t('ksNotArmedWarn')}</p>
        )}
      </section>
      <p class="version-line" data-testid="settings-version">{`PELBUX v${version}`}</p>
    </div>
  );
}
