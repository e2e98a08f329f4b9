// Every local-storage key the page uses. Existing installations already hold these names, so
// they never change.
export const K = {
  token: 'pelbux_token', // legacy clear token: read once at start and moved to the secret store
  user: 'pelbux_user',
  deviceId: 'pelbux:deviceId',
  lang: 'pelbux_lang',
  autoConnect: 'pelbux_autoconnect',
  autoUpdate: 'pelbux_autoupdate',
  telemetry: 'pelbux_telemetry',
  ksMode: 'pelbux_ks_mode',
  ksLegacy: 'pelbux_killswitch',
  ksHosts: 'pelbux:ksHosts',
  pins: 'pelbux:pinnedServerIds',
  defaultServer: 'pelbux:defaultServerId',
  serverView: 'pelbux:serverView',
  autoRefreshMs: 'pelbux:serversAutoRefreshMs',
  presetsSave: 'pelbux:presetsSave',
  presetsApply: 'pelbux:presetsApply',
  phoneProxy: 'pelbux:phoneProxy',
  apiRoute: 'pelbux:apiroute',
  lastRelay: 'pelbux:lastrelay',
  lastCcPrefix: 'pelbux:lastcc:',
  nodeReality: 'pelbux:nodereality',
  vpnCache: 'pelbux:vpncache',
  appliedRev: 'pelbux:appliedrev',
} as const;

// Session storage (gone when the page closes).
export const S = {
  updateDismissed: 'pelbux_update_dismissed',
} as const;
