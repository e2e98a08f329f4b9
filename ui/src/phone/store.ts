// The phone-mode store and its wrappers around the backend's phone commands. Every wrapper
// answers the feature-availability record, so a backend without phone mode shows a notice
// instead of an error.
import { createStore, type StoreApi } from 'zustand/vanilla';

import type { FeatureResult } from '../bridge';
import { PHONE_DEFAULTS, isActive, mergePhone, phoneArgs, sameSettings, type PhoneSettings } from './settings';

type Call = <T>(cmd: string, args?: Record<string, unknown>) => Promise<FeatureResult<T>>;

export interface PhoneMirror {
  read(): PhoneSettings;
  write(s: PhoneSettings): void;
}

export function phoneWrappers(call: Call, mirror: PhoneMirror) {
  return {
    async getPhoneProxy(): Promise<FeatureResult<PhoneSettings>> {
      const r = await call<unknown>('get_phone_proxy');
      return r.ok ? { ok: true, value: mergePhone(r.value, mirror.read()) } : r;
    },
    async setPhoneProxy(s: PhoneSettings): Promise<FeatureResult<PhoneSettings>> {
      const r = await call<unknown>('set_phone_proxy', { enabled: s.enabled, ...phoneArgs(s) });
      return r.ok ? { ok: true, value: mergePhone(r.value, s) } : r;
    },
    async testPhoneProxy(s: PhoneSettings): Promise<FeatureResult<number | null>> {
      const r = await call<unknown>('test_phone_proxy', phoneArgs(s));
      if (!r.ok) return r;
      return { ok: true, value: typeof r.value === 'number' && Number.isFinite(r.value) ? Math.round(r.value) : null };
    },
    async detectGateway(): Promise<string | null> {
      const r = await call<unknown>('detect_phone_gateway');
      return r.ok && typeof r.value === 'string' && r.value.trim() !== '' ? r.value.trim() : null;
    },
  };
}

export type PhoneWrappers = ReturnType<typeof phoneWrappers>;

export interface PhoneProxyState {
  cfg: PhoneSettings;
  latencyMs: number | null;
  checking: boolean;
  failed: boolean;
  storeSettings(s: PhoneSettings): void;
  sync(): Promise<void>;
  measure(): Promise<void>;
}

export function createPhoneProxyStore(w: PhoneWrappers, mirror: PhoneMirror): StoreApi<PhoneProxyState> {
  return createStore<PhoneProxyState>((set, get) => ({
    cfg: mirror.read(),
    latencyMs: null,
    checking: false,
    failed: false,
    storeSettings(s) {
      const changed = !sameSettings(get().cfg, s);
      set(changed ? { cfg: { ...s }, latencyMs: null, failed: false } : { cfg: { ...s } });
      mirror.write(s);
    },
    async sync() {
      const r = await w.getPhoneProxy();
      if (r.ok) get().storeSettings(r.value);
    },
    async measure() {
      const cfg = get().cfg;
      if (!isActive(cfg)) {
        set({ latencyMs: null, failed: false, checking: false });
        return;
      }
      if (get().checking) return;
      set({ checking: true });
      const r = await w.testPhoneProxy(cfg);
      if (!sameSettings(get().cfg, cfg)) {
        set({ checking: false });
        return;
      }
      set({ checking: false, latencyMs: r.ok ? r.value : null, failed: !r.ok });
    },
  }));
}

export { PHONE_DEFAULTS };
