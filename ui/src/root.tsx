// Placeholder root until the interface's frame and screens arrive.
import { appWindow } from './bridge';

export function Root() {
  return (
    <div class="frame">
      <header class="titlebar" onMouseDown={(e) => e.button === 0 && void appWindow.startDragging().catch(() => undefined)}>
        <img class="titlebar-icon" src="/icon.svg" alt="" />
        <span class="titlebar-name">PELBUX</span>
        <span class="titlebar-spacer" />
        <button class="titlebar-button" type="button" onMouseDown={(e) => e.stopPropagation()} onClick={() => void appWindow.minimize().catch(() => undefined)}>–</button>
        <button class="titlebar-button" type="button" onMouseDown={(e) => e.stopPropagation()} onClick={() => void appWindow.close().catch(() => undefined)}>×</button>
      </header>
      <main class="content" />
    </div>
  );
}
