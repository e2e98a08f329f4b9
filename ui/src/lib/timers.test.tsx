import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { useEverySecond, useInterval, visibleInterval } from './timers';

function Poller({ fn, active = true }: { fn: () => void; active?: boolean }) {
  useInterval(fn, 1000, active);
  return null;
}

function setHidden(hidden: boolean) {
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
  document.dispatchEvent(new Event('visibilitychange'));
}

describe('useInterval', () => {
  let root: HTMLElement;
  beforeEach(() => {
    vi.useFakeTimers();
    root = document.createElement('div');
    document.body.append(root);
  });
  afterEach(() => {
    vi.useRealTimers();
    setHidden(false);
    root.remove();
  });

  it('runs while mounted and visible, pauses while hidden, and stops on unmount', () => {
    const fn = vi.fn();
    act(() => render(<Poller fn={fn} />, root));
    vi.advanceTimersByTime(3000);
    expect(fn).toHaveBeenCalledTimes(3);
    setHidden(true);
    vi.advanceTimersByTime(5000);
    expect(fn).toHaveBeenCalledTimes(3);
    setHidden(false);
    vi.advanceTimersByTime(1000);
    expect(fn).toHaveBeenCalledTimes(4);
    act(() => render(null, root));
    vi.advanceTimersByTime(5000);
    expect(fn).toHaveBeenCalledTimes(4);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('every second: its users share one interval, which ends with the last of them', () => {
    const a = vi.fn();
    const b = vi.fn();
    function Two({ second }: { second: boolean }) {
      return (
        <>
          <Ticker fn={a} />
          {second && <Ticker fn={b} />}
        </>
      );
    }
    function Ticker({ fn }: { fn: () => void }) {
      useEverySecond(fn);
      return null;
    }
    act(() => render(<Two second />, root));
    expect(vi.getTimerCount()).toBe(1);
    vi.advanceTimersByTime(2000);
    expect([a.mock.calls.length, b.mock.calls.length]).toEqual([2, 2]);
    act(() => render(<Two second={false} />, root));
    vi.advanceTimersByTime(1000);
    expect([a.mock.calls.length, b.mock.calls.length]).toEqual([3, 2]);
    act(() => render(null, root));
    expect(vi.getTimerCount()).toBe(0);
  });

  it('runs only while its condition holds', () => {
    const fn = vi.fn();
    act(() => render(<Poller fn={fn} active={false} />, root));
    vi.advanceTimersByTime(3000);
    expect(fn).not.toHaveBeenCalled();
    act(() => render(<Poller fn={fn} active />, root));
    vi.advanceTimersByTime(2000);
    expect(fn).toHaveBeenCalledTimes(2);
    act(() => render(<Poller fn={fn} active={false} />, root));
    vi.advanceTimersByTime(3000);
    expect(fn).toHaveBeenCalledTimes(2);
  });
});

describe('visibleInterval', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    setHidden(false);
  });

  // Each case: whether the page starts hidden, then steps of [hidden, ms to run], and the calls expected after each.
  it.each([
    { name: 'visible, hidden, shown again', startHidden: false, steps: [[false, 3000, 3], [true, 10_000, 3], [false, 999, 3], [false, 1, 4]] },
    { name: 'starts hidden: nothing until shown', startHidden: true, steps: [[true, 5000, 0], [false, 2000, 2]] },
    { name: 'a repeated visible event sets no second interval', startHidden: false, steps: [[false, 1000, 1], [false, 1000, 2]] },
  ] as const)('$name', ({ startHidden, steps }) => {
    setHidden(startHidden);
    const fn = vi.fn();
    const stop = visibleInterval(fn, 1000);
    for (const [hidden, ms, calls] of steps) {
      setHidden(hidden);
      if (hidden) expect(vi.getTimerCount()).toBe(0);
      vi.advanceTimersByTime(ms);
      expect(fn).toHaveBeenCalledTimes(calls);
    }
    stop();
    setHidden(false);
    vi.advanceTimersByTime(5000);
    expect(fn).toHaveBeenCalledTimes(steps[steps.length - 1]![2]);
    expect(vi.getTimerCount()).toBe(0);
  });
});
