// The backend's sign-in and workspace web API.

export interface User {
  id: string;
  email: string;
  name?: string;
}

export interface TokenReply {
  accessToken: string;
  expiresAt: number;
  user: User;
}

export interface Workspace {
  id: string;
  name: string;
  role?: string;
}

export class BackendError extends Error {
  constructor(
    message: string,
    readonly status: number,
    readonly retryAfterSeconds?: number,
  ) {
    super(message);
  }
}

async function request<T>(base: string, path: string, options: { method?: string; body?: unknown; token?: string } = {}): Promise<T> {
  const method = options.method ?? "GET";
  const headers: Record<string, string> = {};
  if (options.body !== undefined) headers["Content-Type"] = "application/json";
  if (options.token) headers.Authorization = `Bearer ${options.token}`;
  let response: Response;
  try {
    response = await fetch(new URL(path, base), {
      method,
      headers,
      body: options.body === undefined ? undefined : JSON.stringify(options.body),
    });
  } catch (error) {
    throw new BackendError(`Could not reach ${base}: ${(error as Error).message}`, 0);
  }
  const reply = (await response.json().catch(() => ({}))) as Record<string, unknown>;
  if (!response.ok) {
    const message = typeof reply.message === "string" ? reply.message : `${method} ${path} failed with status ${response.status}`;
    const retry = typeof reply.retryAfterSeconds === "number" ? reply.retryAfterSeconds : undefined;
    throw new BackendError(message, response.status, retry);
  }
  return reply as T;
}

export function startEmailSignIn(base: string, email: string) {
  return request<{ sent: boolean; expiresAt: number; retryAfterSeconds: number }>(base, "api/auth/email/start", {
    method: "POST",
    body: { email },
  });
}

export function verifyEmailCode(base: string, email: string, code: string) {
  return request<TokenReply>(base, "api/auth/email/verify", { method: "POST", body: { email, code } });
}

/** Trades a browser sign-in's one-time code for a session. */
export function exchangeSignInCode(base: string, code: string, redirectUri: string, verifier: string) {
  return request<TokenReply>(base, "api/auth/token", {
    method: "POST",
    body: { grant_type: "authorization_code", code, redirect_uri: redirectUri, code_verifier: verifier },
  });
}

export async function listWorkspaces(base: string, token: string): Promise<Workspace[]> {
  const reply = await request<{ workspaces?: Workspace[] }>(base, "api/workspaces", { token });
  return reply.workspaces ?? [];
}

export async function signOutOfBackend(base: string, token: string): Promise<void> {
  await request(base, "api/auth/sign-out", { method: "POST", token }).catch(() => {});
}
