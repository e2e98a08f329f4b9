// Draws public/icon.png (512 x 512) from the same geometry as public/icon.svg, so the two icons
// never drift apart without a rasterizer on the build machine. Run: node scripts/make-icon.mjs
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

const SIZE = 512;
const SCALE = SIZE / 32;

// The shield outline as a polygon in the 32-unit view box (the curved lower sides sampled).
function shieldPolygon() {
  const pts = [[16, 2.5], [27, 6.5], [27, 15.1]];
  const curve = (p0, p1, p2, p3) => {
    for (let i = 1; i <= 16; i++) {
      const t = i / 16, u = 1 - t;
      pts.push([
        u * u * u * p0[0] + 3 * u * u * t * p1[0] + 3 * u * t * t * p2[0] + t * t * t * p3[0],
        u * u * u * p0[1] + 3 * u * u * t * p1[1] + 3 * u * t * t * p2[1] + t * t * t * p3[1],
      ]);
    }
  };
  curve([27, 15.1], [27, 22], [22.4, 27.4], [16, 29.5]);
  curve([16, 29.5], [9.6, 27.4], [5, 22], [5, 15.1]);
  pts.push([5, 6.5]);
  return pts;
}
const shield = shieldPolygon();

function inside(poly, x, y) {
  let c = false;
  for (let i = 0, j = poly.length - 1; i < poly.length; j = i++) {
    const [xi, yi] = poly[i], [xj, yj] = poly[j];
    if ((yi > y) !== (yj > y) && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) c = !c;
  }
  return c;
}
function edgeDistance(poly, x, y) {
  let best = Infinity;
  for (let i = 0, j = poly.length - 1; i < poly.length; j = i++) {
    const [ax, ay] = poly[j], [bx, by] = poly[i];
    const dx = bx - ax, dy = by - ay;
    const t = Math.max(0, Math.min(1, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)));
    best = Math.min(best, Math.hypot(x - (ax + t * dx), y - (ay + t * dy)));
  }
  return best;
}
function glyph(x, y) {
  const stem = x >= 12 && x <= 14.4 && y >= 10.5 && y <= 22;
  const outer = (x >= 12 && x <= 17.2 && y >= 10.5 && y <= 17.7) || Math.hypot(x - 17.2, y - 14.1) <= 3.6;
  const hole = (x >= 14.4 && x <= 17.1 && y >= 12.7 && y <= 15.5) || (x >= 17.1 && Math.hypot(x - 17.1, y - 14.1) <= 1.4);
  return stem || (outer && !hole);
}

// One pixel, 4 x 4 supersampled: straight RGBA over a transparent background.
function pixel(px, py) {
  let r = 0, g = 0, b = 0, a = 0;
  for (let sy = 0; sy < 4; sy++) {
    for (let sx = 0; sx < 4; sx++) {
      const x = (px + (sx + 0.5) / 4) / SCALE, y = (py + (sy + 0.5) / 4) / SCALE;
      let c = null;
      if (glyph(x, y)) c = [255, 255, 255, 1];
      else if (edgeDistance(shield, x, y) <= 1) c = [0xe6, 0x00, 0x12, 1];
      else if (inside(shield, x, y)) c = [0xe6, 0x00, 0x12, 0.15];
      if (c) { r += c[0] * c[3]; g += c[1] * c[3]; b += c[2] * c[3]; a += c[3]; }
    }
  }
  if (a === 0) return [0, 0, 0, 0];
  return [Math.round(r / a), Math.round(g / a), Math.round(b / a), Math.round((a / 16) * 255)];
}

const raw = Buffer.alloc((SIZE * 4 + 1) * SIZE);
for (let y = 0; y < SIZE; y++) {
  raw[y * (SIZE * 4 + 1)] = 0;
  for (let x = 0; x < SIZE; x++) {
    const p = pixel(x, y);
    raw.set(p, y * (SIZE * 4 + 1) + 1 + x * 4);
  }
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4); crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}
const ihdr = Buffer.alloc(13);
ihdr.writeUInt32BE(SIZE, 0); ihdr.writeUInt32BE(SIZE, 4);
ihdr[8] = 8; ihdr[9] = 6; ihdr[10] = 0; ihdr[11] = 0; ihdr[12] = 0;
const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk('IHDR', ihdr), chunk('IDAT', deflateSync(raw, { level: 9 })), chunk('IEND', Buffer.alloc(0)),
]);
writeFileSync(new URL('../public/icon.png', import.meta.url), png);
