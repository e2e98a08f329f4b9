// This installation as one of the account's devices: registered once per page life when a
// user becomes known, and, while connected, a heartbeat naming the server in use.
import { ep } from '../api';
import { settings } from '../storage/settings';
import { VpnStore, type VpnState } from '../stores/vpn';

export const HEARTBEAT_MS = 300_000;

export function deviceKind(ua: string): { icon: 'phone' | 'pc'; name: string } {
  if (ua.includes('Android')) return { icon: 'phone', name: 'Android' };
  if (/iPhone|iPad|iPod/.test(ua)) return { icon: 'phone', name: 'iOS' };
  if (ua.includes('Macintosh') || ua.includes('Mac OS')) return { icon: 'pc', name: 'macOS' };
  if (ua.includes('Windows')) return { icon: 'pc', name: 'Windows' };
  if (ua.includes('Linux')) return { icon: 'pc', name: 'Linux' };
  return { icon: 'pc', name: 'Device' };
}

let registered = false;

export async function registerDevice(): Promise<void> {
  if (registered) return;
  registered = true;
  const { icon, name } = deviceKind(typeof navigator === 'undefined' ? '' : navigator.userAgent);
  await ep.registerDevice({ device_uid: settings.deviceId(), name, icon }).catch(() => undefined);
}

// Runs for the page's life: restarts on every change of the state or the selected server.
export function startHeartbeat(store = VpnStore, send = (body: Record<string, unknown>) => ep.registerDevice(body)): () => void {
  let timer: ReturnType<typeof setInterval> | undefined;
  let key = '';
  const apply = (s: VpnState) => {
    const id = s.state === 'connected' && s.selectedServer && s.selectedServer.id != null ? String(s.selectedServer.id) : '';
    const next = `${s.state}|${id}`;
    if (next === key) return;
    key = next;
    if (timer !== undefined) clearInterval(timer);
    timer = undefined;
    if (!id) return;
    const beat = () => void send({ device_uid: settings.deviceId(), server_id: id }).catch(() => undefined);
    beat();
    timer = setInterval(beat, HEARTBEAT_MS);
  };
  apply(store.getState());
  const stop = store.subscribe(apply);
  return () => {
    stop();
    if (timer !== undefined) clearInterval(timer);
  };
}
