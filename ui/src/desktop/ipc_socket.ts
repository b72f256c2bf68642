// Opening the command bridge: the one place that knows how the page reaches
// and authenticates to the app's /ipc WebSocket.
//
// The app opens the page at a one-time address and redirects to the page
// with "#ui-key={key}"; the key is moved out of the address into this tab's
// session storage (scoped to the page's own origin) before anything else
// reads the address, and presented when the bridge is opened.

export const KEY_STORAGE = "corvanta.uiKey";
/** The route a page showed before it went to a fresh address (reentry.ts). */
export const RETURN_STORAGE = "corvanta.returnTo";

export function takeUiKeyFromAddress(): void {
  const match = /(?:^#|&)ui-key=([^&]*)/.exec(location.hash);
  if (!match) return;
  sessionStorage.setItem(KEY_STORAGE, decodeURIComponent(match[1]));
  const route = sessionStorage.getItem(RETURN_STORAGE) ?? "";
  sessionStorage.removeItem(RETURN_STORAGE);
  history.replaceState(null, "", location.pathname + location.search + (route.startsWith("#/") ? route : ""));
}

export function ipcUrl(): string {
  const scheme = location.protocol === "https:" ? "wss" : "ws";
  const key = sessionStorage.getItem(KEY_STORAGE);
  const query = key ? `?key=${encodeURIComponent(key)}` : "";
  return `${scheme}://${location.host}/ipc${query}`;
}

export function openIpcSocket(): WebSocket {
  return new WebSocket(ipcUrl());
}

// Runs when the page loads, before the router reads the address.
if (typeof window !== "undefined" && typeof __DESKTOP__ !== "undefined" && __DESKTOP__) takeUiKeyFromAddress();
