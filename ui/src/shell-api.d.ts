// What the shell's start-up script puts on the window before any page script runs.
export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
  id: number;
}

export interface ShellBridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (e: ShellEvent) => void): Promise<number>;
  unlisten(event: string, id: number): Promise<void>;
  rendered(): void;
}

declare global {
  interface Window {
    __PELBUX__?: ShellBridge;
  }
}
