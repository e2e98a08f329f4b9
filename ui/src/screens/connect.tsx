import { Check, LayoutGrid, List, MonitorSmartphone, Pin, Power, RefreshCw, Users } from 'lucide-preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';

import { invoke } from '../bridge';
import type { LinkCause } from '../diag/cause';
import { t } from '../i18n';
import { FadingNotice } from '../lib/fade';
import { flagUrl } from '../lib/flags';
import { FreshText } from '../lib/fresh';
import { formatCount, formatDuration, formatRate, latencyColor } from '../lib/format';
import { useEverySecond } from '../lib/timers';
import { useStore } from '../lib/use-store';
import { dictionaries, LocaleStore } from '../i18n';
import { telemetry, vpn, VpnStore } from '../stores/vpn';
import { PhoneBadge, PhoneCard, PhoneNextConnect, usePhoneEffects, usePhoneMode } from './phone-card';
import { displayName, flagCode, idOf, liveMarks, listOrder, loadTotals, type ServerRecord } from '../vpn/servers';
import type { VpnState } from '../vpn/store';

const LOOK: Record<VpnState['state'], { color: string; glow: string; pulse: boolean }> = {
  disconnected: { color: '#4b5563', glow: 'rgba(75,85,99,0.3)', pulse: false },
  connecting: { color: '#f59e0b', glow: 'rgba(245,158,11,0.4)', pulse: true },
  connected: { color: '#22c55e', glow: 'rgba(34,197,94,0.4)', pulse: true },
  disconnecting: { color: '#f59e0b', glow: 'rgba(245,158,11,0.4)', pulse: true },
  error: { color: '#E60012', glow: 'rgba(230,0,18,0.4)', pulse: false },
};

// While connected the orb shows the link's health: green only while traffic passes.
const LINK_LOOK: Record<'unstable' | 'blocked', { color: string; glow: string }> = {
  unstable: { color: '#f59e0b', glow: 'rgba(245,158,11,0.4)' },
  blocked: { color: '#E60012', glow: 'rgba(230,0,18,0.4)' },
};

const PHASES: Record<string, string> = {
  config: 'phaseConfig',
  scanning: 'phaseScanning',
  starting: 'phaseStarting',
  routes: 'phaseRoutes',
  probing: 'phaseProbing',
  racing: 'phaseRacing',
  tunnel: 'phaseTunnel',
};
const KINDS: Record<string, string> = { xhttp: 'transportKindXhttp', vision: 'transportKindVision', plain: 'transportKindPlain' };

function reasonText(r: Record<string, unknown>): string {
  const loss = typeof r.lossPct === 'number' ? r.lossPct : 0;
  switch (r.kind) {
    case 'degraded':
      return loss > 0
        ? t('switchReasonDegraded', loss, Math.max(1, typeof r.minutes === 'number' ? r.minutes : 1))
        : t('switchReasonSilent');
    case 'silent':
      return t('switchReasonSilent');
    case 'noloc':
      return t('switchReasonNoloc');
    case 'returned':
      return t('switchReasonReturned');
    case 'nolocBack':
      return t('switchReasonNolocBack');
    default:
      return t('transportSwitched');
  }
}

function mainAction() {
  const st = VpnStore.getState();
  if (st.state === 'disconnecting' || st.connectPhase === 'config') return;
  if (st.state === 'connected' || st.state === 'connecting') void vpn.disconnect();
  else void vpn.connect();
}

function LiveSpeed() {
  const locale = useStore(LocaleStore, (s) => s.locale);
  const prev = useRef<{ rx: number; tx: number; at: number } | null>(null);
  const [rates, setRates] = useState<{ down: number; up: number } | null>(null);
  const [shown, setShown] = useState(true);
  const ask = () => {
    void invoke<unknown>('tunnel_traffic').then(
      (v) => {
        const c = v as { rx?: unknown; tx?: unknown } | null;
        if (!c || typeof c.rx !== 'number' || typeof c.tx !== 'number') {
          setShown(false);
          return;
        }
        const at = Date.now();
        telemetry.traffic(c.rx, c.tx, at);
        setShown(true);
        const p = prev.current;
        prev.current = { rx: c.rx, tx: c.tx, at };
        if (!p) return;
        const secs = (at - p.at) / 1000;
        if (secs <= 0) return;
        const down = Math.max(0, (c.rx - p.rx) / secs);
        const up = Math.max(0, (c.tx - p.tx) / secs);
        // The same rates keep the same record, so an idle tunnel redraws nothing each second.
        setRates((r) => (r && r.down === down && r.up === up ? r : { down, up }));
      },
      () => setShown(false),
    );
  };
  useEffect(ask, []);
  useEverySecond(ask);
  if (!shown) return null;
  return (
    <div class="status-speed" data-testid="status-speed">
      <span>
        ↓ <FreshText text={formatRate(rates?.down ?? 0, locale)} />
      </span>{' '}
      <span>
        ↑ <FreshText text={formatRate(rates?.up ?? 0, locale)} />
      </span>
    </div>
  );
}

// The connected time writes its line itself, a new text node each second (see FreshText), with
// no render of the component: a window left open on this screen runs that once a second for
// hours, and the renderer's diff of the line was about two fifths of the page's script then.
function Timer({ since }: { since: number }) {
  const line = useRef<HTMLSpanElement>(null);
  const show = () => line.current?.replaceChildren(formatDuration(Date.now() - since));
  useLayoutEffect(show, [since]);
  useEverySecond(show);
  return (
    <div class="status-timer" data-testid="status-timer">
      {/* The text goes into a span of its own: in WebKit a change of the contained box's own
          children lays out and repaints the whole column of texts around it, not its one line. */}
      <span ref={line} />
    </div>
  );
}

function StatusBlock() {
  const st = useStore(VpnStore, (s) => s);
  const locale = useStore(LocaleStore, (s) => s.locale);
  const waiting = st.state === 'disconnecting' || st.connectPhase === 'config';
  const connected = st.state === 'connected';
  const link = connected ? (st.linkHealth ?? 'ok') : null;
  const look = link === 'unstable' || link === 'blocked' ? { ...LOOK.connected, ...LINK_LOOK[link] } : LOOK[st.state];
  const phone = usePhoneMode();
  const busy = st.state === 'connecting' || st.state === 'disconnecting';
  let phase: string | null = null;
  if (st.state === 'connecting' && st.connectPhase) {
    if (st.phaseProgress && st.phaseProgress.total > 0) phase = t('phaseRacingCount', st.phaseProgress.done, st.phaseProgress.total);
    else if (PHASES[st.connectPhase]) phase = t(PHASES[st.connectPhase]!);
  }
  const at = st.activeTransport;
  // While the configuration is fetched a click does nothing, so the button asks to wait; from
  // the tunnel's start on a click cancels.
  const button = waiting ? 'disconnectingBtn' : st.state === 'connecting' ? 'connectingBtn' : connected ? 'disconnectBtn' : 'connectBtn';
  const wouldConnect = !connected && st.state !== 'connecting' && st.state !== 'disconnecting';
  return (
    <div class={`status ${connected ? 'status-connected' : ''}`}>
      <button
        type="button"
        class={`orb ${waiting ? 'waiting' : ''}`}
        data-testid="orb"
        data-link={link ?? undefined}
        aria-label={t(button)}
        title={t(button)}
        style={{ background: look.color, '--orb-color': look.color, boxShadow: `0 0 24px ${look.glow}`, width: connected ? 54 : 92, height: connected ? 54 : 92 }}
        onClick={mainAction}
      >
        {/* A few rings after each change of the look, then still: a ring that never rests
            repaints the window many times a second for as long as it is open. */}
        {look.pulse && <span class="orb-ring" key={`${st.state}:${link ?? ''}`} aria-hidden="true" />}
        {busy ? <span class="orb-spinner" /> : <Power class="orb-power" size={connected ? 22 : 34} strokeWidth={2.5} />}
      </button>
      <div class="status-texts">
        <div class="status-text" data-testid="status-text" style={{ color: look.color }}>
          {t(st.state)}
        </div>
        {connected && st.connectedSince !== null && <Timer since={st.connectedSince} />}
        {phase !== null && (
          <div class="status-phase" data-testid="status-phase">
            {phase}
          </div>
        )}
        {phone ? (
          <PhoneBadge />
        ) : (
          connected && (
            <div class="status-server" data-testid="status-server" title={displayName(st.selectedServer, locale)}>
              {displayName(st.selectedServer, locale)}
            </div>
          )
        )}
        <PhoneNextConnect />
        {connected && <LiveSpeed />}
        {connected && at && at.rung > 0 && (
          <div class="status-transport" data-testid="status-transport">
            {t('transportRung', t(at.viaRelay ? 'transportViaRelay' : 'transportDirect'), KINDS[at.transport] ? t(KINDS[at.transport]!) : at.transport, at.rung + 1, at.rungCount)}
          </div>
        )}
      </div>
      <button
        type="button"
        class={`connect-button ${wouldConnect ? 'go' : 'stop'} ${waiting ? 'waiting' : ''}`}
        data-testid="connect-button"
        onClick={mainAction}
      >
        {t(button)}
      </button>
    </div>
  );
}

const NO_KEY_TEXTS: readonly string[] = [dictionaries.main.ru.errorNoKeyOrServer, dictionaries.main.en.errorNoKeyOrServer].map(String);

// A blocked link's notice names the cause the engine gives (the diagnostics screen's), and
// advises another server only when the list has one to offer.
function blockedText(cause: LinkCause | null, servers: number): string {
  if (cause === 'network') return t('linkNoNetwork');
  if (cause === 'checking') return t('linkBlockedChecking');
  return t(servers > 1 ? 'linkBlocked' : 'linkBlockedOne');
}

function Notices() {
  const st = useStore(VpnStore, (s) => s);
  const connected = st.state === 'connected';
  const link = connected && !st.dpiMitm && (st.linkHealth === 'blocked' || (st.linkHealth === 'unstable' && !st.transportNotice));
  // Without a key or a server the way forward is to load the account data again.
  const noKey = st.error !== null && NO_KEY_TEXTS.includes(st.error);
  return (
    <div class="notices">
      <FadingNotice
        on={Boolean(st.error)}
        tone="red"
        testid="notice-error"
        text={st.error ?? ''}
        action={noKey ? { label: t('reloadAccountData'), testid: 'notice-reload', onClick: () => void vpn.loadData(true) } : undefined}
      />
      <FadingNotice on={connected && st.transportNotice && !st.switchReason} tone="amber" testid="notice-transport" text={t('transportSwitched')} />
      <FadingNotice on={connected && Boolean(st.switchReason)} tone="amber" testid="notice-reason" text={st.switchReason ? reasonText(st.switchReason) : ''} />
      <FadingNotice on={connected && st.dpiMitm} tone="amber" testid="notice-dpi" text={t('dpiMitm')} />
      <FadingNotice
        on={link}
        tone={st.linkHealth === 'blocked' ? 'red' : 'amber'}
        testid="notice-link"
        text={st.linkHealth === 'blocked' ? blockedText(st.linkCause, st.servers.length) : t('linkUnstable')}
      />
    </div>
  );
}

function Latency({ id }: { id: string }) {
  const p = useStore(VpnStore, (s) => s.pings[id]);
  const marked = useStore(VpnStore, (s) => id in liveMarks(s.serverFailures, Date.now()));
  if (p === 'loading') return <span class="server-latency" data-testid="server-latency"><span class="spinner-small" /></span>;
  if (!marked && typeof p === 'object' && p !== null) {
    const ms = p.tcpMs ?? p.tlsMs;
    return (
      <span class="server-latency" data-testid="server-latency" style={{ color: latencyColor(ms) }}>
        {`${ms} ms`}
      </span>
    );
  }
  return <span class="server-latency" data-testid="server-latency">—</span>;
}

// A load figure with the icon that says what it counts; the tooltip names it in full.
function LoadCount({ kind, n, tip, testid }: { kind: 'users' | 'devices'; n: number; tip: string; testid?: string }) {
  const Icon = kind === 'users' ? Users : MonitorSmartphone;
  return (
    <span class="load-count" data-testid={testid} data-kind={kind} title={tip}>
      <Icon size={12} aria-hidden="true" />
      {formatCount(n)}
    </span>
  );
}

function Tile({ s, grid, inert }: { s: ServerRecord; grid: boolean; inert: boolean }) {
  const locale = useStore(LocaleStore, (x) => x.locale);
  const selected = useStore(VpnStore, (x) => idOf(x.selectedServer) === idOf(s));
  const pins = useStore(VpnStore, (x) => x.pinnedServerIds);
  const id = idOf(s);
  const pinAt = pins.indexOf(id);
  const pinned = pinAt >= 0;
  const code = flagCode(s);
  const url = code ? flagUrl(code) : null;
  const w = grid ? 16 : 22;
  const name = displayName(s, locale);
  const users = typeof s.active_users === 'number' ? s.active_users : typeof s.online_users === 'number' ? s.online_users : null;
  const togglePin = (e: Event) => {
    e.stopPropagation();
    e.preventDefault();
    vpn.togglePinnedServer(id);
  };
  const pinLabel = t(pinned ? 'unpinServer' : 'pinServer');
  // The tile is drawn by its parts; a button under them takes the click and the keyboard for the
  // whole tile, and the pin is a button of its own above it.
  return (
    <div
      class={`server-tile ${selected ? 'selected' : ''} ${inert ? 'inert' : ''}`}
      data-testid="server-tile"
      data-server-id={id}
      data-selected={selected ? 'true' : 'false'}
    >
      <button
        type="button"
        class="server-select"
        data-testid="server-select"
        aria-label={name}
        aria-pressed={selected ? 'true' : 'false'}
        disabled={inert}
        onClick={() => !inert && vpn.selectServer(s)}
      />
      {url ? (
        <img class="server-flag" data-testid="server-flag" src={url} alt="" style={{ width: w, height: (w * 3) / 4, borderRadius: 3 }} />
      ) : (
        <span class="server-flag" data-testid="server-flag">
          {(typeof s.name === 'string' ? s.name : '').slice(0, 2).toUpperCase()}
        </span>
      )}
      <span class="server-name" data-testid="server-name" title={name}>
        {name}
      </span>
      <button
        type="button"
        class={`server-pin ${pinned ? 'pinned' : ''}`}
        data-testid="server-pin"
        data-pinned={pinned ? 'true' : 'false'}
        aria-label={pinLabel}
        aria-pressed={pinned ? 'true' : 'false'}
        title={pinLabel}
        onClick={togglePin}
      >
        {/* Pinned: a filled pin in the accent colour; unpinned: an outline in grey. */}
        <Pin size={14} fill={pinned ? 'currentColor' : 'none'} aria-hidden="true" />
        {pinned && pins.length > 1 ? <span class="pin-number">{pinAt + 1}</span> : null}
      </button>
      <span class="server-check">{selected && <Check size={14} strokeWidth={3} aria-hidden="true" />}</span>
      <span class="server-meta">
        <Latency id={id} />
        {users !== null && <LoadCount kind="users" n={users} tip={t('activeUsers')} />}
        {typeof s.active_devices === 'number' && <LoadCount kind="devices" n={s.active_devices} tip={t('activeDevices')} />}
      </span>
    </div>
  );
}

function ServerList() {
  const servers = useStore(VpnStore, (s) => s.servers);
  const pins = useStore(VpnStore, (s) => s.pinnedServerIds);
  const view = useStore(VpnStore, (s) => s.serverView);
  const auto = useStore(VpnStore, (s) => s.autoRefreshMs);
  const pinging = useStore(VpnStore, (s) => s.isPinging);
  const state = useStore(VpnStore, (s) => s.state);
  const locale = useStore(LocaleStore, (s) => s.locale);
  const inert = state === 'connected' || state === 'connecting' || state === 'disconnecting';
  const totals = loadTotals(servers);
  const ordered = listOrder(servers, pins, locale);
  const autoOn = auto > 0;
  const viewTip = t(view === 'list' ? 'serversViewGrid' : 'serversViewList');
  return (
    <section class="servers">
      <div class="servers-header">
        <span class="servers-title">{t('servers')}</span>
        {servers.length > 0 && (
          <>
            <span class="servers-count" data-testid="servers-count">{servers.length}</span>
            {totals.users !== null && <LoadCount kind="users" n={totals.users} tip={t('activeUsersTotal')} testid="servers-users" />}
            {totals.devices !== null && <LoadCount kind="devices" n={totals.devices} tip={t('activeDevicesTotal')} testid="servers-devices" />}
            <span class="servers-spacer" />
            <button
              type="button"
              class="icon-button"
              data-testid="view-toggle"
              aria-label={viewTip}
              title={viewTip}
              onClick={() => vpn.setServerView(view === 'list' ? 'grid' : 'list')}
            >
              {view === 'list' ? <LayoutGrid size={16} aria-hidden="true" /> : <List size={16} aria-hidden="true" />}
            </button>
            <button
              type="button"
              class={`toggle-button ${autoOn ? 'on' : ''}`}
              data-testid="autorefresh-toggle"
              aria-pressed={autoOn ? 'true' : 'false'}
              title={t('autoRefresh')}
              onClick={() => vpn.setAutoRefreshMs(autoOn ? 0 : 1000)}
            >
              <span class="toggle-dot" aria-hidden="true" />
              {t(autoOn ? 'autoRefreshOn' : 'autoRefreshOff')}
            </button>
            <button
              type="button"
              data-testid="refresh-now"
              class={`icon-button ${pinging ? 'pulse' : ''}`}
              aria-label={t('refreshNow')}
              title={t('refreshNow')}
              onClick={() => !VpnStore.getState().isPinging && void vpn.refreshServerData()}
            >
              <RefreshCw size={16} aria-hidden="true" />
            </button>
          </>
        )}
      </div>
      {servers.length === 0 ? (
        <div class="no-servers" data-testid="no-servers">
          {t('noServers')}
        </div>
      ) : (
        <div class={`server-list ${view === 'grid' ? 'grid' : ''}`} data-testid="server-list">
          {ordered.map((s) => (
            <Tile key={idOf(s)} s={s} grid={view === 'grid'} inert={inert} />
          ))}
        </div>
      )}
    </section>
  );
}

export function ConnectScreen() {
  const phone = usePhoneMode();
  usePhoneEffects();
  // In phone mode no server latency is measured, and the figures already shown go away; when
  // the mode in force turns back to the server list (a phone session ended), it is measured.
  const phoneBefore = useRef(phone);
  useEffect(() => {
    if (phone || phoneBefore.current) void vpn.pingAll(false);
    phoneBefore.current = phone;
  }, [phone]);
  const ids = useStore(VpnStore, (s) => s.servers.map(idOf).join('\n'));
  useEffect(() => {
    if (ids !== '') void vpn.pingAll(false);
  }, [ids]);
  useEffect(() => {
    const onVisible = () => document.visibilityState !== 'hidden' && void vpn.checkStatus();
    document.addEventListener('visibilitychange', onVisible);
    return () => document.removeEventListener('visibilitychange', onVisible);
  }, []);
  return (
    <div class="screen" data-screen="connect">
      <StatusBlock />
      <Notices />
      {phone ? <PhoneCard /> : <ServerList />}
    </div>
  );
}
