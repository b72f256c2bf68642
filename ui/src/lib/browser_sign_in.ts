// Browser (Google) sign-in: the system browser opens the backend's sign-in
// page, which returns to the app through its link scheme with a one-time
// code; the code is then exchanged for a session. The flow carries a random
// state (matched on return) and a PKCE verifier, so a callback that another
// program forged or intercepted cannot complete someone else's sign-in.
import { LINK_SCHEME } from "./deep_links";

export const REDIRECT_URI = `${LINK_SCHEME}://auth/callback`;
export const SIGN_IN_TIMEOUT_MS = 5 * 60 * 1000;

export const STATE_MISMATCH = "OAuth state mismatch — try signing in again";
export const MISSING_CODE = "Missing authorization code from OAuth callback";
export const TIMED_OUT = "Google sign-in timed out waiting for the browser. Try again.";

export interface PendingSignIn {
  state: string;
  verifier: string;
}

function randomText(bytes: number): string {
  const data = crypto.getRandomValues(new Uint8Array(bytes));
  return base64Url(data);
}

function base64Url(data: Uint8Array): string {
  let binary = "";
  for (const byte of data) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

export function newPendingSignIn(): PendingSignIn {
  return { state: randomText(24), verifier: randomText(32) };
}

/** The S256 challenge of a PKCE verifier. */
export async function codeChallenge(verifier: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(verifier));
  return base64Url(new Uint8Array(digest));
}

/** The backend's sign-in page for this attempt. */
export function startUrl(apiBaseUrl: string, state: string, challenge: string): string {
  const url = new URL("auth/sign-in", apiBaseUrl);
  url.search = new URLSearchParams({
    redirect_uri: REDIRECT_URI,
    state,
    code_challenge: challenge,
    code_challenge_method: "S256",
  }).toString();
  return url.toString();
}

export type CallbackResult = { code: string } | { error: string };

/**
 * What the callback's query says. The state is checked first: an error
 * that does not carry this attempt's state is not this attempt's error.
 */
export function readCallback(params: URLSearchParams, expectedState: string): CallbackResult {
  if (params.get("state") !== expectedState) return { error: STATE_MISMATCH };
  const error = params.get("error");
  if (error) {
    const description = params.get("error_description");
    return { error: description ? `${error}: ${description}` : error };
  }
  const code = params.get("code");
  if (!code) return { error: MISSING_CODE };
  return { code };
}
