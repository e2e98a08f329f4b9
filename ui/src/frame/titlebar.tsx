// The window's own title bar: the whole bar drags the window; the buttons minimise and close
// it and never start a drag.
import { Minus, X } from 'lucide-preact';

import { appWindow } from '../bridge';
import { t } from '../i18n';

function startDrag(e: MouseEvent): void {
  if (e.button !== 0) return;
  if (e.target instanceof Element && e.target.closest('button')) return;
  void appWindow.startDragging().catch(() => undefined);
}

function WindowButton({ testid, label, extra = '', run, children }: {
  testid: string;
  label: string;
  extra?: string;
  run: () => Promise<void>;
  children: preact.ComponentChildren;
}) {
  return (
    <button
      class={`titlebar-button${extra}`}
      type="button"
      data-testid={testid}
      title={label}
      aria-label={label}
      onClick={() => void run().catch(() => undefined)}
    >
      {children}
    </button>
  );
}

export function TitleBar() {
  return (
    <header class="titlebar" data-testid="titlebar" onMouseDown={startDrag}>
      <img class="titlebar-icon" src="/icon.svg" alt="" draggable={false} />
      <span class="titlebar-name">PELBUX</span>
      <span class="titlebar-spacer" />
      <WindowButton testid="btn-minimize" label={t('minimize')} run={appWindow.minimize}>
        <Minus size={16} />
      </WindowButton>
      <WindowButton testid="btn-close" label={t('close')} extra=" titlebar-close" run={appWindow.close}>
        <X size={16} />
      </WindowButton>
    </header>
  );
}
