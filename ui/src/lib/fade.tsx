// Fades its children in when mounted. The animation is a class from the style sheet (the page
// never inserts style elements); the duration is a CSS variable set through CSSOM.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';

export function Fade({ ms = 180, children, testid }: { ms?: number; children: ComponentChildren; testid?: string }) {
  return (
    <div class="fade-in" style={{ '--fade-ms': `${ms}ms` }} data-testid={testid}>
      {children}
    </div>
  );
}

// How long a notice takes to fade in and out.
export const NOTICE_FADE_MS = 180;

// A notice that fades in when it appears and out when it goes. While it fades out it is no
// longer the notice (no test hook, hidden from assistive technology): it only keeps its last
// text and look until the fade ends.
// `action`: a button beside the text that offers the way forward.
export interface NoticeAction {
  label: string;
  testid: string;
  onClick(): void;
}

export function FadingNotice({ on, tone, testid, text, action }: { on: boolean; tone: 'red' | 'amber'; testid: string; text: string; action?: NoticeAction }) {
  const last = useRef({ tone, text });
  const wasOn = useRef(on);
  const [leaving, setLeaving] = useState(false);
  if (on) last.current = { tone, text };

  useEffect(() => {
    if (on) {
      wasOn.current = true;
      setLeaving(false);
      return;
    }
    if (!wasOn.current) return;
    wasOn.current = false;
    setLeaving(true);
    const timer = setTimeout(() => setLeaving(false), NOTICE_FADE_MS);
    return () => clearTimeout(timer);
  }, [on]);

  if (on) {
    return (
      <div class={`notice notice-${tone}`} data-testid={testid}>
        {action ? (
          <>
            <span data-testid={`${testid}-text`}>{text}</span>
            <button type="button" class="notice-action" data-testid={action.testid} onClick={action.onClick}>
              {action.label}
            </button>
          </>
        ) : (
          text
        )}
      </div>
    );
  }
  if (!leaving) return null;
  return (
    <div class={`notice notice-${last.current.tone} notice-leaving`} aria-hidden="true">
      {last.current.text}
    </div>
  );
}
