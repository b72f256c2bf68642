import { describe, expect, it } from "vitest";
import { MISSING_CODE, REDIRECT_URI, STATE_MISMATCH, codeChallenge, readCallback, startUrl } from "./browser_sign_in";
import { parseDeepLink } from "./deep_links";

// The query of a callback as the deep link delivers it.
function callback(query: string): URLSearchParams {
  const link = parseDeepLink(`corvanta-desktop-beta://auth/callback?${query}`);
  if (link?.kind !== "auth") throw new Error("not an auth link");
  return link.params;
}

describe("browser sign-in", () => {
  it("sends the browser to the backend's page with the app's callback, the state and a PKCE challenge", async () => {
    const url = new URL(startUrl("http://127.0.0.1:8787/", "st", await codeChallenge("v")));
    expect(`${url.origin}${url.pathname}`).toBe("http://127.0.0.1:8787/auth/sign-in");
    expect(url.searchParams.get("redirect_uri")).toBe("corvanta-desktop-beta://auth/callback");
    expect(url.searchParams.get("state")).toBe("st");
    expect(url.searchParams.get("code_challenge_method")).toBe("S256");
    expect(REDIRECT_URI).toBe("corvanta-desktop-beta://auth/callback");
  });

  it("derives the S256 challenge of RFC 7636's example verifier", async () => {
    expect(await codeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")).toBe("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  });

  it.each([
    ["code=abc&state=s1", { code: "abc" }],
    ["state=s1&code=a%2Bb%20c", { code: "a+b c" }],
    ["code=abc&state=other", { error: STATE_MISMATCH }],
    ["code=abc", { error: STATE_MISMATCH }],
    // Someone else's error does not end this attempt with their text.
    ["error=access_denied&state=other", { error: STATE_MISMATCH }],
    ["state=s1", { error: MISSING_CODE }],
    ["state=s1&code=", { error: MISSING_CODE }],
    ["error=access_denied&error_description=The+user+cancelled&state=s1", { error: "access_denied: The user cancelled" }],
    ["error=server_error&state=s1&code=abc", { error: "server_error" }],
  ])("reads the callback %s", (query, expected) => {
    expect(readCallback(callback(query), "s1")).toEqual(expected);
  });
});
