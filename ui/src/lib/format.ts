// Number formats shared by the screens.
import type { Locale } from '../storage/settings';

const SIZE_UNITS: Record<Locale, string[]> = {
  ru: ['Б', 'КБ', 'МБ', 'ГБ', 'ТБ'],
  en: ['B', 'KB', 'MB', 'GB', 'TB'],
};

// A byte count: the 1024-based unit, up to two decimals without trailing zeros, a decimal
// comma in Russian.
export function formatSize(bytes: number, locale: Locale): string {
  const units = SIZE_UNITS[locale];
  if (!Number.isFinite(bytes) || bytes <= 0) return `0 ${units[0]}`;
  const i = Math.min(4, Math.max(0, Math.floor(Math.log(bytes) / Math.log(1024))));
  const v = String(Math.round((bytes / 1024 ** i) * 100) / 100);
  return `${locale === 'ru' ? v.replace('.', ',') : v} ${units[i]}`;
}

// A byte count as the account screen shows it: 1024-based units, one decimal below 10 and none
// from 10 up, a decimal comma in Russian; nothing (or anything unreadable) is "0" with the
// smallest unit.
export function formatAccountSize(bytes: number, locale: Locale): string {
  const units = SIZE_UNITS[locale];
  if (!Number.isFinite(bytes) || bytes <= 0) return `0 ${units[0]}`;
  let i = Math.min(4, Math.floor(Math.log(bytes) / Math.log(1024)));
  let v = bytes / 1024 ** i;
  // Rounding may carry into the next unit (1023.97 KB is 1024 KB, shown as 1.0 MB).
  if (Math.round(v) >= 1024 && i < 4) {
    i++;
    v /= 1024;
  }
  let s = v < 10 ? v.toFixed(1) : String(Math.round(v));
  if (s === '10.0') s = '10';
  return `${locale === 'ru' ? s.replace('.', ',') : s} ${units[i]}`;
}

const RATE_UNITS: Record<Locale, string[]> = {
  ru: ['бит/с', 'Кбит/с', 'Мбит/с', 'Гбит/с'],
  en: ['bit/s', 'Kbit/s', 'Mbit/s', 'Gbit/s'],
};

const decimal = (v: string, locale: Locale) => (locale === 'ru' ? v.replace('.', ',') : v);

// Bytes per second as a bit rate: below 1000 bits "0" with the kilobit unit; no decimals from
// 100 up, one below.
export function formatRate(bytesPerSec: number, locale: Locale): string {
  const units = RATE_UNITS[locale];
  const bits = Math.max(0, Number.isFinite(bytesPerSec) ? bytesPerSec : 0) * 8;
  if (bits < 1000) return `0 ${units[1]}`;
  const i = Math.min(3, Math.floor(Math.log(bits) / Math.log(1000)));
  const v = bits / 1000 ** i;
  return `${decimal(v >= 100 ? v.toFixed(0) : v.toFixed(1), locale)} ${units[i]}`;
}

export function formatCount(n: number): string {
  if (n < 1000) return String(n);
  if (n < 10_000) return `${(n / 1000).toFixed(1)}k`;
  return `${Math.round(n / 1000)}k`;
}

const two = (n: number) => String(n).padStart(2, '0');

export function formatDuration(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

export function latencyColor(ms: number): string {
  return ms < 100 ? '#22c55e' : ms < 250 ? '#eab308' : '#ef4444';
}
