// Puts the connection store's routines into the frame's start-up seams and starts its
// page-wide timers: the status poll (only while the page is shown), the diagnosis report, the events.
import { startup } from '../frame/startup';
import { visibleInterval } from '../lib/timers';
import { AuthStore, onLogout } from '../stores/auth';
import { pathDescriptor, telemetry, vpn, VpnStore } from '../stores/vpn';
import { DIAG_MS, REV_LOOP_MS, STATUS_POLL_MS } from './store';

let installed = false;

export function installVpn(): void {
  if (installed) return;
  installed = true;
  startup.checkStatus = () => vpn.checkStatus();
  startup.loadData = (o) => vpn.loadData(o?.force === true);
  startup.hasKey = () => VpnStore.getState().key !== null;
  startup.autoConnect = () => vpn.autoConnect();
  const prevLoops = startup.startSignedInLoops;
  startup.startSignedInLoops = () => {
    const stopPrev = prevLoops();
    const rev = setInterval(() => void vpn.revTick(() => telemetry.tick(pathDescriptor())), REV_LOOP_MS);
    // The automatic refresh's tick runs only while the refresh is on and the page is visible:
    // off (the usual case) it would wake the page every second to do nothing.
    let stopTick: (() => void) | undefined;
    const followRefresh = () => {
      const on = VpnStore.getState().autoRefreshMs > 0;
      if (on && !stopTick) stopTick = visibleInterval(() => vpn.autoRefreshTick(), 1_000);
      else if (!on && stopTick) {
        stopTick();
        stopTick = undefined;
      }
    };
    followRefresh();
    const offRefresh = VpnStore.subscribe(followRefresh);
    return () => {
      stopPrev();
      clearInterval(rev);
      offRefresh();
      stopTick?.();
      stopTick = undefined;
    };
  };
  // A sign-out forgets the applied revision, the current path, a scheduled revision reconnect
  // and what the link telemetry gathered.
  onLogout(() => {
    vpn.signedOut();
    telemetry.reset();
  });
  void vpn.subscribeEvents();
  visibleInterval(() => void vpn.checkStatus(), STATUS_POLL_MS);
  setInterval(() => void vpn.diagnosisTick(), DIAG_MS);
  // The account data 400 ms after the page comes back (at most once per 5 s).
  let lastVisible = -Infinity;
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden' || Date.now() - lastVisible < 5_000) return;
    lastVisible = Date.now();
    setTimeout(() => {
      const st = VpnStore.getState().state;
      if (AuthStore.getState().token && st !== 'connecting' && st !== 'disconnecting') void vpn.loadData(false);
    }, 400);
  });
}
