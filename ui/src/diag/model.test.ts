import { describe, expect, it } from 'vitest';

import { LocaleStore } from '../i18n';
import { bundleLogs, explanation, historyTime, lineTone, logsChanged, newestHistory, readSnapshot, rungLabel, rungOrder, type HistoryEntry } from './model';

const entry = (code: unknown, facts: unknown[], pub = 'Clean', at_ms = 0): HistoryEntry => ({ at_ms, public: pub, explanation: { code, facts } });

describe('explanation', () => {
  it.each([
    ['ru', entry('LossWindowsPending', [['Pct', 0], ['From', 0], ['Windows', 2]]), 'Пошли потери — жду подтверждения, чтобы не дёргать соединение зря (с варианта: 0, окон подряд: 2)'],
    ['en', entry('SwitchBrake', [['Switches', 0], ['Minutes', 0]]), 'Too many switches in a row — pausing to avoid thrashing'],
    ['en', entry('Unheard', [['Rungs', 0], ['Attempts', 0], ['Weird', 0]], 'Dead'), 'No network (options: 0, checks: 0, Weird: 0)'],
    ['en', entry(undefined, [], 'Mitm'), 'Your provider is interfering with the connection'],
  ] as const)('%s: %j', (locale, h, text) => {
    LocaleStore.setState({ locale });
    expect(explanation(h, locale)).toBe(text);
  });
});

describe('history', () => {
  it('times count from the session start, never below zero; the newest 12 first', () => {
    const snap = { at_ms: 1_000_000, session_ms: 200_000 }; // session began at 800,000
    expect(historyTime(800_000 + 65_000, snap)).toBe('1:05');
    expect(historyTime(800_000 + 9_999, snap)).toBe('0:09');
    expect(historyTime(700_000, snap)).toBe('0:00');
    expect(historyTime(800_000 + 3_600_000, snap)).toBe('60:00');
    const h = Array.from({ length: 15 }, (_, i) => entry('ChannelClean', [], 'Clean', i));
    expect(newestHistory(h).map((e) => e.at_ms)).toEqual([14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3]);
  });
});

describe('rungs', () => {
  it('not direct first, then by number; labels by exit and via in the current language', () => {
    LocaleStore.setState({ locale: 'en' });
    const snap = readSnapshot({
      public: 'Clean',
      rungs: [
        { rung: 2, direct: true, exit: { en: 'Berlin' } },
        { rung: 3, exit: { ru: 'Москва' } },
        { rung: 0, exit: { en: 'Amsterdam' }, via: { en: 'Riga' } },
        { rung: 1, direct: true },
      ],
    })!;
    expect(rungOrder(snap.rungs).map((r) => [r.rung, rungLabel(r, 'en')])).toEqual([
      [0, 'Option 0 via Riga → Amsterdam'],
      [3, 'Option 3'],
      [1, 'Option 1'],
      [2, 'Option 2 direct → Berlin'],
    ]);
    expect(readSnapshot(null)).toBeNull();
  });
});

describe('support bundle cut', () => {
  const bytes = (s: string) => new TextEncoder().encode(s).length;

  it('keeps the newest whole lines within the limit, counting UTF-8 bytes plus one per line', () => {
    // 10 + 1 bytes per ASCII line; "ж" is two bytes.
    expect(bundleLogs(['aaaaaaaaaa', 'bbbbbbbbbb', 'cccccccccc'], 22)).toBe('bbbbbbbbbb\ncccccccccc');
    expect(bundleLogs(['aaaaaaaaaa', 'bbbbbbbbbb', 'cccccccccc'], 21)).toBe('cccccccccc');
    expect(bundleLogs(['жжжжж', 'жжжжж'], 21)).toBe('жжжжж');
    expect(bundleLogs(['жжжжж', 'жжжжж'], 22)).toBe('жжжжж\nжжжжж');
    expect(bundleLogs(['x'.repeat(30)], 22)).toBe('');
  });

  it('a big log never exceeds 307,200 bytes and never cuts a line', () => {
    const lines = Array.from({ length: 5000 }, (_, i) => `[12:00:${i}] I: строка ${i} ${'ё'.repeat(i % 40)}`);
    const out = bundleLogs(lines);
    expect(bytes(out)).toBeLessThanOrEqual(307_200);
    const kept = out.split('\n');
    expect(kept.at(-1)).toBe(lines.at(-1));
    expect(lines.slice(-kept.length)).toEqual(kept);
    const next = lines[lines.length - kept.length - 1];
    expect(bytes(out) + 1 + bytes(next) + 1).toBeGreaterThan(307_200);
  });
});

describe('log lines', () => {
  it.each([
    ['[10:00] E: boom', 'red'],
    ['dial failed', 'red'],
    ['[10:00] XRAY: proxy/err something', 'red'],
    ['[10:00] W: slow', 'yellow'],
    ['a Warning here', 'yellow'],
    ['[10:00] XRAY: started', 'blue'],
    ['[10:00] I: ready', 'grey'],
    ['ERRORS in caps', 'grey'],
  ] as const)('%s → %s', (line, tone) => expect(lineTone(line)).toBe(tone));

  it('a list of the same length and last line does not replace the shown one', () => {
    expect(logsChanged(['a', 'b'], ['x', 'b'])).toBe(false);
    expect(logsChanged(['a', 'b'], ['a', 'c'])).toBe(true);
    expect(logsChanged(['a'], ['a', 'b'])).toBe(true);
  });
});
