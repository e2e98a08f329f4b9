// The dialog with which a signed-in user approves another device: its QR code through the
// camera, or its code typed in. A scanned code is shown in the input and sent only on a tap,
// so a code someone else holds up cannot link their device unnoticed.
import { CircleCheck, X } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';

import { ApiConflictError, ep } from '../api';
import { codeComplete, scannedCode } from '../auth/scan-code';
import { failureText } from '../bridge';
import { LocaleStore, t } from '../i18n';

type Phase = 'scanning' | 'manual' | 'authorizing' | 'success' | 'error';
type Reader = (data: Uint8ClampedArray, w: number, h: number, o: { inversionAttempts: 'dontInvert' }) => { data: string } | null;

const CLOSE_AFTER_MS = 1_800;

// The dialog's title says what the dialog is doing now: the dictionary's while the camera looks,
// the page's own words (Russian, English) in the other states.
const TITLES: Record<Exclude<Phase, 'scanning'>, readonly [string, string]> = {
  manual: ['Введите код с экрана', 'Enter the code from the screen'],
  authorizing: ['Привязываем устройство', 'Linking the device'],
  success: ['Готово', 'Done'],
  error: ['Не получилось привязать', 'Could not link'],
};
const title = (phase: Phase) => (phase === 'scanning' ? t('scanQrTitle') : TITLES[phase][LocaleStore.getState().locale === 'ru' ? 0 : 1]);

export function authorizeMessage(e: unknown): string {
  if (e instanceof ApiConflictError) return t('scanCodeUsed');
  const text = failureText(e).toLowerCase();
  if ((e as { status?: unknown })?.status === 410 || text.includes('expired') || text.includes('gone')) return t('scanCodeExpired');
  return t('scanError');
}

// Whether the system lists a camera; a list that cannot be read counts as one (the camera's
// own answer then decides).
export async function hasCamera(md: Pick<MediaDevices, 'enumerateDevices'>): Promise<boolean> {
  if (typeof md.enumerateDevices !== 'function') return true;
  try {
    return (await md.enumerateDevices()).some((d) => d.kind === 'videoinput');
  } catch {
    return true;
  }
}

// A camera request that failed because there is no camera to give (none attached, or none
// that can face the way asked), as opposed to one that was refused or could not be opened.
export function noCameraFailure(e: unknown): boolean {
  const name = (e as { name?: unknown } | null)?.name;
  return name === 'NotFoundError' || name === 'OverconstrainedError' || name === 'DevicesNotFoundError';
}

export function ScannerDialog({ onClose }: { onClose: () => void }) {
  const [phase, setPhase] = useState<Phase>('scanning');
  const [message, setMessage] = useState('');
  const [typed, setTyped] = useState('');
  const video = useRef<HTMLVideoElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const stream = useRef<MediaStream | null>(null);
  const frame = useRef<number | undefined>(undefined);
  const busy = useRef(false);
  const live = useRef(true);
  const reader = useRef<Reader | null>(null);
  // Whether the camera is still wanted: a camera that answers after the user went to manual
  // entry (or closed the dialog) is stopped at once.
  const wanted = useRef(false);

  const stopCamera = () => {
    wanted.current = false;
    if (frame.current !== undefined) cancelAnimationFrame(frame.current);
    frame.current = undefined;
    for (const tr of stream.current?.getTracks() ?? []) tr.stop();
    stream.current = null;
  };

  const close = () => {
    stopCamera();
    live.current = false;
    onClose();
  };

  const toManual = (msg = '') => {
    stopCamera();
    setMessage(msg);
    setPhase('manual');
  };

  const scanFrame = () => {
    frame.current = requestAnimationFrame(scanFrame);
    const v = video.current;
    const c = canvas.current;
    const read = reader.current;
    if (!v || !c || !read || v.readyState < 2 || !v.videoWidth || !v.videoHeight) return;
    c.width = v.videoWidth;
    c.height = v.videoHeight;
    const g = c.getContext('2d', { willReadFrequently: true });
    if (!g) return;
    g.drawImage(v, 0, 0, c.width, c.height);
    const found = read(g.getImageData(0, 0, c.width, c.height).data, c.width, c.height, { inversionAttempts: 'dontInvert' });
    if (found && found.data) {
      setTyped(scannedCode(found.data));
      toManual();
    }
  };

  const startCamera = async () => {
    const md = typeof navigator === 'undefined' ? undefined : navigator.mediaDevices;
    if (!md || typeof md.getUserMedia !== 'function') return toManual();
    setPhase('scanning');
    setMessage('');
    wanted.current = true;
    // A desktop without a camera goes to manual entry as one without camera support does:
    // nothing was refused, so there is nothing to say.
    if (!(await hasCamera(md))) {
      if (live.current && wanted.current) toManual();
      return;
    }
    try {
      const [s, mod] = await Promise.all([
        md.getUserMedia({ video: { facingMode: 'environment' }, audio: false }),
        import('jsqr'),
      ]);
      if (!live.current || !wanted.current) {
        for (const tr of s.getTracks()) tr.stop();
        return;
      }
      reader.current = (mod.default ?? mod) as unknown as Reader;
      stream.current = s;
      if (video.current) {
        video.current.srcObject = s;
        void video.current.play().catch(() => undefined);
      }
      frame.current = requestAnimationFrame(scanFrame);
    } catch (e) {
      if (live.current && wanted.current) toManual(noCameraFailure(e) ? '' : t('scanCameraDenied'));
    }
  };

  useEffect(() => {
    void startCamera();
    return () => {
      live.current = false;
      stopCamera();
    };
  }, []);

  const authorize = async (text: string) => {
    const code = scannedCode(text);
    if (busy.current || code === '') return;
    busy.current = true;
    stopCamera();
    setPhase('authorizing');
    setMessage(t('scanAuthorizing'));
    try {
      await ep.authorizeDevice(code);
      if (!live.current) return;
      setPhase('success');
      setMessage(t('scanDeviceLinked'));
      setTimeout(() => live.current && close(), CLOSE_AFTER_MS);
    } catch (e) {
      if (!live.current) return;
      setPhase('error');
      setMessage(authorizeMessage(e));
    } finally {
      busy.current = false;
    }
  };

  return (
    <div class="dialog-backdrop" onClick={(e) => e.target === e.currentTarget && close()}>
      <div class="dialog glass scanner" data-testid="scanner-dialog" data-scanner-state={phase} role="dialog">
        <button type="button" class="icon-button dialog-close" aria-label={t('close')} title={t('close')} onClick={close}>
          <X size={16} aria-hidden="true" />
        </button>
        <h2 class="block-title" data-testid="scanner-title">{title(phase)}</h2>
        {phase === 'scanning' && (
          <>
            <div class="scanner-view">
              <video ref={video} muted playsInline autoPlay />
              <div class="scanner-frame" />
            </div>
            <canvas ref={canvas} class="hidden" />
            <p class="muted">{t('scanQrHint')}</p>
            <button type="button" class="btn-secondary" data-testid="scanner-manual" onClick={() => toManual()}>
              {t('scanManualEntry')}
            </button>
          </>
        )}
        {phase === 'manual' && (
          <>
            {message && <p class="scanner-message" data-testid="scanner-message">{message}</p>}
            <input
              class="scanner-input"
              data-testid="scanner-input"
              placeholder={t('scanManualPlaceholder')}
              value={typed}
              autoFocus
              onInput={(e) => setTyped((e.currentTarget as HTMLInputElement).value.toUpperCase())}
            />
            <button
              type="button"
              class="btn-primary"
              data-testid="scanner-submit"
              disabled={!codeComplete(typed)}
              onClick={() => void authorize(typed)}
            >
              {t('scanSubmit')}
            </button>
          </>
        )}
        {phase === 'authorizing' && (
          <div class="signin-status">
            <div class="spinner" />
            <p>{message}</p>
          </div>
        )}
        {phase === 'success' && (
          <div class="signin-status">
            <CircleCheck class="check" size={40} aria-hidden="true" />
            <p>{message}</p>
            <button type="button" class="btn-primary" onClick={close}>
              {t('scanDone')}
            </button>
          </div>
        )}
        {phase === 'error' && (
          <div class="signin-status">
            <p class="signin-error">{message}</p>
            <button type="button" class="btn-secondary" data-testid="scanner-manual" onClick={() => toManual()}>
              {t('scanManualEntry')}
            </button>
          </div>
        )}
      </div>
    </div>
  );
}
