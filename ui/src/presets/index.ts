// The page's presets, bound to the service, the stored settings and the live stores.
import { api, API_BASES } from '../api';
import { LocaleStore } from '../i18n';
import { TunnelRulesStore } from '../rules';
import { onSettingsWrite, settings } from '../storage/settings';
import { AuthStore } from '../stores/auth';
import { vpn } from '../stores/vpn';
import { presetsRequest } from './request';
import { createPresets, type LocalValues } from './store';

export * from './store';

export const presets = createPresets({
  request: presetsRequest({
    bases: API_BASES,
    client: api,
    fetch: (i, o) => fetch(i, o),
    token: () => AuthStore.getState().token,
  }),
  token: () => AuthStore.getState().token,
  onTokenChange(fn) {
    let last = AuthStore.getState().token;
    return AuthStore.subscribe((s) => {
      if (s.token === last) return;
      last = s.token;
      fn();
    });
  },
  onLocalChange(fn) {
    const offs = [onSettingsWrite(fn), LocaleStore.subscribe(fn), TunnelRulesStore.subscribe(fn)];
    return () => offs.forEach((off) => off());
  },
  deviceId: () => settings.deviceId(),
  readLocal: (): LocalValues => ({
    pinnedServerIds: settings.pins(),
    serverView: settings.serverView(),
    pingAutoRefresh: settings.autoRefreshMs() > 0,
    autoConnect: settings.autoConnect(),
    autoUpdate: settings.autoUpdate(),
    locale: LocaleStore.getState().locale,
  }),
  // Pins, view and refresh go through the connection store, which holds them live (and stores
  // them); a write to storage alone would leave the list as it was until a reload.
  applyLocal(field, value) {
    const v = value as never;
    if (field === 'pinnedServerIds') vpn.setPinnedServerIds(v);
    else if (field === 'serverView') vpn.setServerView(v);
    else if (field === 'pingAutoRefresh') vpn.setAutoRefreshMs(v ? 1000 : 0);
    else if (field === 'autoConnect') settings.setAutoConnect(v);
    else if (field === 'autoUpdate') settings.setAutoUpdate(v);
    else if (field === 'locale') LocaleStore.getState().setLocale(v);
  },
  rulesRev: () => TunnelRulesStore.getState().rev,
  refetchRules: () => void TunnelRulesStore.getState().fetch(),
  flags: {
    save: settings.presetsSave,
    setSave: settings.setPresetsSave,
    apply: settings.presetsApply,
    setApply: settings.setPresetsApply,
  },
});

export const PresetsStore = presets.store;
export const schedulePresetsPush = presets.schedulePresetsPush;
