// Loaded on first use: asks the shell to open a link in the system browser.
import { invoke } from './shell-call';

export async function openLink(url: string): Promise<void> {
  await invoke<void>('plugin:shell|open', { path: url });
}
