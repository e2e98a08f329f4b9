import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { FadingNotice, NOTICE_FADE_MS } from './fade';

describe('FadingNotice', () => {
  let root: HTMLElement;
  const show = (on: boolean, text = 'Connection switched', tone: 'red' | 'amber' = 'amber') =>
    act(() => render(<FadingNotice on={on} tone={tone} testid="notice-x" text={text} />, root));
  const hook = () => root.querySelector('[data-testid="notice-x"]');
  const leaving = () => root.querySelector('.notice-leaving');
  beforeEach(() => {
    vi.useFakeTimers();
    root = document.createElement('div');
    document.body.append(root);
  });
  afterEach(() => {
    vi.useRealTimers();
    root.remove();
  });

  it('is absent until shown, and a start without it fades nothing out', () => {
    show(false);
    expect(root.childNodes).toHaveLength(0);
    show(true, 'Ошибка', 'red');
    expect(hook()?.textContent).toBe('Ошибка');
    expect(hook()?.className).toBe('notice notice-red');
  });

  it('going, loses its hook at once and keeps its last text and look until the fade ends', () => {
    show(true, 'first');
    show(true, 'second', 'red');
    show(false, '');
    expect(hook()).toBeNull();
    expect(leaving()?.textContent).toBe('second');
    expect(leaving()?.className).toContain('notice-red');
    expect(leaving()?.getAttribute('aria-hidden')).toBe('true');
    act(() => {
      vi.advanceTimersByTime(NOTICE_FADE_MS - 1);
    });
    expect(leaving()).not.toBeNull();
    act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(root.childNodes).toHaveLength(0);
  });

  it('coming back while it fades out is shown again, and the old fade does not remove it', () => {
    show(true);
    show(false);
    act(() => {
      vi.advanceTimersByTime(NOTICE_FADE_MS / 2);
    });
    show(true, 'again');
    expect(leaving()).toBeNull();
    expect(hook()?.textContent).toBe('again');
    act(() => {
      vi.advanceTimersByTime(NOTICE_FADE_MS * 2);
    });
    expect(hook()?.textContent).toBe('again');
  });
});
