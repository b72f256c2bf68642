// Email-code sign-in against the backend's web API, and its workspaces.
// The access token stays in this page's memory only.

async function request(base, path, { method = "GET", body, token } = {}) {
  const headers = {};
  if (body !== undefined) headers["Content-Type"] = "application/json";
  if (token) headers.Authorization = `Bearer ${token}`;
  let response;
  try {
    response = await fetch(new URL(path, base), {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch (error) {
    throw new Error(`Could not reach ${base}: ${error.message}`);
  }
  const reply = await response.json().catch(() => ({}));
  if (!response.ok) {
    let message = reply.message ?? `${method} ${path} failed with status ${response.status}`;
    if (reply.retryAfterSeconds) message += ` (try again in ${reply.retryAfterSeconds} s)`;
    throw new Error(message);
  }
  return reply;
}

/// The backend's origin with its final "/", or an error for anything else.
export function backendBase(text) {
  let url;
  try {
    url = new URL(text.trim());
  } catch {
    throw new Error("Enter the backend's address, for example http://127.0.0.1:8787");
  }
  return `${url.origin}/`;
}

/// Asks the backend to send a sign-in code to `email`.
export function startEmailSignIn(base, email) {
  return request(base, "api/auth/email/start", { method: "POST", body: { email } });
}

/// Exchanges the code for a session: {accessToken, user: {id, email, name}}.
export function verifyEmailCode(base, email, code) {
  return request(base, "api/auth/email/verify", { method: "POST", body: { email, code } });
}

/// The signed-in user's workspaces: [{id, name}].
export async function listWorkspaces(base, token) {
  const reply = await request(base, "api/workspaces", { token });
  return reply.workspaces ?? [];
}
