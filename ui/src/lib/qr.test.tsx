import { render } from 'preact';
import { act } from 'preact/test-utils';
import { expect, it, vi } from 'vitest';

// The encoder chunk failing to load must neither reject (the sign-in screen waits on it before
// it shows its code) nor stick: the next code request loads it again.
it('a failed encoder load draws nothing, and the next load draws the code', async () => {
  vi.doMock('uqr', () => {
    throw new Error('chunk failed');
  });
  const { loadQrEncoder, QrCode } = await import('./qr');
  const root = document.createElement('div');
  const draw = () => act(() => render(<QrCode text="https://pelbux.example/device?user_code=AB" testid="qr" />, root));

  await expect(loadQrEncoder()).resolves.toBe(false);
  draw();
  expect(root.childNodes).toHaveLength(0);

  vi.doUnmock('uqr');
  await expect(loadQrEncoder()).resolves.toBe(true);
  draw();
  const svg = root.querySelector('[data-testid="qr"] svg');
  // Version 3 at level M (29 modules) with a quiet zone of 4 on each side.
  expect(svg?.getAttribute('viewBox')).toBe('0 0 37 37');
  expect(svg?.querySelector('path')?.getAttribute('d')).toMatch(/^(M\d+ \d+h\d+v1h-\d+z)+$/);
});
