import { describe, expect, it, vi } from 'vitest';

import type { FeatureResult } from '../bridge';
import { PHONE_DEFAULTS, isActive, isValid, mergePhone, phoneArgs, portFromInput, sameSettings, type PhoneSettings } from './settings';
import { createPhoneProxyStore, phoneWrappers } from './store';

const cfg = (o: Partial<PhoneSettings> = {}): PhoneSettings => ({ ...PHONE_DEFAULTS, host: '192.168.43.1', ...o });

describe('phone settings rules', () => {
  it.each([
    [cfg(), true],
    [cfg({ host: '   ' }), false],
    [cfg({ port: 0 }), false],
    [cfg({ port: 65535 }), true],
    [cfg({ port: 65536 }), false],
  ])('valid %j → %s', (s, v) => {
    expect(isValid(s)).toBe(v);
    expect(isActive({ ...s, enabled: true })).toBe(v);
    expect(isActive({ ...s, enabled: false })).toBe(false);
  });

  it('same settings compare trimmed host and user, exact password', () => {
    expect(sameSettings(cfg({ username: 'u' }), cfg({ host: ' 192.168.43.1 ', username: 'u ', enabled: true }))).toBe(true);
    expect(sameSettings(cfg({ password: 'p' }), cfg({ password: 'p ' }))).toBe(false);
    expect(sameSettings(cfg(), cfg({ port: 1081 }))).toBe(false);
    expect(sameSettings(cfg(), cfg({ passwordSet: true }))).toBe(false);
  });

  it('merges only usable fields over the fallback', () => {
    const fb = cfg({ enabled: true, username: 'me', password: 'pw' });
    expect(mergePhone({ enabled: 'yes', host: '  ', port: 0, username: 5, password: null }, fb)).toEqual(fb);
    expect(mergePhone({ enabled: false, host: ' 10.0.0.1 ', port: 8080, username: '', password: '' }, fb)).toEqual({
      enabled: false, host: '10.0.0.1', port: 8080, username: '', password: '', passwordSet: false,
    });
    // The backend's answer: whether a password is stored, never the password; what was typed stays.
    expect(mergePhone({ enabled: true, host: '10.0.0.1', port: 1080, username: 'me', passwordSet: true }, fb)).toEqual({
      ...fb, host: '10.0.0.1', passwordSet: true,
    });
    expect(mergePhone(null, fb)).toEqual(fb);
  });

  it('arguments: trimmed host and user, a typed password unchanged, none when nothing was typed', () => {
    expect(phoneArgs(cfg({ host: ' h ', username: ' u ', password: ' p ' }))).toEqual({ host: 'h', port: 1080, username: 'u', password: ' p ' });
    expect(phoneArgs(cfg({ host: 'h', username: 'u', passwordSet: true }))).toEqual({ host: 'h', port: 1080, username: 'u' });
  });

  it.each([
    ['08080', 8080],
    ['1a0b8c0', 1080],
    ['123456', 12345],
    ['', 0],
    ['abc', 0],
    ['00', 0],
  ])('port entry %j → %d', (text, port) => expect(portFromInput(text)).toBe(port));
});

type R<T> = FeatureResult<T>;
const ok = <T>(value: T): R<T> => ({ ok: true, value });
const missing: R<never> = { ok: false, unavailable: true, message: 'get_phone_proxy unimplemented' };

function world(answers: Record<string, () => R<unknown>>) {
  const calls: [string, unknown][] = [];
  let mirrored: PhoneSettings = cfg({ username: 'mirror' });
  const mirror = { read: () => ({ ...mirrored }), write: vi.fn((s: PhoneSettings) => void (mirrored = s)) };
  const call = async <T>(cmd: string, args?: Record<string, unknown>) => {
    calls.push([cmd, args]);
    return (answers[cmd] ?? (() => missing))() as R<T>;
  };
  const w = phoneWrappers(call, mirror);
  return { w, calls, mirror, store: createPhoneProxyStore(w, mirror) };
}

describe('phone wrappers', () => {
  it('merge answers over the mirror or the given settings, round the latency, trim the gateway', async () => {
    const { w, calls } = world({
      get_phone_proxy: () => ok({ host: '10.1.1.1' }),
      set_phone_proxy: () => ok(null),
      test_phone_proxy: () => ok(41.6),
      detect_phone_gateway: () => ok('  '),
    });
    expect(await w.getPhoneProxy()).toEqual(ok(cfg({ host: '10.1.1.1', username: 'mirror' })));
    const s = cfg({ enabled: true, host: ' h ', password: 'x' });
    expect(await w.setPhoneProxy(s)).toEqual(ok(s));
    expect(calls.at(-1)).toEqual(['set_phone_proxy', { enabled: true, host: 'h', port: 1080, username: '', password: 'x' }]);
    expect(await w.testPhoneProxy(s)).toEqual(ok(42));
    expect(await w.detectGateway()).toBeNull();
  });

  it('pass the availability record through; a failing detection is null', async () => {
    const { w } = world({ test_phone_proxy: () => ok('fast') });
    expect(await w.getPhoneProxy()).toEqual(missing);
    expect(await w.testPhoneProxy(cfg())).toEqual(ok(null));
    expect(await w.detectGateway()).toBeNull();
  });
});

describe('PhoneProxyStore', () => {
  it('storeSettings clears the measurement only for other settings, and writes the mirror', () => {
    const { store, mirror } = world({});
    store.setState({ latencyMs: 30, failed: true });
    store.getState().storeSettings({ ...store.getState().cfg, enabled: true });
    expect(store.getState()).toMatchObject({ latencyMs: 30, failed: true });
    store.getState().storeSettings(cfg({ host: 'other' }));
    expect(store.getState()).toMatchObject({ latencyMs: null, failed: false });
    expect(mirror.write).toHaveBeenCalledTimes(2);
  });

  it('measure: nothing asked when not active; a failure marks failed; a change meanwhile drops the answer', async () => {
    let answer: R<unknown> = { ok: false, unavailable: false, message: 'Телефон не отвечает' };
    const { store, calls } = world({ test_phone_proxy: () => answer });
    await store.getState().measure();
    expect(calls).toHaveLength(0);
    store.getState().storeSettings(cfg({ enabled: true }));
    await store.getState().measure();
    expect(store.getState()).toMatchObject({ checking: false, failed: true, latencyMs: null });
    answer = ok(12);
    const running = store.getState().measure();
    expect(store.getState().checking).toBe(true);
    await store.getState().measure(); // one measurement at a time
    store.getState().storeSettings(cfg({ enabled: true, host: 'moved' }));
    await running;
    expect(store.getState()).toMatchObject({ checking: false, failed: false, latencyMs: null });
    expect(calls.filter(([c]) => c === 'test_phone_proxy')).toHaveLength(2);
  });

  it('sync stores the backend value only on success', async () => {
    const { store } = world({ get_phone_proxy: () => ok({ host: '172.20.10.1', enabled: true }) });
    await store.getState().sync();
    expect(store.getState().cfg).toMatchObject({ host: '172.20.10.1', enabled: true });
    const other = world({});
    await other.store.getState().sync();
    expect(other.store.getState().cfg.username).toBe('mirror');
  });
});
