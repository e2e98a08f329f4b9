// The characters DejaVu Sans draws: Debian's default font, and on a stock desktop the one the
// window falls back to for any character the page's own fonts lack. fontconfig's fc-query reads
// the font's character map; its charset is a list of hexadecimal code points and ranges
// ("20-7e a0-2e9 …").
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';

export const DEJAVU_SANS = process.env.PELBUX_DEJAVU_SANS || '/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf';

export function parseCharset(text) {
  const ranges = [];
  for (const part of text.trim().split(/\s+/).filter(Boolean)) {
    const [lo, hi = lo] = part.split('-').map((h) => Number.parseInt(h, 16));
    if (!Number.isInteger(lo) || !Number.isInteger(hi)) throw new Error(`unreadable charset part ${part}`);
    ranges.push([lo, hi]);
  }
  return ranges;
}

// A test of one code point against the font's character map.
export function dejavuCoverage() {
  if (!existsSync(DEJAVU_SANS)) {
    throw new Error(`${DEJAVU_SANS} is missing: install Debian's fonts-dejavu-core (scripts/dev.sh lists it)`);
  }
  const out = execFileSync('fc-query', ['--format=%{charset}', DEJAVU_SANS], { encoding: 'utf8' });
  const ranges = parseCharset(out);
  if (ranges.length === 0) throw new Error(`fc-query read no characters from ${DEJAVU_SANS}`);
  return (cp) => ranges.some(([lo, hi]) => cp >= lo && cp <= hi);
}
