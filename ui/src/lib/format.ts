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
