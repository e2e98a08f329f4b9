import { describe, expect, it } from 'vitest';

import { formatCount, formatDuration, formatRate, formatSize, latencyColor } from './format';

describe('formats', () => {
  it.each<[number, string, string]>([
    [0, '0 Кбит/с', '0 Kbit/s'],
    [100, '0 Кбит/с', '0 Kbit/s'],
    [125, '1,0 Кбит/с', '1.0 Kbit/s'],
    [1_500, '12,0 Кбит/с', '12.0 Kbit/s'],
    [12_500, '100 Кбит/с', '100 Kbit/s'],
    [1_562_500, '12,5 Мбит/с', '12.5 Mbit/s'],
    [5e12, '40000 Гбит/с', '40000 Gbit/s'],
  ])('rate %d B/s', (v, ru, en) => {
    expect(formatRate(v, 'ru')).toBe(ru);
    expect(formatRate(v, 'en')).toBe(en);
  });
  it.each<[number, string, string]>([
    [0, '0 Б', '0 B'],
    [1023, '1023 Б', '1023 B'],
    [1536, '1,5 КБ', '1.5 KB'],
    [1024 ** 2 * 1.255, '1,25 МБ', '1.25 MB'],
    [1024 ** 3 * 2, '2 ГБ', '2 GB'],
    [1024 ** 5 * 3, '3072 ТБ', '3072 TB'],
  ])('size %d B', (v, ru, en) => {
    expect(formatSize(v, 'ru')).toBe(ru);
    expect(formatSize(v, 'en')).toBe(en);
  });
  it.each<[number, string]>([[999, '999'], [1000, '1.0k'], [9_949, '9.9k'], [10_000, '10k'], [15_600, '16k']])('count %d', (v, want) =>
    expect(formatCount(v)).toBe(want),
  );
  it.each<[number, string]>([[0, '00:00'], [59_999, '00:59'], [61_000, '01:01'], [3_600_000, '1:00:00'], [36_061_000, '10:01:01']])(
    'time %d ms',
    (v, want) => expect(formatDuration(v)).toBe(want),
  );
  it.each<[number, string]>([[99, '#22c55e'], [100, '#eab308'], [249, '#eab308'], [250, '#ef4444']])('latency %d ms', (v, want) =>
    expect(latencyColor(v)).toBe(want),
  );
});
