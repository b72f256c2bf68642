// Backend environments: the presets, a custom origin on the allowlist, and
// the scope name under which each keeps its sign-in.

export const PRODUCTION_DOMAIN = "corvanta.example";
export const PREVIEW_DOMAIN = "corvanta-preview.example";

export type PresetName = "production" | "test" | "local";
export type StoredEnvironment = { preset: PresetName } | { preset: "custom"; apiBaseUrl: string; label?: string };

export interface Environment {
  preset: PresetName | "custom";
  label: string;
  /** The backend origin with its final "/". */
  apiBaseUrl: string;
}

export const PRESETS: Record<PresetName, Environment> = {
  production: { preset: "production", label: "Production", apiBaseUrl: `https://app.${PRODUCTION_DOMAIN}/` },
  test: { preset: "test", label: "Test", apiBaseUrl: `https://test.${PREVIEW_DOMAIN}/` },
  local: { preset: "local", label: "Local", apiBaseUrl: "http://127.0.0.1:8787/" },
};

/** Development builds talk to the development backend on this machine. */
export const DEFAULT_PRESET: PresetName = "local";

export const ALLOWLIST_MESSAGE = `Release builds can only target ${PRODUCTION_DOMAIN}, *.${PREVIEW_DOMAIN} or a loopback address`;

/** The backend origin of `text`, or the refusal when it is not on the allowlist. */
export function allowedOrigin(text: string): { origin?: string; error?: string } {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return { error: ALLOWLIST_MESSAGE };
  }
  const bare =
    url.username === "" && url.password === "" && url.search === "" && url.hash === "" && (url.pathname === "/" || url.pathname === "");
  const host = url.hostname.toLowerCase();
  const allowed =
    (url.protocol === "http:" && ["localhost", "127.0.0.1", "[::1]"].includes(host)) ||
    (url.protocol === "https:" &&
      (host === PRODUCTION_DOMAIN || host.endsWith(`.${PRODUCTION_DOMAIN}`) || host.endsWith(`.${PREVIEW_DOMAIN}`)));
  if (!bare || !allowed) return { error: ALLOWLIST_MESSAGE };
  return { origin: `${url.origin}/` };
}

/** The environment a stored value names; anything unknown or refused gives the default. */
export function environmentFrom(stored: unknown): Environment {
  const value = stored as Partial<{ preset: string; apiBaseUrl: string; label: string }> | null;
  if (value && typeof value === "object") {
    if (value.preset && value.preset in PRESETS) return PRESETS[value.preset as PresetName];
    if (value.preset === "custom" && typeof value.apiBaseUrl === "string") {
      const { origin } = allowedOrigin(value.apiBaseUrl);
      if (origin) {
        const label = typeof value.label === "string" && value.label.trim() ? value.label.trim() : new URL(origin).host;
        return { preset: "custom", label, apiBaseUrl: origin };
      }
    }
  }
  return PRESETS[DEFAULT_PRESET];
}

export function storedForm(environment: Environment): StoredEnvironment {
  if (environment.preset !== "custom") return { preset: environment.preset };
  return { preset: "custom", apiBaseUrl: environment.apiBaseUrl, label: environment.label };
}

/** The preset name, or a custom origin's host with other characters made "_". */
export function scopeName(environment: Environment): string {
  if (environment.preset !== "custom") return environment.preset;
  return new URL(environment.apiBaseUrl).host.replace(/[^A-Za-z0-9.-]/g, "_");
}

export function sessionKey(environment: Environment): string {
  return `corvanta.session.${scopeName(environment)}`;
}
