// A QR code drawn as one SVG path: black modules on white, with a white quiet zone around.
import { encode } from 'uqr';

export function qrPath(text: string): { size: number; d: string } {
  const qr = encode(text, { ecc: 'M', border: 4 });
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

export function QrCode({ text, px = 150, testid }: { text: string; px?: number; testid?: string }) {
  const { size, d } = qrPath(text);
  return (
    <div class="qr-frame" data-testid={testid}>
      <svg width={px} height={px} viewBox={`0 0 ${size} ${size}`} shape-rendering="crispEdges" role="img">
        <rect width={size} height={size} fill="#ffffff" />
        <path d={d} fill="#000000" />
      </svg>
    </div>
  );
}
