// The page's side of the backend bridge: typed command calls, event subscriptions, the window
// controls of the title bar, opening links, the app version, and the rule by which a failed
// command means "this feature is not on this platform".
import type { ShellEvent } from './shell-api';
import { failureText } from './failure';
import { backendFailureText } from './i18n/backend';
import { invoke, shell } from './shell-call';

export { invoke };
export { failureKind, failureText } from './failure';

export const BUILT_IN_VERSION = '1.17.0';

export type Unlisten = () => void;

// Subscribes to a backend event; the returned function ends the subscription.
export async function listen<T = unknown>(
  event: string,
  handler: (e: ShellEvent<T>) => void,
): Promise<Unlisten> {
  const b = shell();
  const id = await b.listen(event, handler as (e: ShellEvent) => void);
  return () => {
    void b.unlisten(event, id).catch(() => undefined);
  };
}

const MISSING_MARKERS = [
  'not found',
  'not allowed',
  'unknown command',
  'unimplemented',
  'no such command',
  'is not defined',
];

// Whether a failure means the feature does not exist on this platform (as opposed to an
// ordinary error, which is shown unchanged).
export function isFeatureUnavailable(err: unknown): boolean {
  const text = failureText(err).toLowerCase();
  if (text === '') return true;
  return MISSING_MARKERS.some((m) => text.includes(m));
}

export type FeatureResult<T> =
  | { ok: true; value: T }
  | { ok: false; unavailable: boolean; message: string };

// Runs a command for a feature that may be missing on this platform.
export async function callFeature<T>(cmd: string, args?: Record<string, unknown>): Promise<FeatureResult<T>> {
  try {
    return { ok: true, value: await invoke<T>(cmd, args) };
  } catch (err) {
    return { ok: false, unavailable: isFeatureUnavailable(err), message: backendFailureText(err) };
  }
}

export const appWindow = {
  minimize: () => invoke<void>('plugin:window|minimize', { label: 'main' }),
  close: () => invoke<void>('plugin:window|close', { label: 'main' }),
  startDragging: () => invoke<void>('plugin:window|start_dragging', { label: 'main' }),
};

// Opens a link in the system browser; when the shell cannot, the page's own window-open call
// gets it. Only http and https links leave the page; anything else is dropped.
export async function openExternal(url: string): Promise<void> {
  let scheme: string;
  try {
    scheme = new URL(url).protocol;
  } catch {
    return;
  }
  if (scheme !== 'https:' && scheme !== 'http:') return;
  try {
    const { openLink } = await import('./shell-open');
    await openLink(url);
  } catch {
    window.open(url, '_blank');
  }
}

// The version to show and to send to the update check; the shell refuses to tell it, so the
// built-in text is what the page normally uses.
export async function appVersion(): Promise<string> {
  try {
    const v = await invoke<unknown>('plugin:app|version');
    return typeof v === 'string' && v !== '' ? v : BUILT_IN_VERSION;
  } catch {
    return BUILT_IN_VERSION;
  }
}

// Tells the shell that the first screen is on the glass (start-up measurement).
export function notifyRendered(): void {
  requestAnimationFrame(() =>
    requestAnimationFrame(() => {
      try {
        shell().rendered();
      } catch {
        // not inside the shell
      }
    }),
  );
}
