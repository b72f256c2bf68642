// Links opened with the application's scheme, routed by their host part.
import { type Environment, PRESETS, type PresetName, allowedOrigin } from "./environment";

export type DeepLink =
  | { kind: "auth"; params: URLSearchParams }
  | { kind: "env"; environment: Environment }
  | { kind: "preview"; channel: string };

export const LINK_SCHEME = "corvanta-desktop-beta";

export function parseDeepLink(text: string): DeepLink | null {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.protocol !== `${LINK_SCHEME}:`) return null;
  const params = url.searchParams;
  switch (url.hostname) {
    case "auth":
      return { kind: "auth", params };
    case "env": {
      const preset = params.get("preset");
      if (preset && preset in PRESETS) return { kind: "env", environment: PRESETS[preset as PresetName] };
      const origin = params.get("origin");
      const checked = origin ? allowedOrigin(origin) : {};
      if (!checked.origin) return null;
      return { kind: "env", environment: { preset: "custom", apiBaseUrl: checked.origin, label: new URL(checked.origin).host } };
    }
    case "preview": {
      const channel = params.get("channel") ?? "";
      return /^[a-z0-9-]{1,40}$/.test(channel) ? { kind: "preview", channel } : null;
    }
    default:
      return null;
  }
}
