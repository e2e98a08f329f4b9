// The sign-in screen, shown while no session token is held: a device code as text and as a QR
// code, polled until the service hands out a token, or approved in the system browser.
import { CircleCheck } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';

import { ep, WEB_SITE } from '../api';
import { serviceFailureText } from '../api/errors';
import { linkSignIn } from '../auth/links';
import { failureText, openExternal } from '../bridge';
import { t } from '../i18n';
import { loadQrEncoder, QrCode } from '../lib/qr';
import { useStore } from '../lib/use-store';
import { AuthStore } from '../stores/auth';

export const POLL_MS = 4_000;
const OPENING_MS = 2_000;

type Phase = 'loading' | 'show' | 'success' | 'error';

// A poll answer that means the code is no longer valid: an expired or gone text, or a 410.
export function codeEnded(e: unknown): boolean {
  if ((e as { status?: unknown } | null)?.status === 410) return true;
  const text = failureText(e).toLowerCase();
  return text.includes('expired') || text.includes('gone');
}

// A sign-in link opened from outside waits here for the user's word, with the account's name.
function LinkSignIn() {
  const { pending, error } = useStore(linkSignIn.store, (s) => s);
  if (!pending && !error) return null;
  return (
    <div class="dialog-backdrop">
      <div class="dialog glass link-signin" data-testid="link-signin" role="dialog" aria-modal="true">
        <h2 class="block-title">{t('linkSignInTitle')}</h2>
        {pending ? (
          <>
            <p data-testid="link-signin-account">{t('linkSignInAccount', pending.name)}</p>
            <div class="dialog-buttons">
              <button type="button" class="btn-secondary" data-testid="link-signin-cancel" onClick={() => linkSignIn.dismiss()}>
                {t('linkSignInCancel')}
              </button>
              <button type="button" class="btn-primary" data-testid="link-signin-confirm" onClick={() => linkSignIn.confirm()}>
                {t('linkSignInConfirm')}
              </button>
            </div>
          </>
        ) : (
          <>
            <p class="signin-error" data-testid="link-signin-error">{error}</p>
            <div class="dialog-buttons">
              <button type="button" class="btn-secondary" data-testid="link-signin-cancel" onClick={() => linkSignIn.dismiss()}>
                {t('close')}
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}

export function SignInScreen() {
  const [phase, setPhase] = useState<Phase>('loading');
  const [code, setCode] = useState('');
  const [url, setUrl] = useState('');
  const [error, setError] = useState('');
  // The code request found no service to ask: a line of ours under the error, and the request
  // is made again on the poll's beat until a code comes.
  const [unreachable, setUnreachable] = useState(false);
  const [opening, setOpening] = useState(false);
  // Each request of a code gets a generation; a stopped poll or a left screen ends it.
  const gen = useRef(0);
  const timer = useRef<ReturnType<typeof setInterval> | undefined>(undefined);
  const retry = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const stop = () => {
    if (timer.current !== undefined) clearInterval(timer.current);
    timer.current = undefined;
    if (retry.current !== undefined) clearTimeout(retry.current);
    retry.current = undefined;
  };

  const fail = (g: number, text: string, noService = false) => {
    if (g !== gen.current) return;
    stop();
    setError(text);
    setUnreachable(noService);
    setPhase('error');
    if (noService) retry.current = setTimeout(() => g === gen.current && start(true), POLL_MS);
  };

  const poll = (g: number, deviceCode: string, expiresIn: number) => {
    const started = Date.now();
    timer.current = setInterval(() => {
      if (g !== gen.current) return;
      if (Date.now() - started > expiresIn * 1000) return fail(g, t('tvCodeExpired'));
      ep.deviceToken(deviceCode).then(
        (a) => {
          if (g !== gen.current || typeof a?.token !== 'string' || a.token === '') return;
          stop();
          gen.current++;
          setPhase('success');
          void AuthStore.getState().setToken(a.token);
        },
        (e: unknown) => {
          if (codeEnded(e)) fail(g, t('tvCodeExpired'));
        },
      );
    }, POLL_MS);
  };

  // `quiet`: a retry of its own, which keeps the error on screen until an answer changes it.
  const start = (quiet = false) => {
    stop();
    const g = ++gen.current;
    if (!quiet) setPhase('loading');
    // The QR encoder loads beside the request, and the code is shown together with its QR
    // code; should the encoder fail to load, the code still shows, as text only.
    const qr = loadQrEncoder();
    ep.deviceCode().then(
      (a) =>
        qr.then(() => {
          if (g !== gen.current) return;
          setCode(String(a.user_code ?? ''));
          setUrl(String(a.verification_url ?? ''));
          setUnreachable(false);
          setPhase('show');
          poll(g, String(a.device_code ?? ''), Number(a.expires_in) || 0);
        }),
      (e: unknown) => {
        const text = serviceFailureText(e);
        fail(g, text ?? t('tvCodeFailed'), text === null);
      },
    );
  };

  useEffect(() => {
    start();
    return () => {
      gen.current++;
      stop();
    };
  }, []);

  // A ref as well as the state: a second click before the redraw is ignored too.
  const openingNow = useRef(false);
  const openBrowser = () => {
    if (openingNow.current) return;
    openingNow.current = true;
    setOpening(true);
    void openExternal(`https://${WEB_SITE}/?app_auth=1&user_code=${encodeURIComponent(code)}`);
    setTimeout(() => {
      openingNow.current = false;
      setOpening(false);
    }, OPENING_MS);
  };

  return (
    <div class="screen signin" data-signin-state={phase}>
      <LinkSignIn />
      <div class="signin-brand">
        <div class="signin-icon">
          <img src="/icon.svg" alt="" width={36} height={36} />
        </div>
        <div class="signin-name">PELBUX</div>
      </div>
      {phase === 'loading' && (
        <div class="signin-status">
          <div class="spinner" />
          <p>{t('tvGettingCode')}</p>
        </div>
      )}
      {phase === 'show' && (
        <div class="signin-show">
          <h2 class="signin-title">{t('authQrTitle')}</h2>
          <QrCode text={`${url}?user_code=${code}`} px={150} testid="signin-qr" />
          <div class="signin-code" data-testid="signin-code">
            {code}
          </div>
          <p class="muted">{t('authScanHint')}</p>
          <div class="signin-waiting">
            <div class="spinner small" />
            <span>{t('tvWaiting')}</span>
          </div>
          <div class="divider">
            <span>{t('authOr')}</span>
          </div>
          <button type="button" class="btn-primary" data-testid="signin-browser" aria-disabled={opening} onClick={openBrowser}>
            {opening ? (
              <>
                <span class="spinner small" /> {t('authOpeningBrowser')}
              </>
            ) : (
              t('authLoginBtn')
            )}
          </button>
        </div>
      )}
      {phase === 'success' && (
        <div class="signin-status">
          <CircleCheck class="check" size={40} aria-hidden="true" />
          <p>{t('tvSuccess')}</p>
        </div>
      )}
      {phase === 'error' && (
        <div class="signin-status">
          <p class="signin-error" data-testid="signin-error">{error}</p>
          {unreachable && (
            <p class="muted signin-hint" data-testid="signin-unreachable">
              {t('serviceUnreachable')}
            </p>
          )}
          <button type="button" class="btn-primary" data-testid="signin-retry" onClick={() => start()}>
            {t('tvRetry')}
          </button>
        </div>
      )}
    </div>
  );
}
