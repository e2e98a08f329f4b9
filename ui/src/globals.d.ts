declare const __PELBUX_SETTINGS__: Record<string, string>;
