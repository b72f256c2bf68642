// "/login" and "/login/otp": email-code sign-in, and browser sign-in in the desktop.
import { useEffect, useState } from "react";
import { Navigate, useNavigate } from "react-router";
import { DESKTOP_ONLY } from "../desktop/desktop";
import { BackendError, startEmailSignIn, verifyEmailCode } from "../lib/account";
import { type BrowserSignIn } from "../state/browser_sign_in";
import { useSession } from "../state/context";
import { useObservable } from "../state/store";

const EMAIL_KEY = "corvanta.desktop.sign-in-email";

function Frame({ children }: { children: React.ReactNode }) {
  const session = useSession();
  const environment = useObservable(session.environment);
  return (
    <main className="sign-in">
      <div className="sign-in-card">
        <h1>Corvanta</h1>
        {children}
        <p className="meta">
          Environment: {environment.label} · {environment.apiBaseUrl} · Ctrl-Shift-E to change
        </p>
      </div>
    </main>
  );
}

export function LoginScreen({ browserSignIn }: { browserSignIn: BrowserSignIn }) {
  const session = useSession();
  const browser = useObservable(browserSignIn.state);
  const signedIn = useObservable(session.signedIn);
  const environment = useObservable(session.environment);
  const navigate = useNavigate();
  const [email, setEmail] = useState(sessionStorage.getItem(EMAIL_KEY) ?? "");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  if (signedIn) return <Navigate to="/workspaces" replace />;

  const submit = async () => {
    setError("");
    setBusy(true);
    try {
      await startEmailSignIn(environment.apiBaseUrl, email.trim());
      sessionStorage.setItem(EMAIL_KEY, email.trim());
      navigate("/login/otp");
    } catch (e) {
      const error = e as BackendError;
      // A code was sent a moment ago: it still works.
      if (error.status === 429 && error.retryAfterSeconds) {
        sessionStorage.setItem(EMAIL_KEY, email.trim());
        navigate("/login/otp");
        return;
      }
      setError(error.message);
    } finally {
      setBusy(false);
    }
  };

  return (
    <Frame>
      <h2>Sign in</h2>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <label>
          <span>Email</span>
          <input type="email" name="email" autoComplete="email" autoFocus required value={email} onChange={(e) => setEmail(e.target.value)} />
        </label>
        <button type="submit" className="primary" disabled={busy}>
          Continue with email
        </button>
      </form>
      {browser.phase === "idle" ? (
        <button
          type="button"
          disabled={!session.desktop.available}
          title={session.desktop.available ? undefined : DESKTOP_ONLY}
          onClick={() => {
            setError("");
            void browserSignIn.start();
          }}
        >
          Continue with Google
        </button>
      ) : (
        <div className="browser-wait" role="status">
          <p>{browser.phase === "waiting" ? "Finish signing in in your browser…" : "Signing in…"}</p>
          {browser.phase === "waiting" && (
            <button type="button" onClick={() => browserSignIn.cancel()}>
              Cancel
            </button>
          )}
        </div>
      )}
      {error && <p className="error">{error}</p>}
      {browser.phase === "idle" && browser.error && (
        <p className="error" role="alert">
          {browser.error}
        </p>
      )}
    </Frame>
  );
}

export function OtpScreen() {
  const session = useSession();
  const signedIn = useObservable(session.signedIn);
  const environment = useObservable(session.environment);
  const navigate = useNavigate();
  const email = sessionStorage.getItem(EMAIL_KEY) ?? "";
  const [code, setCode] = useState("");
  const [error, setError] = useState("");
  const [wait, setWait] = useState(30);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (wait <= 0) return;
    const timer = setTimeout(() => setWait(wait - 1), 1000);
    return () => clearTimeout(timer);
  }, [wait]);

  if (signedIn) return <Navigate to="/workspaces" replace />;
  if (!email) return <Navigate to="/login" replace />;

  const verify = async () => {
    if (!/^\d{6}$/.test(code.trim())) {
      setError("Enter the 6-digit code from your email");
      return;
    }
    setError("");
    setBusy(true);
    try {
      const reply = await verifyEmailCode(environment.apiBaseUrl, email, code.trim());
      await session.signIn(reply);
      navigate("/workspaces", { replace: true });
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setBusy(false);
    }
  };

  const resend = async () => {
    setError("");
    try {
      const reply = await startEmailSignIn(environment.apiBaseUrl, email);
      setWait(reply.retryAfterSeconds ?? 30);
    } catch (e) {
      const error = e as BackendError;
      if (error.retryAfterSeconds) setWait(error.retryAfterSeconds);
      setError(error.message);
    }
  };

  return (
    <Frame>
      <h2>Enter the 6-digit code from your email</h2>
      <p className="meta">Sent to {email}</p>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void verify();
        }}
      >
        <input
          name="code"
          inputMode="numeric"
          autoComplete="one-time-code"
          maxLength={6}
          autoFocus
          value={code}
          onChange={(e) => setCode(e.target.value.replace(/\D/g, ""))}
        />
        <button type="submit" className="primary" disabled={busy}>
          Verify
        </button>
      </form>
      <button type="button" disabled={wait > 0} onClick={() => void resend()}>
        {wait > 0 ? `Resend code in ${wait}s` : "Resend code"}
      </button>
      <button type="button" onClick={() => navigate("/login")}>
        Use another email
      </button>
      {error && <p className="error">{error}</p>}
    </Frame>
  );
}
