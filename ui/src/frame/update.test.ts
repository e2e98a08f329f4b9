import { describe, expect, it, vi } from 'vitest';

import { LocaleStore } from '../i18n';
import { memoryStorage } from '../storage/kv';
import { createSettings } from '../storage/settings';
import type { ConnectionState } from '../stores/vpn';
import { cleanChangelog } from './changelog';
import { createUpdateStore, decideOffer, HTTPS_REQUIRED, platformOf, updateLink } from './update';

describe('change log', () => {
  it.each([
    ['## 1.18\n- **Faster** connect\n* tray fixed\n\n  plain line  \n# h', ['• Faster connect', '• tray fixed', 'plain line']],
    ['one\r\ntwo\n<Details><summary>x</summary>three</details>\nfour', ['one', 'two']],
    ['-nospace\n*also\n- \n**bold** and **more**', ['-nospace', '*also', '-', 'bold and more']],
    ['<details>all hidden', []],
    ['', []],
  ])('%j', (text, lines) => {
    expect(cleanChangelog(text)).toEqual(lines);
  });

  it('ignores a change log that is not text', () => {
    expect(cleanChangelog(undefined)).toEqual([]);
    expect(cleanChangelog({ html: '<b>' })).toEqual([]);
  });
});

describe('offer decision', () => {
  const offer = { has_update: true, version: '1.18.0', download_url: '/dl/x.deb' };
  const ctx = { dismissed: false, answeredBefore: false, autoUpdate: true, connection: 'disconnected' as ConnectionState };
  it.each([
    // answer, context changes → offer found, auto-start, state
    [offer, {}, true, true, 'installing'],
    [offer, { connection: 'error' }, true, true, 'installing'],
    [offer, { connection: 'connected' }, true, false, 'ready'],
    [offer, { connection: 'connecting' }, true, false, 'ready'],
    [offer, { answeredBefore: true }, true, false, 'ready'],
    [offer, { autoUpdate: false }, true, false, 'ready'],
    [{ ...offer, download_url: '' }, {}, true, false, 'ready'],
    [offer, { dismissed: true }, false, false, 'ready'],
    [{ ...offer, has_update: 'true' }, {}, false, false, 'ready'],
    [{ has_update: false }, {}, false, false, 'ready'],
    [null, {}, false, false, 'ready'],
  ] as const)('%j %j', (answer, change, found, autoStart, state) => {
    const d = decideOffer(answer, { ...ctx, ...change });
    expect(d.offer !== null).toBe(found);
    expect(d.autoStart).toBe(autoStart);
    expect(d.state).toBe(state);
  });

  it.each([
    ['Mozilla/5.0 (Linux; Android 14)', 'android'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'windows'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'macos'],
    ['Mozilla/5.0 (X11; Linux x86_64)', 'linux'],
  ])('platform of %s is %s', (ua, platform) => {
    expect(platformOf(ua)).toBe(platform);
  });
});

describe('install link', () => {
  const base = 'https://api.pelbux.example';
  it.each([
    ['/dl/pelbux.deb', 'https://api.pelbux.example/dl/pelbux.deb'],
    ['dl/pelbux.deb', null], // joined to the base it names another host
    ['https://api.pelbux.example/dl/x.deb', null],
    ['https://evil.example/x.deb', null],
    ['//evil.example/x.deb', null],
    ['@evil.example/x.deb', null],
    ['http://api.pelbux.example/x.deb', null],
    ['javascript:alert(1)', null],
  ])('%s → %s', (url, link) => {
    expect(updateLink(url, base)).toBe(link);
  });

  it('refuses every link on an http base', () => {
    expect(updateLink('/dl/x.deb', 'http://127.0.0.1:8080')).toBeNull();
  });
});

function harness({ answers = [] as unknown[], connection = 'disconnected' as ConnectionState, base = 'https://api.pelbux.example', local = {} as Record<string, string> } = {}) {
  const session = memoryStorage();
  const settings = createSettings(memoryStorage(local), session);
  const get = vi.fn(async () => {
    const a = answers.shift();
    if (a instanceof Error) throw a;
    return a;
  });
  const invoke = vi.fn(async (cmd: string) => {
    if (cmd === 'get_arch') return 'aarch64';
    if (cmd === 'install_update') throw 'Автообновление на этой системе не работает.';
    return null;
  });
  const sleep = vi.fn(async () => undefined);
  let clock = 0;
  const u = createUpdateStore({
    invoke: invoke as never,
    get,
    currentApiBase: () => base,
    settings,
    version: async () => '1.17.0',
    userAgent: 'X11; Linux x86_64',
    connection: () => connection,
    sleep,
    frames: async () => undefined,
    now: () => clock,
  });
  return { u, get, invoke, sleep, session, tick: (ms: number) => (clock += ms) };
}

const OFFER = { has_update: true, version: '1.18.0', download_url: '/dl/x.deb', changelog: '- a' };

describe('check', () => {
  it('asks with version, platform and arch (asked once), retries once, and ends "ready" without an answer', async () => {
    const h = harness({ answers: [new Error('down'), new Error('down')] });
    await h.u.check();
    expect(h.get).toHaveBeenCalledTimes(2);
    expect(h.get).toHaveBeenCalledWith('/api/update/check?version=1.17.0&platform=linux&arch=aarch64', { timeoutMs: 5000 });
    expect(h.sleep).toHaveBeenCalledWith(1500);
    expect(h.u.store.getState()).toMatchObject({ state: 'ready', checked: false, running: false, found: false });
    await h.u.check();
    expect(h.invoke.mock.calls.filter(([c]) => c === 'get_arch')).toHaveLength(1);
  });

  it('an offer after an earlier answer never starts by itself; a found offer stops further checks', async () => {
    const h = harness({ answers: [{ has_update: false }, OFFER, OFFER] });
    await h.u.check();
    expect(h.u.store.getState()).toMatchObject({ state: 'ready', checked: true, checkedBefore: true });
    await h.u.check();
    expect(h.u.store.getState()).toMatchObject({ found: true, shown: true, autoStart: false, state: 'ready' });
    await h.u.check();
    expect(h.get).toHaveBeenCalledTimes(2);
  });

  it('the first answer with an offer auto-starts when automatic update is on and no tunnel runs', async () => {
    const h = harness({ answers: [OFFER] });
    await h.u.check();
    expect(h.u.store.getState()).toMatchObject({ autoStart: true, state: 'installing' });
  });
});

describe('check triggers', () => {
  const fakeWindow = () => {
    const noop = () => undefined;
    return { addEventListener: noop, removeEventListener: noop, document: { visibilityState: 'hidden', addEventListener: noop, removeEventListener: noop } } as unknown as Window;
  };
  const down = () => Array.from({ length: 40 }, () => new Error('down'));

  it('retries every 45 s six times while unanswered, then keeps only the 45-min check', async () => {
    vi.useFakeTimers();
    try {
      const h = harness({ answers: down() });
      const stop = h.u.startTriggers(fakeWindow());
      await vi.advanceTimersByTimeAsync(0);
      expect(h.get).toHaveBeenCalledTimes(2);
      await vi.advanceTimersByTimeAsync(6 * 45_000);
      expect(h.get).toHaveBeenCalledTimes(14);
      expect(vi.getTimerCount()).toBe(1);
      await vi.advanceTimersByTimeAsync(45 * 60_000 - 6 * 45_000);
      expect(h.get).toHaveBeenCalledTimes(16);
      await vi.advanceTimersByTimeAsync(10 * 45_000);
      expect(h.get).toHaveBeenCalledTimes(16);
      stop();
      expect(vi.getTimerCount()).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });

  it('an answer stops the 45-s retries; the 45-min check that gets none starts them again on the same grid', async () => {
    vi.useFakeTimers();
    try {
      const h = harness({ answers: [new Error('down'), new Error('down'), { has_update: false }, new Error('down'), new Error('down'), { has_update: false }] });
      const stop = h.u.startTriggers(fakeWindow());
      await vi.advanceTimersByTimeAsync(45_000);
      expect(h.get).toHaveBeenCalledTimes(3);
      expect(h.u.store.getState().checked).toBe(true);
      expect(vi.getTimerCount()).toBe(1);
      await vi.advanceTimersByTimeAsync(45 * 60_000 - 45_000);
      expect(h.get).toHaveBeenCalledTimes(5);
      expect(h.u.store.getState().checked).toBe(false);
      await vi.advanceTimersByTimeAsync(44_999);
      expect(h.get).toHaveBeenCalledTimes(5);
      await vi.advanceTimersByTimeAsync(1);
      expect(h.get).toHaveBeenCalledTimes(6);
      expect(h.u.store.getState().checked).toBe(true);
      expect(vi.getTimerCount()).toBe(1);
      stop();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('install, progress and close', () => {
  it('hands a same-origin https link to the backend and shows its failure text', async () => {
    LocaleStore.setState({ locale: 'ru' });
    const h = harness({ answers: [OFFER], local: { pelbux_autoupdate: 'false' } });
    await h.u.check();
    await h.u.install();
    expect(h.invoke).toHaveBeenCalledWith('install_update', { url: 'https://api.pelbux.example/dl/x.deb' });
    expect(h.u.store.getState()).toMatchObject({
      error: 'Автообновление на этой системе не работает.',
      installRunning: false,
      state: 'ready',
    });
  });

  it('refuses a link that is not https on the base in use with "HTTPS required"', async () => {
    const h = harness({ answers: [{ ...OFFER, download_url: 'https://evil.example/x' }] });
    await h.u.check();
    await h.u.install();
    expect(h.invoke.mock.calls.some(([c]) => c === 'install_update')).toBe(false);
    expect(h.u.store.getState()).toMatchObject({ error: HTTPS_REQUIRED, installRunning: false, state: 'ready' });
  });

  it('samples the speed at most every 500 ms, smooths it, and restarts on a falling count', async () => {
    const h = harness({ answers: [OFFER] });
    await h.u.check();
    const speed = () => h.u.store.getState().progress?.speed;
    h.u.onProgress({ progress: 150, downloaded: 0, total: 1000 });
    expect(h.u.store.getState().progress).toMatchObject({ percent: 100, downloaded: 0, total: 1000, speed: null });
    h.tick(400);
    h.u.onProgress({ progress: -3, downloaded: 100, total: 1000 });
    expect(h.u.store.getState().progress?.percent).toBe(0);
    expect(speed()).toBeNull();
    h.tick(100);
    h.u.onProgress({ progress: 20, downloaded: 200, total: 1000 }); // 200 B in 0.5 s
    expect(speed()).toBe(400);
    h.tick(1000);
    h.u.onProgress({ progress: 80, downloaded: 1200, total: 1000 }); // 1000 B/s
    expect(speed()).toBeCloseTo(0.6 * 400 + 0.4 * 1000);
    h.tick(1000);
    h.u.onProgress({ progress: 1, downloaded: 10, total: 1000 }); // fell: sampling restarts
    expect(speed()).toBeCloseTo(640);
    h.u.onError('disk full');
    expect(h.u.store.getState()).toMatchObject({ error: 'disk full', installRunning: false, state: 'ready' });
  });

  it('close cancels a running install, hides the banner and sets the session flag', async () => {
    const h = harness({ answers: [OFFER] });
    await h.u.check();
    h.invoke.mockImplementation(async () => new Promise(() => undefined) as never);
    void h.u.install();
    await Promise.resolve();
    expect(h.u.store.getState().installRunning).toBe(true);
    h.u.close();
    expect(h.invoke).toHaveBeenCalledWith('cancel_update');
    expect(h.u.store.getState()).toMatchObject({ shown: false, state: 'ready', installRunning: false });
    expect(h.session.get('pelbux_update_dismissed')).toBe('1');
  });
});
