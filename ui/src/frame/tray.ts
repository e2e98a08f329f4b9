// The tray's status text.
import type { ConnectionState } from '../stores/vpn';

export function trayText(status: ConnectionState, serverName: string): string {
  return status === 'connected' && serverName !== '' ? `PELBUX — ${serverName}` : 'PELBUX';
}
