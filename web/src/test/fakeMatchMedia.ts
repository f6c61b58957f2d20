// A controllable stand-in for window.matchMedia("(prefers-color-scheme: light)").

export interface FakeColorScheme {
  setLight(light: boolean): void;
  listenerCount(): number;
  uninstall(): void;
}

export function installFakeColorScheme(light: boolean): FakeColorScheme {
  let isLight = light;
  const listeners = new Set<(e: MediaQueryListEvent) => void>();
  const original = window.matchMedia;
  window.matchMedia = ((query: string) => {
    const matches = () => (query.includes("light") ? isLight : query.includes("dark") ? !isLight : false);
    return {
      get matches() {
        return matches();
      },
      media: query,
      onchange: null,
      addEventListener: (_t: string, l: (e: MediaQueryListEvent) => void) => listeners.add(l),
      removeEventListener: (_t: string, l: (e: MediaQueryListEvent) => void) => listeners.delete(l),
      addListener: () => {},
      removeListener: () => {},
      dispatchEvent: () => true,
    } as unknown as MediaQueryList;
  }) as typeof window.matchMedia;
  return {
    setLight(next) {
      isLight = next;
      for (const l of [...listeners]) l({ matches: next } as MediaQueryListEvent);
    },
    listenerCount: () => listeners.size,
    uninstall() {
      window.matchMedia = original;
    },
  };
}
