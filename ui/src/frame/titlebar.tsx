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

export function TitleBar() {
  return (
    <header class="titlebar" data-testid="titlebar" onMouseDown={startDrag}>
      <img class="titlebar-icon" src="/icon.svg" alt="" draggable={false} />
      <span class="titlebar-name">PELBUX</span>
      <span class="titlebar-spacer" />
      <button
        class="titlebar-button"
        type="button"
        data-testid="btn-minimize"
        title={t('minimize')}
        aria-label={t('minimize')}
        onClick={() => void appWindow.minimize().catch(() => undefined)}
      >
        <Minus size={16} />
      </button>
      <button
        class="titlebar-button titlebar-close"
        type="button"
        data-testid="btn-close"
        title={t('close')}
        aria-label={t('close')}
        onClick={() => void appWindow.close().catch(() => undefined)}
      >
        <X size={16} />
      </button>
    </header>
  );
}
