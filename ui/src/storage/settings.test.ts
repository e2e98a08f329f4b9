import { describe, expect, it } from 'vitest';

import { memoryStorage, wrapStorage } from './kv';
import { createSettings, newDeviceId } from './settings';

const open = (init: Record<string, string> = {}, session: Record<string, string> = {}) => {
  const local = memoryStorage(init);
  const ss = memoryStorage(session);
  return { local, ss, s: createSettings(local, ss) };
};

describe('readers', () => {
  it.each([
    // stored entries, reader, value
    [{}, 'autoConnect', false],
    [{ pelbux_autoconnect: 'true' }, 'autoConnect', true],
    [{ pelbux_autoconnect: 'yes' }, 'autoConnect', false],
    [{}, 'autoUpdate', true],
    [{ pelbux_autoupdate: 'false' }, 'autoUpdate', false],
    [{ pelbux_autoupdate: '0' }, 'autoUpdate', true],
    [{}, 'telemetry', false],
    [{ pelbux_telemetry: 'true' }, 'telemetry', true],
    [{}, 'presetsSave', true],
    [{ 'pelbux:presetsApply': 'false' }, 'presetsApply', false],
    [{}, 'serverView', 'list'],
    [{ 'pelbux:serverView': 'grid' }, 'serverView', 'grid'],
    [{ 'pelbux:serverView': 'table' }, 'serverView', 'list'],
    [{}, 'autoRefreshMs', 0],
    [{ 'pelbux:serversAutoRefreshMs': '1000' }, 'autoRefreshMs', 1000],
    [{ 'pelbux:serversAutoRefreshMs': 'soon' }, 'autoRefreshMs', 0],
    [{ 'pelbux:serversAutoRefreshMs': '-5' }, 'autoRefreshMs', 0],
    [{ pelbux_lang: 'en' }, 'locale', 'en'],
    [{ pelbux_lang: 'EN' }, 'locale', undefined],
    [{ pelbux_user: '{"id":"u1"}' }, 'user', { id: 'u1' }],
    [{ pelbux_user: '[1]' }, 'user', undefined],
    [{ pelbux_user: '{broken' }, 'user', undefined],
    [{ 'pelbux:ksHosts': '["a","","a","b",3]' }, 'ksHosts', ['a', 'b']],
    [{ 'pelbux:ksHosts': '"a"' }, 'ksHosts', []],
    [{ 'pelbux:pinnedServerIds': '["s1","s2","s1"]' }, 'pins', ['s1', 's2']],
    [{ 'pelbux:pinnedServerIds': 'nope', 'pelbux:defaultServerId': 'old' }, 'pins', ['old']],
    [{ 'pelbux:pinnedServerIds': '[]', 'pelbux:defaultServerId': 'old' }, 'pins', []],
  ] as const)('%j → %s = %j', (init, reader, value) => {
    const { s } = open(init as Record<string, string>);
    expect((s[reader] as () => unknown)()).toEqual(value);
  });

  it('caps the kill-switch hosts at 32 unique entries', () => {
    const { s } = open();
    s.setKsHosts(Array.from({ length: 40 }, (_, i) => `h${i % 35}`));
    expect(s.ksHosts()).toHaveLength(32);
  });

  it('survives a storage that throws on every call', () => {
    const broken = wrapStorage(() => {
      throw new Error('SecurityError');
    });
    const s = createSettings(broken, broken);
    expect(s.autoUpdate()).toBe(true);
    expect(s.ksMode()).toBe('off');
    expect(() => s.setAutoConnect(true)).not.toThrow();
    expect(s.deviceId()).toBe('unknown');
    expect(s.takeLegacyToken()).toBeUndefined();
  });
});

describe('legacy moves', () => {
  it('reads the old kill-switch flag until the mode is written, then removes it', () => {
    const { s, local } = open({ pelbux_killswitch: 'true' });
    expect(s.ksMode()).toBe('standard');
    s.setKsMode('lockdown');
    expect(local.dump()).toEqual({ pelbux_ks_mode: 'lockdown' });
    expect(open({ pelbux_killswitch: 'false' }).s.ksMode()).toBe('off');
    expect(open({ pelbux_ks_mode: 'bogus', pelbux_killswitch: 'true' }).s.ksMode()).toBe('standard');
  });

  it('moves the single default server into the pins on the first write', () => {
    const { s, local } = open({ 'pelbux:defaultServerId': 'old' });
    s.setPins([...s.pins(), 'new']);
    expect(local.dump()).toEqual({ 'pelbux:pinnedServerIds': '["old","new"]' });
  });

  it('hands out a clear phone-mode password once and rewrites the entry without it', () => {
    const entry = { enabled: true, host: '192.168.43.1', port: 1080, username: 'u', password: 'p4ss' };
    const { s, local } = open({ 'pelbux:phoneProxy': JSON.stringify(entry) });
    expect(s.phoneProxy()).toEqual({
      settings: { enabled: true, host: '192.168.43.1', port: 1080, username: 'u' },
      legacyPassword: 'p4ss',
    });
    expect(local.get('pelbux:phoneProxy')).not.toContain('p4ss');
    expect(s.phoneProxy().legacyPassword).toBeUndefined();
    expect(open({ 'pelbux:phoneProxy': '{"port":"x"}' }).s.phoneProxy().settings).toEqual({
      enabled: false,
      host: '',
      port: 0,
      username: '',
    });
  });

  it('takes the clear token out of local storage in one step', () => {
    const { s, local } = open({ pelbux_token: 'tok' });
    expect(s.takeLegacyToken()).toBe('tok');
    expect(local.get('pelbux_token')).toBeNull();
    expect(s.takeLegacyToken()).toBeUndefined();
  });

  it('keeps the dismissed update flag in session storage', () => {
    const { s, ss, local } = open();
    expect(s.updateDismissed()).toBe(false);
    s.setUpdateDismissed();
    expect(ss.dump()).toEqual({ pelbux_update_dismissed: '1' });
    expect(local.dump()).toEqual({});
    expect(s.updateDismissed()).toBe(true);
  });
});

describe('device id', () => {
  it('is stored once and kept', () => {
    const { s, local } = open();
    const id = s.deviceId();
    expect(id).toMatch(/^[0-9a-f-]{36}$/);
    expect(local.get('pelbux:deviceId')).toBe(id);
    expect(s.deviceId()).toBe(id);
    expect(open({ 'pelbux:deviceId': 'kept' }).s.deviceId()).toBe('kept');
  });

  it('falls back to "dev-…" without a UUID generator, and to "unknown" when storage drops it', () => {
    expect(newDeviceId({})).toMatch(/^dev-[0-9a-z]+-[0-9a-z]+$/);
    const full = { ...memoryStorage(), set: () => false };
    expect(createSettings(full, memoryStorage()).deviceId()).toBe('unknown');
  });
});
