import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { LocaleStore } from '../i18n';
import { memoryStorage } from '../storage/kv';
import { createSettings } from '../storage/settings';
import { createVpnStore, type VpnDeps } from './store';

type Call = { cmd: string; args?: Record<string, unknown> };

const SERVERS = [
  { id: 'a', name: 'nl-1', host: '10.0.0.1', xray_port: 443, reality_public_key: 'pk', reality_server_name: 'a.sni' },
  { id: 'b', name: 'de-1', host: '10.0.0.2', xray_port: 443, reality_public_key: 'pk', reality_server_name: 'b.sni' },
];

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

function world(opts: { ks?: string; configs?: Array<Promise<Record<string, unknown>>>; key?: Record<string, unknown> } = {}) {
  const local = memoryStorage({
    'pelbux:vpncache': JSON.stringify({ schemaVersion: 2, servers: SERVERS, key: opts.key ?? { vless_key: 'u' }, quota: null, userTier: 'free', serversAt: 1 }),
    ...(opts.ks ? { pelbux_ks_mode: opts.ks, 'pelbux:ksHosts': '["old.host"]' } : {}),
  });
  const calls: Call[] = [];
  const answers: Record<string, (a?: Record<string, unknown>) => Promise<unknown>> = {};
  const handlers: Record<string, (e: { payload: unknown }) => void> = {};
  const configs = opts.configs ?? [];
  const deps: VpnDeps = {
    invoke: async <T,>(cmd: string, args?: Record<string, unknown>) => {
      calls.push({ cmd, args });
      return ((await answers[cmd]?.(args)) ?? null) as T;
    },
    listen: async (ev, fn) => void (handlers[ev] = fn),
    ep: {
      servers: async () => ({ servers: SERVERS }),
      serversRev: async () => ({ rev: '1' }),
      vpnKeys: async () => [{ vless_key: 'u' }],
      provisionKey: async () => ({ vless_key: 'p' }),
      quota: async () => ({}),
      diagnosticsReport: async () => ({}),
    },
    fetchConnectConfig: () => configs.shift() ?? Promise.resolve({ __source: 'server', configRev: '3' }),
    lastRelayServer: () => undefined,
    settings: createSettings(local, memoryStorage()),
    local,
    token: () => 'tok',
    bases: ['https://api.example'],
    phoneMode: () => false,
    platform: () => 'linux',
    now: () => Date.now(),
    random: () => 0,
    visible: () => true,
    frame: async () => undefined,
  };
  const v = createVpnStore(deps, (k) => k);
  const reports: Record<string, unknown>[] = [];
  deps.ep.diagnosticsReport = async (b) => void reports.push(b);
  const emit = (ev: string, payload: unknown) => handlers[ev]?.({ payload });
  const of = (cmd: string) => calls.filter((c) => c.cmd === cmd);
  return { v, deps, calls, of, answers, emit, local, reports, st: () => v.store.getState() };
}

// Backend refusals are shown as the backend words them on the Russian page.
beforeEach(() => {
  vi.useFakeTimers({ now: 1_000_000 });
  LocaleStore.setState({ locale: 'ru' });
});
afterEach(() => vi.useRealTimers());

describe('the account cache', () => {
  it('keeps the key with its VLESS id while signed in; the sign-out drops the key record and keeps the servers', async () => {
    const w = world();
    expect(w.st().key).toEqual({ vless_key: 'u' });
    w.deps.ep.vpnKeys = async () => [{ vless_key: 'fresh', id: 7 }];
    await w.v.loadData(true);
    expect(JSON.parse(w.local.get('pelbux:vpncache')!)).toMatchObject({ schemaVersion: 2, key: { vless_key: 'fresh', id: 7 } });
    w.v.signedOut();
    expect(w.st().key).toBeNull();
    const cached = JSON.parse(w.local.get('pelbux:vpncache')!);
    expect(cached.key).toBeNull();
    expect(cached.servers).toHaveLength(2);
    expect(w.local.get('pelbux:vpncache')).not.toContain('fresh');
  });

  it('a restart with every service request failing connects from the caches without waiting for the keys', async () => {
    const w = world();
    const down = async () => {
      throw new Error('network error');
    };
    w.deps.ep.servers = down;
    w.deps.ep.vpnKeys = down;
    w.deps.ep.provisionKey = down;
    w.deps.fetchConnectConfig = async () => ({ __source: 'cache', configRev: '3' });
    await w.v.connect();
    expect(w.st().state).toBe('connected');
    expect(w.of('connect_vpn')[0]!.args).toMatchObject({ vlessUuid: 'u', configSource: 'cache' });
  });

  it('a key cached without its id (an earlier version) is fetched first; without keys the connect stops before the backend', async () => {
    const w = world({ key: {} });
    await w.v.connect();
    expect(w.of('connect_vpn')[0]!.args).toMatchObject({ vlessUuid: 'u' });
    const x = world({ key: {} });
    x.deps.ep.vpnKeys = async () => [];
    x.deps.ep.provisionKey = async () => {
      throw new Error('no key');
    };
    await x.v.connect();
    expect(x.st()).toMatchObject({ state: 'error', error: 'errorNoKeyOrServer' });
    expect(x.of('connect_vpn')).toHaveLength(0);
  });
});

describe('connect and the generation rule', () => {
  it('connects, records the revision and hands the backend its arguments', async () => {
    const w = world();
    await w.v.connect();
    expect(w.st()).toMatchObject({ state: 'connected', connectPhase: null, error: null });
    expect(w.of('connect_vpn')).toHaveLength(1);
    expect(w.of('connect_vpn')[0]!.args).toMatchObject({ serverHost: '10.0.0.1', xrayPort: 443, configRev: '3', viaRu: true });
    expect(w.local.get('pelbux:appliedrev')).toBe('3');
  });

  it('a disconnect during the configuration fetch wins: no connect_vpn, ends disconnected', async () => {
    const cc = deferred<Record<string, unknown>>();
    const w = world({ configs: [cc.promise] });
    const c = w.v.connect();
    await vi.advanceTimersByTimeAsync(0);
    expect(w.st().connectPhase).toBe('config');
    await w.v.disconnect();
    cc.resolve({ __source: 'server' });
    await c;
    expect(w.of('connect_vpn')).toHaveLength(0);
    expect(w.st().state).toBe('disconnected');
  });

  it('a disconnect while connect_vpn is pending tears the late tunnel down again', async () => {
    const w = world();
    const held = deferred<null>();
    w.answers.connect_vpn = () => held.promise;
    const c = w.v.connect();
    await vi.advanceTimersByTimeAsync(0);
    expect(w.st().connectPhase).toBe('tunnel');
    await w.v.disconnect();
    held.resolve(null);
    await c;
    expect(w.of('disconnect_vpn')).toHaveLength(2);
    expect(w.st().state).toBe('disconnected');
  });

  it('a stale profile is reloaded once, then reported', async () => {
    const w = world({ configs: [Promise.resolve({ __source: 'default' }), Promise.resolve({ __source: 'default' })] });
    await w.v.connect();
    expect(w.st()).toMatchObject({ state: 'error', error: 'errorStaleProfile' });
    expect(w.of('connect_vpn')).toHaveLength(0);
  });

  it('a backend refusal shows its text; without a key nothing starts', async () => {
    const w = world();
    w.answers.connect_vpn = () => Promise.reject('Сервер недоступен');
    await w.v.connect();
    expect(w.st()).toMatchObject({ state: 'error', error: 'Сервер недоступен' });
    w.v.store.setState({ key: null, state: 'disconnected' });
    await w.v.connect();
    expect(w.st()).toMatchObject({ state: 'disconnected', error: 'errorNoKeyOrServer' });
  });

  it('kill switch on: early and collected hand-overs; ks_tunnel_down on a user disconnect only', async () => {
    const w = world({ ks: 'standard' });
    await w.v.connect();
    const ups = w.of('ks_tunnel_up').map((c) => c.args!.hosts);
    expect(ups).toEqual([['old.host'], ['10.0.0.1', 'api.example']]);
    expect(JSON.parse(w.local.get('pelbux:ksHosts')!)).toEqual(['10.0.0.1', 'api.example']);
    await w.v.reconnect('manual');
    expect(w.st().state).toBe('connected');
    expect(w.of('ks_tunnel_down')).toHaveLength(0);
    await w.v.disconnect();
    expect(w.of('ks_tunnel_down')).toHaveLength(1);
  });
});

describe('a failing disconnect_vpn and overlapping operations', () => {
  // Where the refusal comes: the user's own disconnect, or the teardown inside a reconnect.
  it.each([
    ['a user disconnect', (w: ReturnType<typeof world>) => w.v.disconnect()],
    ['a reconnect', (w: ReturnType<typeof world>) => w.v.reconnect('selfheal')],
  ])('%s whose disconnect_vpn fails ends in error with the text, and the poll and connect act again', async (_what, run) => {
    const w = world();
    await w.v.connect();
    w.answers.disconnect_vpn = () => Promise.reject('Не удалось отключиться');
    await run(w);
    expect(w.st()).toMatchObject({ state: 'error', error: 'Не удалось отключиться', connectPhase: null });
    expect(w.of('connect_vpn')).toHaveLength(1);
    // Nothing is left busy: the status poll takes the backend's word again, and connect runs.
    w.answers.get_vpn_state = async () => ({ running: true });
    await w.v.checkStatus();
    expect(w.st().state).toBe('connected');
    w.answers.get_vpn_state = async () => ({ running: false });
    await w.v.checkStatus();
    expect(w.st().state).toBe('disconnected');
    delete w.answers.disconnect_vpn;
    await w.v.connect();
    expect(w.st().state).toBe('connected');
  });

  it('a connect started while a reconnect prepares keeps its busy flag when the reconnect gives up', async () => {
    const forReconnect = deferred<Record<string, unknown>>();
    const forConnect = deferred<Record<string, unknown>>();
    const w = world({ configs: [forReconnect.promise, forConnect.promise] });
    w.v.store.setState({ state: 'error', error: 'x' });
    const r = w.v.reconnect('manual');
    await vi.advanceTimersByTimeAsync(0);
    const c = w.v.connect();
    await vi.advanceTimersByTimeAsync(0);
    forReconnect.resolve({ __source: 'server' });
    await r;
    expect(w.st()).toMatchObject({ state: 'connecting', connectPhase: 'config' });
    // The 4-s poll while the user's connect is still fetching: no question, no flip.
    w.answers.get_vpn_state = async () => ({ running: false });
    await w.v.checkStatus();
    expect(w.of('get_vpn_state')).toHaveLength(0);
    expect(w.st().state).toBe('connecting');
    forConnect.resolve({ __source: 'server', configRev: '3' });
    await c;
    expect(w.st().state).toBe('connected');
    expect(w.of('disconnect_vpn')).toHaveLength(0);
  });

  it("a user's disconnect during a reconnect sends ks_tunnel_down; the reconnect's own teardown does not", async () => {
    const w = world({ ks: 'standard' });
    await w.v.connect();
    const held = deferred<null>();
    w.answers.connect_vpn = () => held.promise;
    const r = w.v.reconnect('manual');
    await vi.advanceTimersByTimeAsync(0);
    expect(w.st().state).toBe('connecting');
    expect(w.of('ks_tunnel_down')).toHaveLength(0);
    await w.v.disconnect();
    expect(w.of('ks_tunnel_down')).toHaveLength(1);
    held.resolve(null);
    await r;
    expect(w.st().state).toBe('disconnected');
    expect(w.of('disconnect_vpn')).toHaveLength(3); // the reconnect's, the user's, the late tunnel's
  });

  it('a session that ended by a failure shows its error as a failed connect does', async () => {
    const w = world();
    await w.v.connect();
    expect(w.st().state).toBe('connected');
    w.answers.get_vpn_state = async () => ({ running: false, starting: false, lastError: 'Узел не отвечает' });
    await w.v.checkStatus();
    expect(w.st()).toMatchObject({ state: 'error', error: 'Узел не отвечает', connectPhase: null, linkHealth: null });
    w.answers.get_vpn_state = async () => ({ running: false, starting: false, lastError: null });
    await w.v.checkStatus();
    expect(w.st().state).toBe('disconnected');
  });

  it('a status answer asked for before the last state change is dropped', async () => {
    const w = world();
    const late = deferred<unknown>();
    w.answers.get_vpn_state = () => late.promise;
    const poll = w.v.checkStatus();
    await w.v.connect(); // starts and lands while the question is out
    expect(w.st().state).toBe('connected');
    late.resolve({ running: false, starting: false, lastError: 'old' });
    await poll;
    expect(w.st()).toMatchObject({ state: 'connected', error: null });
  });
});

describe('events', () => {
  async function connected() {
    const w = world();
    await w.v.subscribeEvents();
    await w.v.connect();
    return w;
  }

  it('link health: ok within 90 s of a switch reads unstable; 120 s without events bring ok back', async () => {
    const w = await connected();
    w.emit('vpn-transport', { verdict: 'switched', leg: 'main', rung: 1, rungCount: 3, viaRelay: true, transport: 'xhttp' });
    expect(w.st()).toMatchObject({ linkHealth: 'unstable', transportNotice: true, activeTransport: { rung: 1 } });
    await vi.advanceTimersByTimeAsync(8_000);
    expect(w.st().transportNotice).toBe(false);
    w.emit('vpn-pulse', { level: 'ok' });
    expect(w.st().linkHealth).toBe('unstable');
    // The timer restarts while the switch flag holds (90 s), then brings ok back.
    await vi.advanceTimersByTimeAsync(119_000);
    expect(w.st().linkHealth).toBe('unstable');
    await vi.advanceTimersByTimeAsync(120_000);
    expect(w.st().linkHealth).toBe('ok');
    w.emit('vpn-pulse', { level: 'ok' });
    expect(w.st().linkHealth).toBe('ok');
  });

  it("a blocked link takes its cause from the engine's snapshot while blocked, follows its changes, and stops asking once it is not", async () => {
    const w = await connected();
    let pub: unknown = 'Dead';
    w.answers.get_diagnostics = async () => (pub === null ? null : { public: pub });
    w.emit('vpn-pulse', { level: 'blocked' });
    await vi.advanceTimersByTimeAsync(0);
    expect(w.st().linkCause).toBe('network');
    pub = 'Interfered';
    await vi.advanceTimersByTimeAsync(3_000);
    expect(w.st().linkCause).toBe('provider');
    // A failed question keeps the cause; a snapshot that names the state Clean is a check still running.
    w.answers.get_diagnostics = () => Promise.reject('boom');
    await vi.advanceTimersByTimeAsync(3_000);
    expect(w.st().linkCause).toBe('provider');
    w.answers.get_diagnostics = async () => ({ public: 'Clean' });
    await vi.advanceTimersByTimeAsync(3_000);
    expect(w.st().linkCause).toBe('checking');
    w.emit('vpn-pulse', { level: 'unstable' });
    expect(w.st().linkCause).toBeNull();
    const asked = w.of('get_diagnostics').length;
    await vi.advanceTimersByTimeAsync(30_000);
    expect(w.of('get_diagnostics').length).toBe(asked);
  });

  it('a switch reason shows for 45 s; dpiMitm follows the pulse', async () => {
    const w = await connected();
    w.emit('vpn-pulse', { level: 'unstable', dpiMitm: true, switchReason: { kind: 'degraded', lossPct: 40, minutes: 3 } });
    expect(w.st()).toMatchObject({ dpiMitm: true, switchReason: { kind: 'degraded' } });
    await vi.advanceTimersByTimeAsync(44_000);
    expect(w.st().switchReason).not.toBeNull();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(w.st().switchReason).toBeNull();
  });

  it('terminal moves to another server and reconnects, at most once per 30 s', async () => {
    const w = await connected();
    expect(w.st().selectedServer?.id).toBe('a');
    w.emit('vpn-transport', { verdict: 'terminal' });
    await vi.advanceTimersByTimeAsync(0);
    expect(w.st()).toMatchObject({ state: 'connected', selectedServer: { id: 'b' } });
    expect(w.of('connect_vpn').map((c) => c.args!.serverHost)).toEqual(['10.0.0.1', '10.0.0.2']);
    w.emit('vpn-transport', { verdict: 'terminal' });
    await vi.advanceTimersByTimeAsync(0);
    expect(w.of('connect_vpn')).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(30_000);
    w.emit('vpn-transport', { verdict: 'terminal' });
    await vi.advanceTimersByTimeAsync(0);
    expect(w.of('connect_vpn')).toHaveLength(3);
  });

  it('advance reconnects; stages fill the phase only while connecting', async () => {
    const w = await connected();
    w.emit('vpn-stage', { stage: 'racing', done: 1, total: 3 });
    expect(w.st().connectPhase).toBeNull();
    w.emit('vpn-transport', { verdict: 'advance' });
    await vi.advanceTimersByTimeAsync(0);
    expect(w.of('connect_vpn')).toHaveLength(2);
    expect(w.st().state).toBe('connected');
  });
});

describe('status poll', () => {
  it('adopts a running tunnel and drops to disconnected when it is gone', async () => {
    const w = world();
    w.answers.get_vpn_state = async () => ({ running: true, starting: false, sessionSince: null, health: null, lastError: null });
    await w.v.checkStatus();
    expect(w.st().state).toBe('connected');
    expect(w.st().connectedSince).toBe(1_000_000);
    w.answers.get_vpn_state = async () => ({ running: false, starting: false });
    await w.v.checkStatus();
    expect(w.st()).toMatchObject({ state: 'disconnected', connectedSince: null });
  });

  it('an answer that changes nothing tells no one, so a shown screen is not redrawn every poll', async () => {
    const w = world();
    const answer = { running: true, starting: false, sessionSince: 900_000, health: 'ok', lastError: null };
    w.answers.get_vpn_state = async () => ({ ...answer });
    await w.v.checkStatus();
    let notices = 0;
    const stop = w.v.store.subscribe(() => void (notices += 1));
    for (let i = 0; i < 3; i++) await w.v.checkStatus();
    expect(notices).toBe(0);
    w.answers.get_vpn_state = async () => ({ ...answer, health: 'unstable' });
    await w.v.checkStatus();
    stop();
    expect(notices).toBe(1);
    expect(w.st()).toMatchObject({ state: 'connected', linkHealth: 'unstable', connectedSince: 900_000 });
  });
});

describe('revision reconnect and diagnosis report', () => {
  it('a list revision equal to the applied one as a number schedules nothing; a new one reconnects once', async () => {
    const w = world();
    await w.v.connect(); // applied revision "3"
    w.deps.ep.servers = async () => ({ servers: SERVERS, config_rev: 3 });
    await w.v.loadData(true);
    await vi.advanceTimersByTimeAsync(46_000);
    expect(w.of('connect_vpn')).toHaveLength(1);
    w.deps.ep.servers = async () => ({ servers: SERVERS, config_rev: '4' });
    await w.v.loadData(true);
    await w.v.loadData(true);
    await vi.advanceTimersByTimeAsync(46_000);
    expect(w.of('connect_vpn')).toHaveLength(2);
  });

  it('sends a changed diagnosis only, nothing for a null or failing snapshot, and again after a failed send', async () => {
    const w = world();
    await w.v.connect();
    await w.v.diagnosisTick(); // null snapshot
    w.answers.get_diagnostics = () => Promise.reject('boom');
    await w.v.diagnosisTick();
    expect(w.reports).toEqual([]);
    w.answers.get_diagnostics = async () => ({ diagnoses: ['Dpi'], history: [{ strategy: 'A' }, { strategy: 'Switch' }], current_rung: 2 });
    await w.v.diagnosisTick();
    await w.v.diagnosisTick();
    expect(w.reports).toEqual([{ platform: 'linux', diagnosis: 'Dpi', strategy: 'Switch', rung: 2 }]);
    w.answers.get_diagnostics = async () => ({});
    w.deps.ep.diagnosticsReport = () => Promise.reject(new Error('down'));
    await w.v.diagnosisTick();
    w.deps.ep.diagnosticsReport = async (b) => void w.reports.push(b);
    await w.v.diagnosisTick();
    expect(w.reports.at(-1)).toEqual({ platform: 'linux', diagnosis: 'Unknown', strategy: 'Hold' });
  });
});

describe('sign-out', () => {
  it('forgets the applied revision and the current path and drops a scheduled revision reconnect', async () => {
    const w = world();
    w.deps.random = () => 0.5;
    await w.v.connect();
    expect(w.v.currentPath()).toMatchObject({ main: { id: 'a', host: '10.0.0.1' } });
    w.deps.ep.servers = async () => ({ servers: SERVERS, config_rev: '4' });
    await w.v.loadData(true); // schedules the revision reconnect within 45 s
    w.v.signedOut();
    expect(w.local.get('pelbux:appliedrev')).toBeNull();
    expect(w.v.currentPath()).toBeNull();
    await vi.advanceTimersByTimeAsync(46_000);
    expect(w.of('connect_vpn')).toHaveLength(1);
    expect(w.st().state).toBe('connected'); // the tunnel itself is left alone
  });
});

describe('pingAll', () => {
  it('probes a port given as text as the number the connect sends; a port that is no number is not probed', async () => {
    const w = world();
    w.v.store.setState({
      servers: [
        { ...SERVERS[0], xray_port: '8443' },
        { ...SERVERS[1], xray_port: 'x' },
      ],
    });
    w.answers.probe_server = async () => ({ tcp_ms: 20, tls_ms: 30 });
    await w.v.pingAll(true);
    expect(w.of('probe_server').map((c) => c.args)).toEqual([{ host: '10.0.0.1', port: 8443, sni: 'a.sni' }]);
    expect(w.st().pings).toEqual({ a: { via: 'direct', tcpMs: 20, tlsMs: 30 }, b: 'unknown' });
  });

  it('a second call during a pass runs one more pass after it, which measures a server added meanwhile', async () => {
    const w = world();
    const gate = deferred<unknown>();
    w.answers.probe_server = async () => {
      await gate.promise;
      return { tcp_ms: 20, tls_ms: 30 };
    };
    const first = w.v.pingAll(true);
    await vi.advanceTimersByTimeAsync(0);
    w.v.store.setState({ servers: [...SERVERS, { id: 'c', name: 'fi-1', host: '10.0.0.3', xray_port: 443 }] });
    void w.v.pingAll(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(w.st().pings).toMatchObject({ a: 'loading', b: 'loading' });
    expect(w.of('probe_server')).toHaveLength(2); // no second pass alongside the first
    gate.resolve(null);
    await first;
    expect(w.of('probe_server').map((c) => c.args!.host)).toEqual(['10.0.0.1', '10.0.0.2', '10.0.0.1', '10.0.0.2', '10.0.0.3']);
    expect(w.st().pings.c).toEqual({ via: 'direct', tcpMs: 20, tlsMs: 30 });
    expect(w.st().isPinging).toBe(false);
  });
});

describe('the running session\'s phone mode', () => {
  it('follows the backend while connected, not a setting saved since; without a session the setting counts', async () => {
    const w = world();
    let saved = true;
    w.deps.phoneMode = () => saved;
    await w.v.connect();
    // Until the backend says otherwise, the session has the setting it connected with.
    expect(w.st()).toMatchObject({ state: 'connected', sessionPhone: true });
    expect(w.v.phoneInForce()).toBe(true);
    saved = false;
    expect(w.v.phoneInForce()).toBe(true);
    // The backend's word replaces the page's; an answer without the field leaves it.
    w.answers.get_vpn_state = async () => ({ running: true, phoneMode: false });
    await w.v.checkStatus();
    expect(w.st().sessionPhone).toBe(false);
    saved = true;
    expect(w.v.phoneInForce()).toBe(false);
    w.answers.get_vpn_state = async () => ({ running: true });
    await w.v.checkStatus();
    expect(w.st().sessionPhone).toBe(false);
    // The session ends: the saved setting is what the next connect uses.
    await w.v.disconnect();
    expect(w.st().sessionPhone).toBeNull();
    expect(w.v.phoneInForce()).toBe(true);
  });

  it('a direct session measures the servers although phone mode was saved since; a phone session does not', async () => {
    const w = world();
    w.deps.ep.servers = async () => ({ servers: SERVERS });
    let saved = false;
    w.deps.phoneMode = () => saved;
    await w.v.connect();
    saved = true;
    await w.v.pingAll(true);
    expect(w.of('probe_server').length).toBeGreaterThan(0);
    const x = world();
    x.deps.phoneMode = () => true;
    await x.v.connect();
    await x.v.pingAll(true);
    expect(x.of('probe_server')).toHaveLength(0);
  });
});

describe('the link to the tunnel service', () => {
  const gone = () => {
    throw Object.assign(new Error('служба туннеля PELBUX не запущена'), { kind: 'EngineUnavailable' });
  };

  it('a drop while connected ends the session as the service\'s stop; the return is told for a while', async () => {
    const w = world();
    await w.v.subscribeEvents();
    await w.v.connect();
    w.emit('engine-link', { up: false });
    expect(w.st()).toMatchObject({ state: 'error', error: 'engineSessionEnded', engineLink: 'down', connectedSince: null, sessionPhone: null });
    expect(w.of('disconnect_vpn')).toHaveLength(0);
    // The poll while the link is down: no tunnel, the reason stays on screen.
    w.answers.get_vpn_state = async () => gone();
    await w.v.checkStatus();
    expect(w.st()).toMatchObject({ state: 'disconnected', error: 'engineSessionEnded', engineLink: 'down' });
    // Back: the window says so, the state is asked at once, and the notice goes after a while.
    w.answers.get_vpn_state = async () => ({ running: false });
    w.emit('engine-link', { up: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(w.st()).toMatchObject({ engineLink: 'up', engineBack: true, state: 'disconnected' });
    await vi.advanceTimersByTimeAsync(6_000);
    expect(w.st().engineBack).toBe(false);
  });

  it('a session found running once the link is back is connected again, without the ended text', async () => {
    const w = world();
    await w.v.subscribeEvents();
    await w.v.connect();
    w.emit('engine-link', { up: false });
    expect(w.st().error).toBe('engineSessionEnded');
    w.answers.get_vpn_state = async () => ({ running: true, phoneMode: false });
    w.emit('engine-link', { up: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(w.st()).toMatchObject({ state: 'connected', error: null, engineLink: 'up', sessionPhone: false });
  });

  it('"up" counts only once the service answers; a drop while disconnected ends nothing', async () => {
    const w = world();
    await w.v.subscribeEvents();
    w.answers.get_vpn_state = async () => gone();
    await w.v.checkStatus();
    expect(w.st()).toMatchObject({ state: 'disconnected', engineLink: 'down', error: null });
    w.emit('engine-link', { up: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(w.st().engineLink).toBe('down');
    w.answers.get_vpn_state = async () => ({ running: false });
    await w.v.checkStatus();
    expect(w.st()).toMatchObject({ engineLink: 'up', engineBack: true });
  });

  it('the automatic connect that found no service connects when the service comes; a user\'s disconnect ends the wait', async () => {
    const w = world();
    w.local.set('pelbux_autoconnect', 'true');
    await w.v.subscribeEvents();
    w.answers.connect_vpn = async () => gone();
    await w.v.autoConnect();
    // No second attempt into a missing service.
    expect(w.of('connect_vpn')).toHaveLength(1);
    expect(w.st()).toMatchObject({ state: 'error', engineLink: 'down' });
    w.answers.connect_vpn = async () => null;
    w.answers.get_vpn_state = async () => ({ running: false });
    w.emit('engine-link', { up: true });
    await vi.waitFor(() => expect(w.st().state).toBe('connected'));
    expect(w.of('connect_vpn')).toHaveLength(2);

    const x = world();
    x.local.set('pelbux_autoconnect', 'true');
    await x.v.subscribeEvents();
    x.answers.connect_vpn = async () => gone();
    await x.v.autoConnect();
    await x.v.disconnect();
    x.answers.connect_vpn = async () => null;
    x.answers.get_vpn_state = async () => ({ running: false });
    x.emit('engine-link', { up: true });
    await vi.advanceTimersByTimeAsync(10);
    expect(x.of('connect_vpn')).toHaveLength(1);
    expect(x.st().state).toBe('disconnected');
  });
});
