// Getting a page back in after the app restarted under it. The new start
// listens on the same port when it can and lets a page of the previous
// start in by a fresh one-time address (src/shell/ui_access.h, "/reenter"):
// the page names its old key by a digest and follows the address only when
// the app proves it knew that key.
import { KEY_STORAGE, RETURN_STORAGE } from "./ipc_socket";

export type Reentry =
  /** Nothing answers on this address (yet). */
  | { kind: "unreachable" }
  /** Something answers but does not know this page. */
  | { kind: "refused" }
  | { kind: "address"; address: string };

const encoder = new TextEncoder();

function base64url(bytes: ArrayBuffer): string {
  let binary = "";
  for (const byte of new Uint8Array(bytes)) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

/** Whether the bridge opens again with this page's key: the same start is still there. */
export function bridgeOpens(url: string, timeoutMs = 3000): Promise<boolean> {
  return new Promise((resolve) => {
    const socket = new WebSocket(url);
    const timer = setTimeout(() => finish(false), timeoutMs);
    function finish(opened: boolean) {
      clearTimeout(timer);
      socket.onopen = socket.onclose = socket.onerror = null;
      socket.close();
      resolve(opened);
    }
    socket.onopen = () => finish(true);
    socket.onclose = socket.onerror = () => finish(false);
  });
}

/** Asks the app on this page's own address for a way back in. */
export async function askForReentry(): Promise<Reentry> {
  const key = sessionStorage.getItem(KEY_STORAGE);
  if (!key || !crypto.subtle) return { kind: "refused" };
  const keyId = base64url(await crypto.subtle.digest("SHA-256", encoder.encode(key)));
  const nonce = base64url(crypto.getRandomValues(new Uint8Array(24)).buffer);
  let reply: Response;
  try {
    reply = await fetch(`/reenter?key-id=${keyId}&nonce=${nonce}`, { method: "POST", cache: "no-store" });
  } catch {
    return { kind: "unreachable" };
  }
  if (!reply.ok) return { kind: "refused" };
  let answer: { address?: unknown; proof?: unknown };
  try {
    answer = await reply.json();
  } catch {
    return { kind: "refused" };
  }
  if (typeof answer.address !== "string" || typeof answer.proof !== "string") return { kind: "refused" };
  const hmacKey = await crypto.subtle.importKey("raw", encoder.encode(key), { name: "HMAC", hash: "SHA-256" }, false, ["sign"]);
  const expected = base64url(await crypto.subtle.sign("HMAC", hmacKey, encoder.encode(`${nonce}\n${answer.address}`)));
  // Only an address of this page's own origin, from the app that knew the key.
  if (expected !== answer.proof || new URL(answer.address).origin !== location.origin) return { kind: "refused" };
  return { kind: "address", address: answer.address };
}

/** Goes to the fresh address; the page comes back on the route it showed. */
export function follow(address: string): void {
  sessionStorage.setItem(RETURN_STORAGE, location.hash);
  location.replace(address);
}
