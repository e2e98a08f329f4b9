// The connection store: the tunnel's state as the page shows it, the connect flow, the
// backend's events, and the server half (account data, latency, choice). One page thread:
// overlapping operations are ordered by the connect generation and the busy flag.
import { createStore, type StoreApi } from 'zustand/vanilla';

import { ApiStatusError } from '../api/errors';
import { linkCause, type LinkCause } from '../diag/cause';
import { failureKind } from '../failure';
import { backendFailureText } from '../i18n/backend';
import { isRecord, readJson, writeJson, type KeyValue } from '../storage/kv';
import { K } from '../storage/keys';
import type { Settings } from '../storage/settings';
import { configCopy, connectArgs, ksHosts, StaleProfileError } from './handover';
import {
  chooseServer,
  derivePing,
  entryCacheOf,
  hasEntryProfile,
  idOf,
  liveMarks,
  markedPings,
  mergeEntry,
  portOf,
  ProbeCache,
  probeKey,
  probeSample,
  rankServers,
  type EntryCache,
  type Pings,
  type PingValue,
  type ProbeSample,
  type ServerRecord,
} from './servers';

export type ConnectionState = 'disconnected' | 'connecting' | 'connected' | 'disconnecting' | 'error';
export type LinkHealth = 'ok' | 'unstable' | 'blocked';
export type ReconnectReason = 'manual' | 'selfheal' | 'rev';
type Rec = Record<string, unknown>;

export interface ActiveTransport {
  leg: 'relay' | 'main';
  rung: number;
  rungCount: number;
  viaRelay: boolean;
  transport: 'xhttp' | 'vision' | 'plain';
}

export interface PathEnd {
  id: string | null;
  sni: string | null;
  host: string;
  port: unknown;
}
export interface CurrentPath {
  relay: PathEnd | null;
  main: PathEnd;
}

export interface VpnState {
  state: ConnectionState;
  error: string | null;
  connectedSince: number | null;
  connectPhase: string | null;
  phaseProgress: { done: number; total: number } | null;
  linkHealth: LinkHealth | null;
  // While the link is blocked: the cause the engine's own reading gives (its diagnostics
  // snapshot); null until the engine has one, and while the link is not blocked.
  linkCause: LinkCause | null;
  dpiMitm: boolean;
  switchReason: Rec | null;
  activeTransport: ActiveTransport | null;
  transportNotice: boolean;
  servers: ServerRecord[];
  selectedServer: ServerRecord | null;
  manuallySelected: boolean;
  userTier: string;
  key: Rec | null;
  quota: Rec | null;
  pings: Pings;
  serverFailures: Record<string, number>;
  isPinging: boolean;
  pinnedServerIds: string[];
  serverView: 'list' | 'grid';
  autoRefreshMs: number;
  // Whether the running session goes through the phone, as the backend reports it (fixed at its
  // connect); null while no session is known.
  sessionPhone: boolean | null;
  // The window's link to the tunnel service: null until anything is known of it.
  engineLink: 'up' | 'down' | null;
  // A few seconds after the link came back, so the page can say so.
  engineBack: boolean;
}

export interface VpnDeps {
  invoke: <T = unknown>(cmd: string, args?: Rec) => Promise<T>;
  listen: (event: string, fn: (e: { payload: unknown }) => void) => Promise<unknown>;
  ep: {
    servers: (ms: 6_000 | 8_000 | 12_000) => Promise<Rec>;
    serversRev: () => Promise<Rec>;
    vpnKeys: () => Promise<unknown>;
    provisionKey: () => Promise<Rec>;
    quota: (ms?: number) => Promise<Rec>;
    diagnosticsReport: (body: Rec) => Promise<unknown>;
  };
  fetchConnectConfig: (relay: boolean, serverId?: string | null) => Promise<Rec>;
  lastRelayServer: () => Rec | undefined;
  settings: Settings;
  local: KeyValue;
  token: () => string | null;
  bases: readonly string[];
  phoneMode: () => boolean;
  platform: () => string;
  now: () => number;
  random: () => number;
  visible: () => boolean;
  // Lets the screen draw once between two steps.
  frame: () => Promise<void>;
  telemetry?: {
    ping: (host: string, port: unknown, sni: string | null, s: ProbeSample | null) => void;
    reset: () => void;
  };
}

export const STATUS_POLL_MS = 4_000;
export const HEALTH_MS = 120_000;
export const SWITCHED_MS = 90_000;
export const NOTICE_MS = 8_000;
export const REASON_MS = 45_000;
export const FAILOVER_MS = 30_000;
export const DIAG_MS = 300_000;
export const REV_LOOP_MS = 25_000;
export const ENGINE_BACK_MS = 6_000;
// How often the engine's reading is asked while the link is blocked (as the diagnostics screen
// asks it).
export const CAUSE_POLL_MS = 3_000;
// The kind of every failure the window answers while it has no link to the tunnel service.
export const ENGINE_UNAVAILABLE = 'EngineUnavailable';
const UNKNOWN_REV = '__unknown__';
const SIX_HOURS = 6 * 3_600_000;

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));
const withLimit = <T>(p: Promise<T>): Promise<T | undefined> => p.then((v) => v, () => undefined);

export function platformOf(ua: string): string {
  const u = ua.toLowerCase();
  for (const [m, p] of [['android', 'android'], ['windows', 'windows'], ['mac os', 'macos'], ['linux', 'linux']] as const)
    if (u.includes(m)) return p;
  return 'unknown';
}

// A backend refusal as the page shows it (the backend's text on the Russian page, the page's
// own words for its kind on the English one).
function failText(e: unknown): string {
  if (typeof e === 'string' || e instanceof Error || (isRecord(e) && typeof e.message === 'string')) return backendFailureText(e);
  return String(e);
}

export function createVpnStore(deps: VpnDeps, t: (k: string) => string) {
  const s = deps.settings;
  const cachedAt = readVpnCache(deps.local);
  const pins = s.pins();
  const start: VpnState = {
    state: 'disconnected',
    error: null,
    connectedSince: null,
    connectPhase: null,
    phaseProgress: null,
    linkHealth: null,
    linkCause: null,
    dpiMitm: false,
    switchReason: null,
    activeTransport: null,
    transportNotice: false,
    servers: cachedAt?.servers ?? [],
    selectedServer: null,
    manuallySelected: false,
    userTier: cachedAt?.userTier ?? 'free',
    key: cachedAt?.key ?? null,
    quota: cachedAt?.quota ?? null,
    pings: {},
    serverFailures: {},
    isPinging: false,
    pinnedServerIds: pins,
    serverView: s.serverView(),
    autoRefreshMs: s.autoRefreshMs() > 0 ? 1000 : 0,
    sessionPhone: null,
    engineLink: null,
    engineBack: false,
  };
  start.selectedServer = chooseServer(start.servers, {}, pins, null, false);
  const store: StoreApi<VpnState> = createStore<VpnState>(() => start);
  const get = store.getState;
  // A change that changes nothing is not made: the status poll answers the same state every few
  // seconds, and each notice would redraw every screen that reads the whole state.
  const set = (p: Partial<VpnState>) => {
    const cur = get();
    if ((Object.keys(p) as (keyof VpnState)[]).some((k) => !Object.is(cur[k], p[k]))) store.setState(p);
  };
  // Counts the changes of `state`: a status answer asked for before the latest one is stale.
  let stateChanges = 0;
  store.subscribe((next, prev) => {
    if (next.state !== prev.state) stateChanges += 1;
  });

  // A blocked link names its cause from the engine's reading, asked at once and then as often as
  // the diagnostics screen asks it, so both screens say the same.
  let causeTimer: ReturnType<typeof setInterval> | undefined;
  const blocked = (v: VpnState) => v.state === 'connected' && v.linkHealth === 'blocked';
  async function askCause(): Promise<void> {
    let d: unknown = null;
    try {
      d = await deps.invoke('get_diagnostics');
    } catch {
      // No reading: the cause stays as it was.
      return;
    }
    if (!blocked(get())) return;
    set({ linkCause: linkCause(isRecord(d) ? { public: d.public } : null) });
  }
  store.subscribe((next, prev) => {
    const on = blocked(next);
    if (on === blocked(prev)) return;
    if (causeTimer !== undefined) clearInterval(causeTimer);
    causeTimer = undefined;
    if (on) {
      void askCause();
      causeTimer = setInterval(() => void askCause(), CAUSE_POLL_MS);
    } else if (next.linkCause !== null) set({ linkCause: null });
  });

  // Page-wide values.
  let generation = 0;
  let busy = false;
  let sessionKnown = false;
  let lastUserAction = 0;
  let reconnecting = false;
  let appliedRev: string | null = deps.local.get(K.appliedRev);
  let currentPath: CurrentPath | null = null;
  let transportSwitched = false;
  let lastFailover = -Infinity;
  let lastDiag: string | null = null;
  let revTimer: ReturnType<typeof setTimeout> | undefined;
  let lastRevReconnect = -Infinity;
  let switchedTimer: ReturnType<typeof setTimeout> | undefined;
  let noticeTimer: ReturnType<typeof setTimeout> | undefined;
  let reasonTimer: ReturnType<typeof setTimeout> | undefined;
  let healthTimer: ReturnType<typeof setTimeout> | undefined;
  let autoConnectDone = false;
  // The automatic connect at start found no tunnel service: it runs again when the link is back.
  let autoConnectWaits = false;
  let engineBackTimer: ReturnType<typeof setTimeout> | undefined;
  // Server half.
  let loading = false;
  // Settles when the running load ends.
  let loadDone: Promise<void> = Promise.resolve();
  let lastListLoad = -Infinity;
  let serversAt = cachedAt?.serversAt ?? 0;
  let lastRev: string | null = null;
  let lastRevAsk = -Infinity;
  const probes = new ProbeCache();
  let passRunning = false;
  let passAgain = false;
  let passForce = false;

  const now = deps.now;
  // Phone mode as the page acts on it: the running session's own while connected (a setting saved
  // since applies only at the next connect), else the saved setting.
  const phoneInForce = (): boolean => {
    const st = get();
    return st.state === 'connected' && st.sessionPhone !== null ? st.sessionPhone : deps.phoneMode();
  };
  const noteUserAction = () => (lastUserAction = now());
  const sinceAtLeast = (v: number) => Math.max(v, lastUserAction);

  function cancelRevReconnect() {
    if (revTimer !== undefined) clearTimeout(revTimer);
    revTimer = undefined;
  }
  function clearSwitched() {
    transportSwitched = false;
    if (switchedTimer !== undefined) clearTimeout(switchedTimer);
    if (noticeTimer !== undefined) clearTimeout(noticeTimer);
    switchedTimer = noticeTimer = undefined;
    set({ transportNotice: false });
  }
  function clearReason() {
    if (reasonTimer !== undefined) clearTimeout(reasonTimer);
    reasonTimer = undefined;
    set({ switchReason: null });
  }
  function setAppliedRev(rev: unknown) {
    const v = typeof rev === 'string' ? rev : typeof rev === 'number' ? String(rev) : UNKNOWN_REV;
    appliedRev = v;
    deps.local.set(K.appliedRev, v);
  }

  function entryCache(): EntryCache {
    const v = readJson(deps.local, K.nodeReality);
    return isRecord(v) ? (v as EntryCache) : {};
  }
  const merged = (srv: ServerRecord) => mergeEntry(srv, entryCache());
  const marksNow = () => liveMarks(get().serverFailures, now());
  function unmark(id: string) {
    if (!(id in get().serverFailures)) return;
    const f = { ...get().serverFailures };
    delete f[id];
    set({ serverFailures: f });
  }

  function earlyKs() {
    if (s.ksMode() === 'off') return;
    const hosts = s.ksHosts();
    if (hosts.length > 0) void deps.invoke('ks_tunnel_up', { hosts }).catch(() => undefined);
  }

  // Takes over a fresh server list (refresh and the profile check).
  function takeList(answer: Rec) {
    const servers = Array.isArray(answer.servers) ? (answer.servers as ServerRecord[]) : get().servers;
    const tier = typeof answer.user_tier === 'string' ? answer.user_tier : get().userTier;
    const sel = get().selectedServer;
    const fresh = sel ? servers.find((x) => idOf(x) === idOf(sel)) : undefined;
    set({ servers, userTier: tier, selectedServer: fresh ?? sel });
    writeJson(deps.local, K.nodeReality, entryCacheOf(servers));
    serversAt = now();
    writeVpnCache(deps.local, { servers, key: get().key, quota: get().quota, userTier: tier, serversAt });
  }

  async function profileChecked(srv: ServerRecord): Promise<ServerRecord> {
    const m = merged(srv);
    if (hasEntryProfile(m)) return m;
    const answer = await withLimit(deps.ep.servers(6_000));
    if (!isRecord(answer) || !Array.isArray(answer.servers)) return m;
    takeList(answer);
    const fresh = get().servers.find((x) => idOf(x) === idOf(srv));
    return merged(fresh ?? srv);
  }

  async function handOver(srv: ServerRecord, cc: Rec): Promise<void> {
    const key = get().key ?? {};
    const args = connectArgs(srv, key, cc, deps.token());
    if (s.ksMode() !== 'off') {
      const hosts = ksHosts(srv, configCopy(srv, cc), deps.bases);
      s.setKsHosts(hosts);
      await deps.invoke('ks_tunnel_up', { hosts }).catch(() => undefined);
    }
    await deps.invoke('connect_vpn', { ...args });
  }

  function recordApplied(srv: ServerRecord, cc: Rec) {
    setAppliedRev(cc.configRev);
    const list = Array.isArray(cc.relayServers) ? cc.relayServers : [];
    const r = isRecord(list[0]) ? list[0] : isRecord(cc.relayServer) ? cc.relayServer : null;
    const ms = isRecord(cc.mainServer) && idOf(cc.mainServer) === idOf(srv) ? cc.mainServer : null;
    const sni = ms && typeof ms.serverName === 'string' ? ms.serverName : typeof srv.reality_server_name === 'string' ? srv.reality_server_name : null;
    currentPath = {
      relay: r
        ? { id: idOf(r) || null, sni: typeof r.serverName === 'string' ? r.serverName : null, host: String(r.host ?? ''), port: r.port }
        : null,
      main: { id: idOf(srv), sni, host: String(srv.host ?? ''), port: srv.xray_port },
    };
    deps.telemetry?.reset();
  }

  // After the hand-over: a newer connect or a disconnect meanwhile takes the tunnel down again;
  // else the applied configuration is recorded and the session is known.
  // The connect's end-to-end race answered with none of its paths responding: the tunnel is up
  // but nothing passes, and the link is shown blocked from its first moment.
  function raceFoundNone(): boolean {
    const st = get();
    return st.connectPhase === 'racing' && st.phaseProgress !== null && st.phaseProgress.total > 0 && st.phaseProgress.done === 0;
  }

  function landed(gen: number, srv: ServerRecord, cc: Rec): boolean {
    if (gen !== generation) {
      void deps.invoke('disconnect_vpn').catch(() => undefined);
      return false;
    }
    recordApplied(srv, cc);
    sessionKnown = true;
    // The backend connected with the phone setting it holds, which the page mirrors; the status
    // poll replaces this with the backend's own word.
    set({ sessionPhone: deps.phoneMode() });
    return true;
  }

  async function connect(): Promise<void> {
    const st = get();
    if (st.state === 'connecting' || st.state === 'disconnecting') return;
    if (!st.key || !st.selectedServer) {
      set({ error: t('errorNoKeyOrServer') });
      return;
    }
    const gen = ++generation;
    busy = true;
    noteUserAction();
    cancelRevReconnect();
    clearSwitched();
    set({ state: 'connecting', error: null, connectPhase: 'config', phaseProgress: null, linkHealth: null, dpiMitm: false, switchReason: null });
    earlyKs();
    try {
      await keyWithId();
      if (gen !== generation) return;
      if (!hasVlessKey(get().key)) {
        set({ state: 'error', error: t('errorNoKeyOrServer'), connectPhase: null, phaseProgress: null });
        return;
      }
      let srv = await profileChecked(st.selectedServer);
      let cc = await deps.fetchConnectConfig(true, idOf(srv));
      if (gen !== generation) return;
      set({ connectPhase: 'tunnel' });
      await deps.frame();
      try {
        await handOver(srv, cc);
      } catch (e) {
        if (!(e instanceof StaleProfileError)) throw e;
        await loadData(true);
        const fresh = get().servers.find((x) => idOf(x) === idOf(srv));
        srv = merged(fresh ?? srv);
        cc = await deps.fetchConnectConfig(true, idOf(srv));
        if (gen !== generation) return;
        await handOver(srv, cc);
      }
      if (!landed(gen, srv, cc)) return;
      const none = raceFoundNone();
      set({ state: 'connected', connectedSince: sinceAtLeast(now()), connectPhase: null, phaseProgress: null, selectedServer: srv });
      unmark(idOf(srv));
      if (none) linkLevel('blocked');
    } catch (e) {
      if (gen !== generation) return;
      if (failureKind(e) === ENGINE_UNAVAILABLE) linkDown();
      set({
        state: 'error',
        error: e instanceof StaleProfileError ? t('errorStaleProfile') : failText(e),
        connectPhase: null,
        phaseProgress: null,
      });
    } finally {
      if (gen === generation) busy = false;
    }
  }

  // `ksDown`: false for a reconnect's own teardown, which hands the kill switch straight on to
  // the next tunnel; a user's disconnect sends it even while a reconnect runs.
  async function teardown(ksDown: boolean): Promise<void> {
    ++generation;
    busy = true;
    sessionKnown = false;
    noteUserAction();
    cancelRevReconnect();
    clearSwitched();
    set({ state: 'disconnecting' });
    await deps.invoke('disconnect_vpn');
    if (ksDown) void deps.invoke('ks_tunnel_down').catch(() => undefined);
    currentPath = null;
    clearReason();
    set({ state: 'disconnected', connectedSince: null, linkHealth: null, connectPhase: null, phaseProgress: null, activeTransport: null, dpiMitm: false, sessionPhone: null });
  }

  async function disconnect(): Promise<void> {
    const gen = generation + 1;
    // A user's disconnect also ends the wait of the automatic connect for the service.
    autoConnectWaits = false;
    try {
      await teardown(true);
    } catch (e) {
      // The backend's refusal: shown as it comes, in a state every control acts on again.
      if (generation === gen) set({ state: 'error', error: failText(e), connectPhase: null, phaseProgress: null });
    } finally {
      if (generation === gen) busy = false;
    }
  }

  async function reconnect(reason: ReconnectReason = 'manual'): Promise<void> {
    const st = get();
    const allowed =
      st.state === 'connected' || st.state === 'error' || (reason === 'selfheal' && st.state === 'disconnected' && sessionKnown);
    if (!allowed || !st.key || !st.selectedServer || reconnecting) return;
    reconnecting = true;
    busy = true;
    // The generation this reconnect owns: a connect or disconnect started after it raises the
    // generation, and the busy flag is then theirs to clear.
    let gen = generation;
    const before = { state: st.state, connectedSince: st.connectedSince };
    let step: 'prepare' | 'teardown' | 'handover' = 'prepare';
    try {
      earlyKs();
      const srv = await profileChecked(st.selectedServer);
      const cc = await deps.fetchConnectConfig(true, idOf(srv));
      if ((reason === 'rev' && cc.__source !== 'server') || gen !== generation) return;
      step = 'teardown';
      gen = generation + 1; // the teardown raises it before its first await
      await teardown(false);
      step = 'handover';
      set({ state: 'connecting', error: null, connectPhase: 'tunnel', phaseProgress: null, linkHealth: null, dpiMitm: false });
      clearReason();
      await handOver(srv, cc);
      if (!landed(gen, srv, cc)) return;
      const none = raceFoundNone();
      const since = reason === 'manual' || before.connectedSince === null ? now() : before.connectedSince;
      const stillSelected = idOf(get().selectedServer) === idOf(srv);
      set({
        state: 'connected',
        connectedSince: sinceAtLeast(since),
        connectPhase: null,
        phaseProgress: null,
        ...(stillSelected ? { selectedServer: srv } : {}),
      });
      if (reason === 'manual') unmark(idOf(srv));
      if (none) linkLevel('blocked');
    } catch (e) {
      if (gen !== generation) return;
      if (step === 'prepare') {
        set({ state: before.state, connectPhase: null, phaseProgress: null, error: t('errorLoadData') });
      } else {
        // A failed disconnect_vpn ends here as a failed hand-over does: with its text, and in
        // a state the poll, the orb and the events act on again.
        set({ state: 'error', error: e instanceof StaleProfileError ? t('errorStaleProfile') : failText(e), connectPhase: null, phaseProgress: null });
      }
    } finally {
      reconnecting = false;
      if (gen === generation) busy = false;
    }
  }

  async function checkStatus(): Promise<void> {
    if (busy || get().state === 'disconnecting') return;
    const asked = stateChanges;
    // An answer is dropped when an operation began meanwhile or the state moved on since the
    // question: it describes the tunnel as it was before.
    const stale = () => busy || stateChanges !== asked;
    let r: unknown;
    try {
      r = await deps.invoke('get_vpn_state');
    } catch (e) {
      if (failureKind(e) === ENGINE_UNAVAILABLE) linkDown();
      if (stale()) return;
      clearReason();
      set({ state: 'disconnected', linkHealth: null, dpiMitm: false, activeTransport: null, sessionPhone: null });
      return;
    }
    linkUp();
    if (stale() || !isRecord(r)) return;
    const st = get();
    const running = r.running === true;
    const starting = r.starting === true;
    const since = typeof r.sessionSince === 'number' && r.sessionSince > 0 ? r.sessionSince : null;
    if (running) sessionKnown = true;
    else noteUserAction();
    const health = r.health === 'ok' || r.health === 'unstable' || r.health === 'blocked' ? r.health : null;
    // A session that ended by a failure (every heal failed) shows its error as a failed connect does.
    const ended = !running && !starting && typeof r.lastError === 'string';
    set({
      state: running ? 'connected' : starting ? 'connecting' : ended ? 'error' : 'disconnected',
      connectPhase: starting && !running ? 'tunnel' : running || ended ? null : st.connectPhase,
      connectedSince: running ? sinceAtLeast(since ?? st.connectedSince ?? now()) : null,
      linkHealth: running ? (health ?? st.linkHealth) : null,
      activeTransport: running ? st.activeTransport : null,
      // A backend that does not tell the session's mode leaves the page's own idea of it.
      sessionPhone: running ? (typeof r.phoneMode === 'boolean' ? r.phoneMode : st.sessionPhone) : null,
      // A session the page took for ended with a lost link, found running after all.
      ...(running && st.error === t('engineSessionEnded') ? { error: null } : {}),
      ...(typeof r.lastError === 'string' ? { error: r.lastError } : {}),
    });
  }

  // The link to the tunnel service dropped (the window's event, or a call answered that no
  // service runs). A session the page knew as connected ended with the service: it is shown
  // as ended by the service's stop, not as a disconnect of the user's.
  function linkDown(): void {
    if (engineBackTimer !== undefined) clearTimeout(engineBackTimer);
    engineBackTimer = undefined;
    const was = get().engineLink;
    set({ engineLink: 'down', engineBack: false });
    if (was === 'down' || get().state !== 'connected') return;
    ++generation;
    busy = false;
    sessionKnown = false;
    currentPath = null;
    cancelRevReconnect();
    clearSwitched();
    clearReason();
    set({
      state: 'error',
      error: t('engineSessionEnded'),
      connectedSince: null,
      linkHealth: null,
      connectPhase: null,
      phaseProgress: null,
      activeTransport: null,
      dpiMitm: false,
      sessionPhone: null,
    });
  }

  // The link is back: said for a few seconds when it had been lost; the tunnel's state is asked
  // again, and an automatic connect that found no service runs now.
  function linkUp(): void {
    const was = get().engineLink;
    if (was === 'up') return;
    set({ engineLink: 'up', engineBack: was === 'down' });
    if (was !== 'down') return;
    if (engineBackTimer !== undefined) clearTimeout(engineBackTimer);
    engineBackTimer = setTimeout(() => {
      engineBackTimer = undefined;
      set({ engineBack: false });
    }, ENGINE_BACK_MS);
    if (autoConnectWaits) {
      autoConnectWaits = false;
      void connectAtStart();
    }
  }

  // The window's own word on its link; an "up" counts once the service answers a question.
  function onEngineLink(p: Rec): void {
    if (p.up === false) linkDown();
    else if (p.up === true) void checkStatus();
  }

  // One routine for the link level of every event.
  function linkLevel(level: LinkHealth) {
    const raw = level;
    const eff: LinkHealth = level === 'ok' && transportSwitched ? 'unstable' : level;
    set({ linkHealth: eff });
    if (raw === 'ok' && get().state === 'connected') {
      const sel = get().selectedServer;
      if (sel) unmark(idOf(sel));
    }
    // An unstable link settles by itself when nothing more is heard; a blocked one is blocked
    // until the engine says otherwise (its pulses repeat the level), never green by a timer.
    if (eff === 'unstable') {
      armHealth();
    } else if (healthTimer !== undefined) {
      clearTimeout(healthTimer);
      healthTimer = undefined;
    }
  }
  function armHealth() {
    if (healthTimer !== undefined) clearTimeout(healthTimer);
    healthTimer = setTimeout(() => {
      healthTimer = undefined;
      if (transportSwitched) armHealth();
      else if (get().state === 'connected') set({ linkHealth: 'ok' });
    }, HEALTH_MS);
  }

  function failover(): boolean {
    const sel = get().selectedServer;
    if (reconnecting || now() - lastFailover < FAILOVER_MS || !sel) return false;
    lastFailover = now();
    const marks = { ...liveMarks(get().serverFailures, now()), [idOf(sel)]: now() };
    set({ serverFailures: marks });
    const best = rankServers(get().servers, markedPings(get().pings, marks, now()), get().pinnedServerIds)[0];
    if (!best || idOf(best) === idOf(sel)) return false;
    set({ selectedServer: best, manuallySelected: false });
    return true;
  }

  const onEvent: Record<string, (p: Rec) => void> = {
    'vpn-pulse': (p) => {
      if (get().state !== 'connected') return;
      if (p.level === 'ok' || p.level === 'unstable' || p.level === 'blocked') linkLevel(p.level);
      set({ dpiMitm: p.dpiMitm === true });
      if (isRecord(p.switchReason)) {
        if (reasonTimer !== undefined) clearTimeout(reasonTimer);
        set({ switchReason: p.switchReason });
        reasonTimer = setTimeout(() => {
          reasonTimer = undefined;
          set({ switchReason: null });
        }, REASON_MS);
      }
    },
    'vpn-stage': (p) => {
      if (get().state !== 'connecting' || typeof p.stage !== 'string') return;
      set({
        connectPhase: p.stage,
        phaseProgress: typeof p.done === 'number' && typeof p.total === 'number' ? { done: p.done, total: p.total } : null,
      });
    },
    'vpn-transport': (p) => {
      if (get().state !== 'connected') return;
      if (p.verdict === 'advance') {
        void reconnect('selfheal');
        return;
      }
      const ok =
        (p.leg === 'relay' || p.leg === 'main') &&
        (p.transport === 'xhttp' || p.transport === 'vision' || p.transport === 'plain') &&
        typeof p.rung === 'number' &&
        typeof p.rungCount === 'number' &&
        typeof p.viaRelay === 'boolean';
      set({ activeTransport: ok ? ({ leg: p.leg, rung: p.rung, rungCount: p.rungCount, viaRelay: p.viaRelay, transport: p.transport } as ActiveTransport) : null });
      if (p.verdict === 'switched' || p.verdict === 'downshift') {
        transportSwitched = true;
        if (switchedTimer !== undefined) clearTimeout(switchedTimer);
        switchedTimer = setTimeout(() => (transportSwitched = false), SWITCHED_MS);
        if (noticeTimer !== undefined) clearTimeout(noticeTimer);
        set({ transportNotice: true });
        noticeTimer = setTimeout(() => set({ transportNotice: false }), NOTICE_MS);
        linkLevel('unstable');
        return;
      }
      transportSwitched = false;
      if (switchedTimer !== undefined) clearTimeout(switchedTimer);
      if (p.verdict === 'terminal') {
        linkLevel('blocked');
        if (failover()) void reconnect('selfheal');
      } else linkLevel('ok');
    },
    'vpn-selfheal': (p) => {
      const st = get().state;
      if (st === 'connecting' || st === 'disconnecting') return;
      if (p.result === 'exhausted') {
        linkLevel('blocked');
        failover();
        void reconnect('selfheal');
      } else if (st === 'connected') linkLevel(p.result === 'ok' ? 'ok' : 'unstable');
    },
  };

  async function subscribeEvents(): Promise<void> {
    await Promise.all(
      [...Object.entries(onEvent), ['engine-link', onEngineLink] as const].map(([name, fn]) =>
        deps.listen(name, (e) => fn(isRecord(e.payload) ? e.payload : {})).catch(() => undefined),
      ),
    );
  }

  // --- server half ---

  function choiceWith(pings: Pings, current: ServerRecord | null) {
    return chooseServer(get().servers, markedPings(pings, get().serverFailures, now()), get().pinnedServerIds, current, get().manuallySelected);
  }

  async function loadData(force = false): Promise<void> {
    if (loading) return;
    const st0 = get();
    if (!force) {
      const age = now() - lastListLoad;
      if (st0.selectedServer && st0.key) {
        if (age < (now() - serversAt > SIX_HOURS ? 5_000 : 15_000)) return;
      } else if (age < 3_000) return;
    }
    loading = true;
    let finish!: () => void;
    loadDone = new Promise<void>((r) => (finish = r));
    try {
      const ask = () =>
        Promise.all([withLimit(deps.ep.servers(12_000)), withLimit(deps.ep.vpnKeys()), withLimit(deps.ep.quota(12_000))]);
      let [list, keys, quota] = await ask();
      const listOk = isRecord(list) && Array.isArray(list.servers);
      const keysOk = Array.isArray(keys) || (isRecord(keys) && Array.isArray(keys.keys));
      if (!listOk && !keysOk) {
        await sleep(1_500);
        [list, keys, quota] = await ask();
      }
      const listAnswered = isRecord(list) && Array.isArray(list.servers);
      const keyList = Array.isArray(keys) ? keys : isRecord(keys) && Array.isArray(keys.keys) ? keys.keys : null;
      const st = get();
      const tier = listAnswered && typeof list!.user_tier === 'string' ? (list!.user_tier as string) : st.userTier;
      const servers = listAnswered ? (list!.servers as ServerRecord[]) : st.servers;
      let key: Rec | null;
      if (keyList) key = isRecord(keyList[0]) ? keyList[0] : (st.key ?? null);
      else key = st.key;
      if (!key) key = (await withLimit(deps.ep.provisionKey())) ?? null;
      const failed = !listAnswered && !keyList && servers.length === 0;
      const sel = st.selectedServer;
      const freshSel = sel ? servers.find((x) => idOf(x) === idOf(sel)) : undefined;
      let selection: ServerRecord | null;
      if (st.state === 'connecting' || st.state === 'connected' || st.state === 'disconnecting') selection = freshSel ?? sel;
      else
        selection = chooseServer(servers, markedPings(st.pings, st.serverFailures, now()), st.pinnedServerIds, freshSel ?? sel, st.manuallySelected);
      const q = isRecord(quota) ? quota : st.quota;
      set({
        servers,
        userTier: tier,
        key,
        quota: q,
        selectedServer: selection,
        manuallySelected: st.manuallySelected && idOf(selection) === idOf(sel),
        error: failed ? t('errorLoadData') : null,
      });
      if (listAnswered) {
        lastListLoad = now();
        const rev = await withLimit(deps.ep.serversRev());
        if (isRecord(rev) && rev.rev !== undefined && rev.rev !== null) lastRev = String(rev.rev);
        writeJson(deps.local, K.nodeReality, entryCacheOf(servers));
        serversAt = now();
        writeVpnCache(deps.local, { servers, key, quota: q, userTier: tier, serversAt });
        maybeRevReconnect(list!.config_rev);
      } else if (keyList || isRecord(quota)) {
        const c = readVpnCache(deps.local);
        writeVpnCache(deps.local, {
          servers: c?.servers ?? [],
          userTier: c?.userTier ?? tier,
          serversAt: c?.serversAt ?? 0,
          key,
          quota: q,
        });
      }
    } finally {
      loading = false;
      finish();
    }
  }

  // A key without its VLESS id (a cache written by an earlier version): before the hand-over the
  // keys are fetched (or the load already running is awaited).
  async function keyWithId(): Promise<void> {
    if (hasVlessKey(get().key)) return;
    if (loading) await loadDone;
    else await loadData(true);
  }

  function maybeRevReconnect(rev: unknown) {
    if (rev === undefined || rev === null) return;
    if (String(rev) === appliedRev || get().state !== 'connected' || revTimer !== undefined) return;
    if (now() - lastRevReconnect <= 30_000) return;
    lastRevReconnect = now();
    const applied = appliedRev;
    revTimer = setTimeout(() => {
      revTimer = undefined;
      if (get().state !== 'connected' || appliedRev !== applied) return;
      void reconnect('rev');
    }, deps.random() * 45_000);
  }

  async function revTick(telemetryTick?: () => Promise<void>): Promise<void> {
    await telemetryTick?.().catch(() => undefined);
    if (!deps.visible() && now() - lastRevAsk < 120_000) return;
    lastRevAsk = now();
    const r = await withLimit(deps.ep.serversRev());
    if (!isRecord(r) || r.rev === undefined || r.rev === null) return;
    const rev = String(r.rev);
    if (lastRev === null) lastRev = rev;
    else if (rev !== lastRev) {
      lastRev = rev;
      void loadData(true);
    }
  }

  async function refreshServerData(): Promise<void> {
    if (!deps.token()) return;
    lastRefresh = now();
    const answer = await withLimit(deps.ep.servers(8_000));
    if (isRecord(answer) && Array.isArray(answer.servers) && answer.servers.length > 0) takeList(answer);
    await pingAll(true);
  }

  async function probe(host: string, port: unknown, sni: string | null, force: boolean): Promise<ProbeSample | null> {
    const key = probeKey(host, port, sni);
    if (!force) {
      const hit = probes.fresh(key, now());
      if (hit) return hit.sample;
    }
    let sample: ProbeSample | null = null;
    try {
      sample = probeSample(await deps.invoke('probe_server', { host, port, sni }));
    } catch {
      sample = null;
    }
    probes.store(key, sample, now());
    return sample;
  }

  async function pingAll(force = false): Promise<void> {
    if (phoneInForce()) {
      set({ pings: {} });
      return;
    }
    if (get().servers.length === 0) return;
    if (passRunning) {
      passAgain = true;
      passForce = passForce || force;
      return;
    }
    passRunning = true;
    passAgain = false;
    passForce = false;
    try {
      const servers = get().servers;
      const prev = get().pings;
      const loadingPings: Pings = {};
      for (const x of servers) loadingPings[idOf(x)] = prev[idOf(x)] ?? 'loading';
      set({ pings: loadingPings, isPinging: true });
      const relay = deps.lastRelayServer();
      let relaySample: ProbeSample | null = null;
      // Ports are converted as the connect converts them: a record may carry "443" as text.
      const relayPort = relay ? portOf(relay.port) : null;
      if (relay && typeof relay.host === 'string' && relayPort !== null) {
        const sni = typeof relay.serverName === 'string' ? relay.serverName : null;
        relaySample = await probe(relay.host, relayPort, sni, force);
        deps.telemetry?.ping(relay.host, relayPort, sni, relaySample);
      }
      const at = now();
      const results = await Promise.all(
        servers.map(async (x) => {
          const m = merged(x);
          const host = typeof m.host === 'string' ? m.host : '';
          const port = portOf(m.xray_port);
          const sni = typeof m.reality_server_name === 'string' && m.reality_server_name !== '' ? m.reality_server_name : null;
          const direct = host && port !== null ? await probe(host, port, sni, force) : null;
          if (port !== null) deps.telemetry?.ping(host, port, sni, direct);
          return [idOf(x), derivePing(m, direct, relaySample, at)] as [string, PingValue];
        }),
      );
      const pings: Pings = { ...get().pings };
      for (const [id, v] of results) pings[id] = v;
      set({ pings, isPinging: false });
    } finally {
      passRunning = false;
      set({ isPinging: false });
    }
    const missing = get().servers.some((x) => get().pings[idOf(x)] === undefined);
    if (passAgain || missing) {
      const f = passForce;
      passAgain = false;
      passForce = false;
      await pingAll(f);
      return;
    }
    const st = get().state;
    if (st === 'disconnected' || st === 'error') {
      const pick = choiceWith(get().pings, get().selectedServer);
      if (pick && idOf(pick) !== idOf(get().selectedServer)) set({ selectedServer: pick, manuallySelected: false });
    }
  }

  function selectServer(srv: ServerRecord) {
    if (phoneInForce()) return;
    set({ selectedServer: srv, manuallySelected: true });
    unmark(idOf(srv));
  }

  function togglePinnedServer(id: string) {
    const cur = get().pinnedServerIds;
    setPinnedServerIds(cur.includes(id) ? cur.filter((x) => x !== id) : [...cur, id]);
  }

  // New pins, from a toggle or from another device's presets; the automatic choice follows.
  function setPinnedServerIds(next: string[]) {
    s.setPins(next);
    set({ pinnedServerIds: next });
    const st = get().state;
    if (st === 'disconnected' || st === 'error') {
      const pick = choiceWith(get().pings, get().selectedServer);
      if (pick && idOf(pick) !== idOf(get().selectedServer)) set({ selectedServer: pick, manuallySelected: false });
    }
  }

  function setServerView(v: 'list' | 'grid') {
    s.setServerView(v);
    set({ serverView: v });
  }

  let lastRefreshAction = -Infinity;
  let lastRefresh = -Infinity;
  function setAutoRefreshMs(ms: number) {
    const v = ms > 0 ? 1000 : 0;
    s.setAutoRefreshMs(v);
    lastRefreshAction = now();
    set({ autoRefreshMs: v });
  }

  function autoRefreshTick() {
    const st = get();
    if (st.autoRefreshMs <= 0 || !deps.visible() || st.state === 'connecting' || st.state === 'disconnecting') return;
    if (passRunning || loading || !deps.token() || now() - lastRefreshAction < st.autoRefreshMs) return;
    lastRefreshAction = now();
    if (now() - lastRefresh >= 20_000) void refreshServerData();
    else void pingAll(false);
  }

  async function diagnosisTick(): Promise<void> {
    if (get().state !== 'connected') return;
    let d: unknown;
    try {
      d = await deps.invoke('get_diagnostics');
    } catch {
      return;
    }
    if (!isRecord(d)) return;
    const diagnosis = Array.isArray(d.diagnoses) && typeof d.diagnoses[0] === 'string' ? d.diagnoses[0] : 'Unknown';
    const hist = Array.isArray(d.history) ? d.history : [];
    const last = hist[hist.length - 1];
    const strategy = isRecord(last) && typeof last.strategy === 'string' ? last.strategy : 'Hold';
    const pair = `${diagnosis}:${strategy}`;
    if (pair === lastDiag) return;
    lastDiag = pair;
    const body: Rec = { platform: deps.platform(), diagnosis, strategy };
    if (d.current_rung !== undefined && d.current_rung !== null) body.rung = d.current_rung;
    try {
      await deps.ep.diagnosticsReport(body);
    } catch {
      lastDiag = null;
    }
  }

  // Once per page life, decided when a key and a selected server first exist: a first start whose
  // server list arrives after the update check still connects.
  async function autoConnect(): Promise<void> {
    const st = get();
    if (autoConnectDone || !st.key || !st.selectedServer) return;
    autoConnectDone = true;
    if (!s.autoConnect()) return;
    if (st.state !== 'disconnected' && st.state !== 'error') return;
    await connectAtStart();
  }

  // The automatic connect's attempts; when the tunnel service is not there, it waits for it.
  async function connectAtStart(): Promise<void> {
    const st = get();
    if (!s.autoConnect() || !st.key || !st.selectedServer || (st.state !== 'disconnected' && st.state !== 'error')) return;
    await connect();
    if (get().state !== 'connected' && get().engineLink !== 'down') await connect();
    if (get().state !== 'connected' && get().engineLink === 'down') autoConnectWaits = true;
  }

  // A sign-out forgets the applied revision and the current path, drops a scheduled revision
  // reconnect, and drops the account's key record (with its VLESS id) from the store and from
  // the account cache; the tunnel itself stays up, and the server list stays cached.
  function signedOut() {
    appliedRev = null;
    deps.local.remove(K.appliedRev);
    currentPath = null;
    cancelRevReconnect();
    set({ key: null });
    const c = readVpnCache(deps.local);
    if (c) writeVpnCache(deps.local, { ...c, key: null });
  }

  return {
    store,
    connect,
    disconnect,
    reconnect,
    checkStatus,
    subscribeEvents,
    loadData,
    revTick,
    refreshServerData,
    pingAll,
    selectServer,
    togglePinnedServer,
    setPinnedServerIds,
    setServerView,
    setAutoRefreshMs,
    autoRefreshTick,
    diagnosisTick,
    autoConnect,
    signedOut,
    phoneInForce,
    // For the link telemetry's path descriptor.
    currentPath: () => currentPath,
    probe,
    // For tests: the internal step order.
    generation: () => generation,
  };
}

export type VpnApi = ReturnType<typeof createVpnStore>;

interface VpnCache {
  servers: ServerRecord[];
  key: Rec | null;
  quota: Rec | null;
  userTier: string;
  serversAt: number;
}

export function readVpnCache(local: KeyValue): VpnCache | undefined {
  const v = readJson(local, K.vpnCache);
  if (!isRecord(v) || v.schemaVersion !== 2 || !Array.isArray(v.servers)) return undefined;
  return {
    servers: v.servers.filter(isRecord) as ServerRecord[],
    key: isRecord(v.key) ? v.key : null,
    quota: isRecord(v.quota) ? v.quota : null,
    userTier: typeof v.userTier === 'string' ? v.userTier : 'free',
    serversAt: typeof v.serversAt === 'number' ? v.serversAt : 0,
  };
}

export function hasVlessKey(key: Rec | null): boolean {
  return typeof key?.vless_key === 'string' && key.vless_key !== '';
}

function writeVpnCache(local: KeyValue, c: VpnCache) {
  // The key keeps its VLESS id while signed in, so a page started with the service out of reach
  // still connects from its caches (local storage is the user's own; the sign-out drops the key).
  writeJson(local, K.vpnCache, { schemaVersion: 2, ...c });
}

export { ApiStatusError };
