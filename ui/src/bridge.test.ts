import { afterEach, describe, expect, it, vi } from 'vitest';

import { appVersion, callFeature, failureText, invoke, isFeatureUnavailable, listen, openExternal } from './bridge';
import { backendFailureText } from './i18n/backend';
import { LocaleStore } from './i18n';
import type { ShellBridge } from './shell-api';

function fakeShell(answer: (cmd: string, args: unknown) => Promise<unknown>): ShellBridge {
  return {
    invoke: vi.fn(answer),
    listen: vi.fn(async () => 7),
    unlisten: vi.fn(async () => undefined),
    rendered: vi.fn(),
  };
}

afterEach(() => {
  delete window.__PELBUX__;
  vi.restoreAllMocks();
});

describe('feature-availability rule', () => {
  it.each([
    ['command get_lan_share not found', true],
    ['plugin:app|version not allowed on window "main"', true],
    ['Unknown Command: x', true],
    ['plugin:tray|set_icon UNIMPLEMENTED', true],
    ['no such command', true],
    ['invoke is not defined', true],
    ['', true],
    ['Нет соединения с телефоном', false],
    ['connection refused', false],
  ])('%j → unavailable %s', (text, unavailable) => {
    expect(isFeatureUnavailable(text)).toBe(unavailable);
    expect(isFeatureUnavailable(new Error(text))).toBe(unavailable);
    expect(isFeatureUnavailable({ message: text })).toBe(unavailable);
  });

  it('reads the text of strings, errors and message fields only', () => {
    expect(failureText('plain')).toBe('plain');
    expect(failureText(new TypeError('typed'))).toBe('typed');
    expect(failureText({ message: 'field' })).toBe('field');
    expect(failureText({ message: 42 })).toBe('');
    expect(failureText(null)).toBe('');
    expect(failureText(17)).toBe('');
    // Failures without a readable text count as a missing feature.
    expect(isFeatureUnavailable({ code: 3 })).toBe(true);
    expect(isFeatureUnavailable(undefined)).toBe(true);
  });

  it('wraps a feature call into ok / unavailable / error records', async () => {
    LocaleStore.setState({ locale: 'ru' });
    window.__PELBUX__ = fakeShell(async (cmd) => {
      if (cmd === 'ok') return { v: 1 };
      if (cmd === 'gone') throw 'command gone not found';
      throw 'Телефон не отвечает';
    });
    expect(await callFeature('ok')).toEqual({ ok: true, value: { v: 1 } });
    expect(await callFeature('gone')).toEqual({ ok: false, unavailable: true, message: 'command gone not found' });
    expect(await callFeature('bad')).toEqual({ ok: false, unavailable: false, message: 'Телефон не отвечает' });
  });

  it('outside the shell every call reads as a missing feature', async () => {
    const r = await callFeature('get_vpn_state');
    expect(r.ok).toBe(false);
    expect(r.ok === false && r.unavailable).toBe(true);
  });
});

describe('bridge calls', () => {
  it('sends an empty object when no arguments are given', async () => {
    const s = fakeShell(async () => null);
    window.__PELBUX__ = s;
    await invoke('get_vpn_state');
    expect(s.invoke).toHaveBeenCalledWith('get_vpn_state', {});
  });

  it('falls back to the built-in version when the shell refuses', async () => {
    window.__PELBUX__ = fakeShell(async () => {
      throw 'plugin:app|version not allowed on window "main"';
    });
    expect(await appVersion()).toBe('1.17.0');
    window.__PELBUX__ = fakeShell(async () => '2.0.0');
    expect(await appVersion()).toBe('2.0.0');
  });

  it('opens links through the shell, else through window.open', async () => {
    const s = fakeShell(async () => null);
    window.__PELBUX__ = s;
    const open = vi.spyOn(window, 'open').mockImplementation(() => null);
    await openExternal('https://pelbux.example/a');
    expect(s.invoke).toHaveBeenCalledWith('plugin:shell|open', { path: 'https://pelbux.example/a' });
    expect(open).not.toHaveBeenCalled();
    window.__PELBUX__ = fakeShell(async () => {
      throw 'failed to open';
    });
    await openExternal('https://pelbux.example/b');
    expect(open).toHaveBeenCalledWith('https://pelbux.example/b', '_blank');
  });

  it('opens only http and https links', async () => {
    const s = fakeShell(async () => null);
    window.__PELBUX__ = s;
    const open = vi.spyOn(window, 'open').mockImplementation(() => null);
    for (const url of ['javascript:alert(1)', 'file:///etc/passwd', 'pelbux://auth?x', 'not a link', '']) {
      await openExternal(url);
    }
    expect(s.invoke).not.toHaveBeenCalled();
    expect(open).not.toHaveBeenCalled();
    await openExternal('http://pelbux.example/plain');
    expect(s.invoke).toHaveBeenCalledWith('plugin:shell|open', { path: 'http://pelbux.example/plain' });
  });

  it('unlisten ends the subscription it was given', async () => {
    const s = fakeShell(async () => null);
    window.__PELBUX__ = s;
    const stop = await listen('vpn-stage', () => undefined);
    stop();
    expect(s.unlisten).toHaveBeenCalledWith('vpn-stage', 7);
  });
});

describe('backend failures by language', () => {
  const kinded = (text: string, kind: string) => Object.assign(new Error(text), { kind });
  it.each([
    // failure, Russian page, English page
    [kinded('Включён системный IPv6 — с ним полный туннель работать не будет.', 'FullTunnelUnsupported'), 'Включён системный IPv6 — с ним полный туннель работать не будет.', /^System IPv6 is on/],
    [kinded('Нет логов для экспорта', 'NoLogs'), 'Нет логов для экспорта', 'There are no logs to export.'],
    [kinded('Движок не запущен', 'EngineUnavailable'), 'Движок не запущен', /^The PELBUX tunnel service is not running/],
    [kinded('Что-то новое', 'SomethingNew'), 'Что-то новое', /^The app could not finish this/],
    // without a kind: a platform component's own (English) words stay; Russian ones do not
    ['Portal: request denied', 'Portal: request denied', 'Portal: request denied'],
    ['Не удалось отключиться', 'Не удалось отключиться', /^The app could not finish this/],
  ] as const)('%s', (failure, ru, en) => {
    LocaleStore.setState({ locale: 'ru' });
    expect(backendFailureText(failure)).toBe(ru);
    LocaleStore.setState({ locale: 'en' });
    expect(backendFailureText(failure)).toMatch(en);
  });
});
