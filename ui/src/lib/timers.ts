// Page timers: an interval runs only while its screen is mounted and the page is visible, so a
// hidden window or a closed tab polls nothing.
import { useEffect, useRef } from 'preact/hooks';

// Starts `fn` every `ms` while the document is visible: the interval is cleared when the page
// is hidden and set again, without an immediate call, when it is shown. Answers the stop.
export function visibleInterval(fn: () => void, ms: number, doc: Document = document): () => void {
  let id: ReturnType<typeof setInterval> | undefined;
  const start = () => {
    if (id === undefined && doc.visibilityState !== 'hidden') id = setInterval(fn, ms);
  };
  const stop = () => {
    if (id !== undefined) clearInterval(id);
    id = undefined;
  };
  const onVisibility = () => (doc.visibilityState === 'hidden' ? stop() : start());
  start();
  doc.addEventListener('visibilitychange', onVisibility);
  return () => {
    stop();
    doc.removeEventListener('visibilitychange', onVisibility);
  };
}

// Starts `fn` every `ms` while `active`; stops on unmount, when `active` turns false, and while
// the document is hidden (it restarts, without an immediate call, when it is shown again).
export function useInterval(fn: () => void, ms: number, active = true): void {
  const cb = useRef(fn);
  cb.current = fn;
  useEffect(() => (active ? visibleInterval(() => cb.current(), ms) : undefined), [ms, active]);
}

// Every second, on one interval shared by all its users while the page is visible: the
// connected screen's clock and live speed wake the page once a second together, not each on a
// beat of its own.
const everySecond = new Set<() => void>();
let stopEverySecond: (() => void) | undefined;
export function useEverySecond(fn: () => void, active = true): void {
  const cb = useRef(fn);
  cb.current = fn;
  useEffect(() => {
    if (!active) return undefined;
    const f = () => cb.current();
    everySecond.add(f);
    stopEverySecond ??= visibleInterval(() => {
      for (const g of [...everySecond]) g();
    }, 1000);
    return () => {
      everySecond.delete(f);
      if (everySecond.size === 0) {
        stopEverySecond?.();
        stopEverySecond = undefined;
      }
    };
  }, [active]);
}

// Two display frames: lets the browser paint a state change (for example a reset progress
// bar) before the work that follows starts.
export function nextFrames(n = 2): Promise<void> {
  return new Promise((resolve) => {
    const step = (left: number) => (left <= 0 ? resolve() : requestAnimationFrame(() => step(left - 1)));
    step(n);
  });
}
