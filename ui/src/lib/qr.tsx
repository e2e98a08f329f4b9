// A QR code drawn as one SVG path: black modules on white, with a white quiet zone around.
// The encoder is a chunk of its own, fetched when a screen is about to show a code: the first
// paint of a signed-in page never draws one.
import type { encode as Encode } from 'uqr';

let encode: typeof Encode | undefined;
let pending: Promise<boolean> | undefined;

// Resolves true once QrCode can draw; false when the chunk failed to load (the next call
// tries again). Never rejects.
export function loadQrEncoder(): Promise<boolean> {
  pending ??= import('uqr').then(
    (m) => {
      encode = m.encode;
      return true;
    },
    () => {
      pending = undefined;
      return false;
    },
  );
  return pending;
}

function qrPath(text: string, enc: typeof Encode): { size: number; d: string } {
  const qr = enc(text, { ecc: 'M', border: 4 });
  let d = '';
  qr.data.forEach((row, y) => {
    let x = 0;
    while (x < row.length) {
      if (!row[x]) {
        x++;
        continue;
      }
      const start = x;
      while (x < row.length && row[x]) x++;
      d += `M${start} ${y}h${x - start}v1h${start - x}z`;
    }
  });
  return { size: qr.size, d };
}

// Draws nothing until loadQrEncoder has resolved true.
export function QrCode({ text, px = 150, testid }: { text: string; px?: number; testid?: string }) {
  if (!encode) return null;
  const { size, d } = qrPath(text, encode);
  return (
    <div class="qr-frame" data-testid={testid}>
      <svg width={px} height={px} viewBox={`0 0 ${size} ${size}`} shape-rendering="crispEdges" role="img">
        <rect width={size} height={size} fill="#ffffff" />
        <path d={d} fill="#000000" />
      </svg>
    </div>
  );
}
