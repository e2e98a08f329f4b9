import { describe, expect, it, vi } from 'vitest';
import { memoryStorage } from '../storage/kv';
import { connectConfigPath, createConnectConfig } from './connect-config';
import { ApiStatusError, ApiTransportError } from './errors';

const NOW = 50_000_000;
const RELAY = { host: '127.0.0.9', port: 443, publicKey: 'k' };

function setup(answers: (() => Promise<unknown>)[], store: Record<string, unknown> = {}) {
  const local = memoryStorage(Object.fromEntries(Object.entries(store).map(([k, v]) => [k, JSON.stringify(v)])));
  const sleeps: number[] = [];
  const later: (() => void)[] = [];
  let i = 0;
  const get = vi.fn((_p: string, _o: { timeoutMs: number }) => answers[Math.min(i++, answers.length - 1)]());
  const cc = createConnectConfig({
    get,
    local,
    now: () => NOW,
    random: () => 0.5,
    sleep: async (ms) => void sleeps.push(ms),
    later: (fn) => void later.push(fn),
    webSite: 'pelbux.example',
    bases: ['https://api.pelbux.example', 'https://api2.pelbux.example', 'https://api.pelbux.example'],
  });
  return { cc, get, local, sleeps, runLater: () => later.splice(0).forEach((f) => f()) };
}

const down = () => Promise.reject(new ApiTransportError('connect'));
const status = (s: number) => () => Promise.reject(new ApiStatusError(s, `HTTP ${s}`));

describe('path', () => {
  it.each([
    [true, undefined, '/api/vpn/connect-config?via_ru=true'],
    [true, 'de 1/&', '/api/vpn/connect-config?via_ru=true&server_id=de%201%2F%26'],
    [false, 's1', '/api/vpn/connect-config?server_id=s1'],
    [false, null, '/api/vpn/connect-config'],
  ])('relay %s, server %s', (relay, id, path) => expect(connectConfigPath(relay, id)).toBe(path));
});

describe('fetchConnectConfig', () => {
  it('answers the configuration whole and writes the caches after the current step', async () => {
    const answer = { configRev: 'r7', mainServer: { host: '127.0.0.2' }, mainServerRevoked: false, relayServers: [RELAY], dns: {} };
    const { cc, get, local, runLater } = setup([async () => answer]);
    const got = await cc.fetchConnectConfig(true, 's1');
    expect(got).toEqual({ ...answer, __source: 'server' });
    expect(get.mock.calls[0][1]).toEqual({ timeoutMs: 8000 });
    expect(local.get('pelbux:lastcc:1')).toBeNull();
    runLater();
    expect(JSON.parse(local.get('pelbux:lastcc:1')!)).toEqual({
      savedAt: NOW,
      configRev: 'r7',
      cc: { configRev: 'r7', relayServers: [RELAY], dns: {} },
    });
    expect(JSON.parse(local.get('pelbux:lastrelay')!)).toEqual(RELAY);
  });

  it.each([
    ['a transport failure', down, 3, [900, 1500]],
    ['a 500', status(500), 3, [900, 1500]],
    ['a 401', status(401), 1, []],
    ['a 403', status(403), 1, []],
  ])('%s: %s attempts with the back-off, then the default', async (_w, fail, attempts, sleeps) => {
    const s = setup([fail]);
    const got = await s.cc.fetchConnectConfig(true);
    expect(s.get).toHaveBeenCalledTimes(attempts);
    expect(s.sleeps).toEqual(sleeps);
    expect(got.__source).toBe('default');
  });

  it('succeeds on the third attempt', async () => {
    const s = setup([down, down, async () => ({ a: 1 })]);
    expect(await s.cc.fetchConnectConfig(true)).toEqual({ a: 1, __source: 'server' });
  });

  it.each([
    ['a fresh entry is used, with the entry revision', { savedAt: NOW - 3_000_000, configRev: 'r3', cc: { dns: 1 } }, { dns: 1, configRev: 'r3', __source: 'cache' }],
    ['an entry older than an hour is not', { savedAt: NOW - 3_600_001, configRev: 'r3', cc: { dns: 1 } }, null],
    ['the bare older form is not', { dns: 1, relayServer: RELAY }, null],
    ['a mis-shaped entry is not', 'garbage', null],
  ])('after failing: %s', async (_w, entry, expected) => {
    const s = setup([status(401)], { 'pelbux:lastcc:1': entry });
    const got = await s.cc.fetchConnectConfig(true);
    if (expected) expect(got).toEqual(expected);
    else expect(got.__source).toBe('default');
  });

  it('the default configuration', async () => {
    const s = setup([status(401)]);
    expect(await s.cc.fetchConnectConfig(true)).toEqual({
      flow: '',
      encryption: 'none',
      fingerprint: 'chrome',
      network: 'tcp',
      security: 'tls',
      mux: { enabled: false, concurrency: -1, xudpConcurrency: 16, xudpProxyUDP443: 'reject' },
      dns: { servers: ['1.1.1.1', '8.8.8.8'], queryStrategy: 'UseIPv4' },
      sniffing: { enabled: true, destOverride: ['http', 'tls', 'quic'] },
      domainStrategy: 'IPIfNonMatch',
      bypassDomains: ['pelbux.example', 'api.pelbux.example', 'api2.pelbux.example'],
      __source: 'default',
    });
  });

  it('the default carries the known relay only in relay mode; the bare cache still feeds it', async () => {
    const s = setup([status(401)], { 'pelbux:lastcc:1': { dns: 1, relayServer: RELAY } });
    const got = await s.cc.fetchConnectConfig(true);
    expect(got.__source).toBe('default');
    expect(got.relayServer).toEqual(RELAY);
    expect(got.relayServers).toEqual([RELAY]);
    const off = await s.cc.fetchConnectConfig(false);
    expect(off.relayServer).toBeUndefined();
  });
});

describe('lastRelayServer', () => {
  const other = { host: '127.0.0.8', port: 8443 };
  it.each([
    ['the stored relay', { 'pelbux:lastrelay': RELAY, 'pelbux:lastcc:1': { cc: { relayServer: other } } }, RELAY],
    ['a stored relay without a port falls to the relay-mode cache', { 'pelbux:lastrelay': { host: 'x' }, 'pelbux:lastcc:1': { savedAt: 1, cc: { relayServers: [other] } } }, other],
    ['else the other cache, any age, its local exit', { 'pelbux:lastcc:0': { savedAt: 1, cc: { nolocServer: other } } }, other],
    ['a relay without a host is skipped', { 'pelbux:lastcc:1': { relayServer: { port: 1 }, nolocServer: other } }, undefined],
    ['nothing known', {}, undefined],
  ])('%s', (_w, store, expected) => {
    expect(setup([down], store).cc.lastRelayServer()).toEqual(expected);
  });
});
