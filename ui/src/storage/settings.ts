// Typed readers and writers over the page's storage keys. A missing, unreadable or wrongly
// shaped entry reads as absent and gives the default; a failing write is ignored.
import { K, S } from './keys';
import { isRecord, notifying, readJson, writeJson, wrapStorage, type KeyValue } from './kv';

export type Locale = 'ru' | 'en';
export type KsMode = 'off' | 'standard' | 'lockdown';
export type ServerView = 'list' | 'grid';

export interface PhoneProxySettings {
  enabled: boolean;
  host: string;
  port: number;
  username: string;
}

const KS_HOSTS_MAX = 32;

// Unique non-empty texts of a list, in order; anything else reads as absent.
function textList(v: unknown, max = Infinity): string[] | undefined {
  if (!Array.isArray(v)) return undefined;
  const out: string[] = [];
  for (const x of v) {
    if (typeof x === 'string' && x !== '' && !out.includes(x)) out.push(x);
    if (out.length >= max) break;
  }
  return out;
}

export function createSettings(local: KeyValue, session: KeyValue) {
  const flag = (key: string, dflt: boolean) => {
    const v = local.get(key);
    return dflt ? v !== 'false' : v === 'true';
  };
  const setFlag = (key: string, on: boolean) => void local.set(key, on ? 'true' : 'false');

  return {
    local,
    session,

    locale(): Locale | undefined {
      const v = local.get(K.lang);
      return v === 'ru' || v === 'en' ? v : undefined;
    },
    setLocale: (l: Locale) => void local.set(K.lang, l),

    autoConnect: () => flag(K.autoConnect, false),
    setAutoConnect: (on: boolean) => setFlag(K.autoConnect, on),
    autoUpdate: () => flag(K.autoUpdate, true),
    setAutoUpdate: (on: boolean) => setFlag(K.autoUpdate, on),
    telemetry: () => flag(K.telemetry, false),
    setTelemetry: (on: boolean) => setFlag(K.telemetry, on),
    presetsSave: () => flag(K.presetsSave, true),
    setPresetsSave: (on: boolean) => setFlag(K.presetsSave, on),
    presetsApply: () => flag(K.presetsApply, true),
    setPresetsApply: (on: boolean) => setFlag(K.presetsApply, on),

    // The older single kill-switch flag counts until the mode is first written.
    ksMode(): KsMode {
      const v = local.get(K.ksMode);
      if (v === 'off' || v === 'standard' || v === 'lockdown') return v;
      return local.get(K.ksLegacy) === 'true' ? 'standard' : 'off';
    },
    setKsMode(mode: KsMode) {
      local.set(K.ksMode, mode);
      local.remove(K.ksLegacy);
    },
    ksHosts: () => textList(readJson(local, K.ksHosts), KS_HOSTS_MAX) ?? [],
    setKsHosts: (hosts: string[]) => writeJson(local, K.ksHosts, textList(hosts, KS_HOSTS_MAX)),

    // Pins; an older installation's single default server counts as the one pin.
    pins(): string[] {
      const pins = textList(readJson(local, K.pins));
      if (pins) return pins;
      const legacy = local.get(K.defaultServer);
      return legacy ? [legacy] : [];
    },
    setPins(ids: string[]) {
      writeJson(local, K.pins, textList(ids) ?? []);
      local.remove(K.defaultServer);
    },

    serverView: (): ServerView => (local.get(K.serverView) === 'grid' ? 'grid' : 'list'),
    setServerView: (v: ServerView) => void local.set(K.serverView, v),
    autoRefreshMs(): number {
      const n = Number(local.get(K.autoRefreshMs));
      return Number.isFinite(n) && n > 0 ? n : 0;
    },
    setAutoRefreshMs: (ms: number) => void local.set(K.autoRefreshMs, String(ms)),

    // The stored profile of the signed-in user, kept whole.
    user(): Record<string, unknown> | undefined {
      const v = readJson(local, K.user);
      return isRecord(v) ? v : undefined;
    },
    setUser(user: Record<string, unknown> | null) {
      if (user) writeJson(local, K.user, user);
      else local.remove(K.user);
    },

    // Phone-mode settings. A clear password left by an older installation is handed back once
    // as the fallback and the entry is rewritten without it.
    phoneProxy(): { settings?: PhoneProxySettings; legacyPassword?: string } {
      const v = readJson(local, K.phoneProxy);
      if (!isRecord(v)) return {};
      const settings: PhoneProxySettings = {
        enabled: v.enabled === true,
        host: typeof v.host === 'string' ? v.host : '',
        port: typeof v.port === 'number' && Number.isInteger(v.port) ? v.port : 0,
        username: typeof v.username === 'string' ? v.username : '',
      };
      if (!('password' in v)) return { settings };
      writeJson(local, K.phoneProxy, settings);
      return { settings, legacyPassword: typeof v.password === 'string' ? v.password : undefined };
    },
    setPhoneProxy: (s: PhoneProxySettings) =>
      writeJson(local, K.phoneProxy, { enabled: s.enabled, host: s.host, port: s.port, username: s.username }),

    updateDismissed: () => session.get(S.updateDismissed) === '1',
    setUpdateDismissed: () => void session.set(S.updateDismissed, '1'),

    // The clear token of an older installation, taken out of local storage in one step.
    takeLegacyToken(): string | undefined {
      const v = local.get(K.token);
      if (v === null) return undefined;
      local.remove(K.token);
      return v === '' ? undefined : v;
    },

    // This installation's id: the stored one, else a new one that is stored; "unknown" when
    // storage cannot keep it.
    deviceId(): string {
      const stored = local.get(K.deviceId);
      if (stored) return stored;
      const id = newDeviceId();
      return local.set(K.deviceId, id) && local.get(K.deviceId) === id ? id : 'unknown';
    },
  };
}

export type Settings = ReturnType<typeof createSettings>;

export function newDeviceId(c: { randomUUID?: () => string } | undefined = globalThis.crypto): string {
  if (c && typeof c.randomUUID === 'function') {
    try {
      return c.randomUUID();
    } catch {
      // not a secure context: fall through
    }
  }
  return `dev-${Date.now().toString(36)}-${Math.floor(Math.random() * 1e9).toString(36)}`;
}

const localStore = notifying(wrapStorage(() => window.localStorage));

export const settings = createSettings(localStore, wrapStorage(() => window.sessionStorage));

// Called after every write of a stored setting; answers the unsubscribe.
export const onSettingsWrite = localStore.onWrite;
