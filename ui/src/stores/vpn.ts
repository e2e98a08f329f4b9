// The page's connection store, bound to the bridge, the service client and local storage.
// `VpnStore` holds the state and the selected server (the tray, the device heartbeat and the
// update banner read them); `vpn` holds the actions.
import { API_BASES, ep, fetchConnectConfig, lastRelayServer } from '../api';
import { invoke, listen } from '../bridge';
import { LocaleStore, t } from '../i18n';
import { nextFrames } from '../lib/timers';
import { isActive, PhoneProxyStore } from '../phone';
import { settings } from '../storage/settings';
import { createLinkTelemetry, type PathDescriptor } from '../telemetry/link';
import { displayName, type ServerRecord } from '../vpn/servers';
import { createVpnStore, platformOf } from '../vpn/store';
import { AuthStore } from './auth';

export type { ConnectionState, VpnState } from '../vpn/store';
export type { ServerRecord };

const platform = () => platformOf(navigator.userAgent);

// The saved phone setting: phone mode for the next connect while it is enabled and valid.
const savedPhoneMode = (): boolean => isActive(PhoneProxyStore.getState().cfg);

let telemetryProbe: (h: string, p: unknown, s: string | null) => Promise<{ tlsMs: number | null } | null> = async () => null;

export const telemetry = createLinkTelemetry({
  enabled: () => settings.telemetry(),
  now: () => Date.now(),
  traffic: () => invoke('tunnel_traffic'),
  probe: (h, p, s) => telemetryProbe(h, p, s),
  send: (r) => ep.telemetryPath(r),
  platform,
});

export const vpn = createVpnStore(
  {
    invoke,
    listen,
    ep,
    fetchConnectConfig,
    lastRelayServer,
    settings,
    local: settings.local,
    token: () => AuthStore.getState().token,
    bases: API_BASES,
    phoneMode: savedPhoneMode,
    platform,
    now: () => Date.now(),
    random: Math.random,
    visible: () => document.visibilityState !== 'hidden',
    frame: () => nextFrames(1),
    telemetry: { ping: (h, p, s, x) => telemetry.pingSample(h, p, s, x), reset: () => telemetry.reset() },
  },
  (k) => t(k),
);
telemetryProbe = (h, p, s) => vpn.probe(h, p, s, true);

export const VpnStore = vpn.store;

// Phone mode in force: the running session's while connected, else the saved setting.
export const phoneMode = (): boolean => vpn.phoneInForce();

// The path the link telemetry reports on, while connected outside phone mode.
export function pathDescriptor(): PathDescriptor | null {
  const st = VpnStore.getState();
  const path = vpn.currentPath();
  if (st.state !== 'connected' || !path || phoneMode()) return null;
  const end = path.relay ?? path.main;
  const at = st.activeTransport;
  const rung0 = !at || at.rung === 0;
  return {
    relayId: path.relay?.id ?? null,
    nodeId: path.main.id,
    leg: path.relay ? 'relay' : 'node',
    sni: end.sni,
    transport: rung0 ? (at?.transport ?? null) : null,
    host: end.host,
    port: end.port,
    stable: rung0 && (st.linkHealth === null || st.linkHealth === 'ok'),
  };
}

// The name the server list shows for a server, in the current language.
export function serverDisplayName(s: ServerRecord | null): string {
  return displayName(s, LocaleStore.getState().locale);
}
