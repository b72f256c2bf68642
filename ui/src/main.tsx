// Entry: connects to the desktop, loads the environment and session, then
// shows the routes.
import { StrictMode, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import { Navigate, Outlet, RouterProvider, createHashRouter, useNavigate } from "react-router";
import { answerAppRequest } from "./components/app_requests";
import { DialogHost } from "./components/DialogHost";
import { Reconnect } from "./components/Reconnect";
import { connectDesktop } from "./desktop/desktop";
import { parseDeepLink } from "./lib/deep_links";
import { type Environment } from "./lib/environment";
import { DevicesScreen } from "./screens/Devices";
import { EnvironmentSheet } from "./screens/EnvironmentSheet";
import { LoginScreen, OtpScreen } from "./screens/Login";
import { PreviewScreen } from "./screens/Preview";
import { WorkspaceScreen } from "./screens/Workspace";
import { WorkspacesScreen } from "./screens/Workspaces";
import { SessionContext, useSession } from "./state/context";
import { SessionController } from "./state/session";
import { UpdateWatcher } from "./state/updates";
import { BrowserSignIn } from "./state/browser_sign_in";
import { watchIncomingLinks } from "./state/incoming_links";
import { UpdateBanner } from "./components/UpdateBanner";
import { useObservable } from "./state/store";
import "./styles.css";

const desktop = connectDesktop();
desktop.onRequest(answerAppRequest);
const session = new SessionController(desktop);
const updates = new UpdateWatcher(desktop, session);
const browserSignIn = new BrowserSignIn(session);
void session.start().then(() => updates.start());

function SignedInOnly() {
  const signedIn = useObservable(useSession().signedIn);
  return signedIn ? <Outlet /> : <Navigate to="/login" replace />;
}

function Root() {
  const signedIn = useObservable(useSession().signedIn);
  return <Navigate to={signedIn ? "/workspaces" : "/login"} replace />;
}

function Shell() {
  const ready = useObservable(session.ready);
  const lost = useObservable(session.connectionLost);
  const [sheet, setSheet] = useState(false);
  const [proposed, setProposed] = useState<Environment | null>(null);
  const navigate = useNavigate();

  useEffect(() => {
    const route = (urls: string[]) => {
      for (const url of urls) {
        const link = parseDeepLink(url);
        if (link?.kind === "auth") {
          void browserSignIn.complete(link.params);
        } else if (link?.kind === "env") {
          // Nothing to confirm for the backend already in use.
          if (link.environment.apiBaseUrl === session.environment.value.apiBaseUrl) continue;
          setProposed(link.environment);
          setSheet(true);
        } else if (link?.kind === "preview") {
          navigate(`/preview?channel=${encodeURIComponent(link.channel)}`);
        }
      }
    };
    return watchIncomingLinks(desktop, route);
  }, [navigate]);

  useEffect(() => {
    const toggle = (event: KeyboardEvent) => {
      if ((event.ctrlKey || event.metaKey) && event.shiftKey && event.key.toLowerCase() === "e") {
        event.preventDefault();
        setProposed(null);
        setSheet((open) => !open);
      }
    };
    window.addEventListener("keydown", toggle, true);
    return () => window.removeEventListener("keydown", toggle, true);
  }, []);

  if (!ready) return <p className="loading">Loading settings…</p>;
  return (
    <>
      {lost && desktop.available && <Reconnect />}
      {/* The update notices take their own strip above the screen, so they never cover it. */}
      <div className="app-frame">
        <UpdateBanner watcher={updates} />
        <div className="app-content">
          <Outlet />
        </div>
      </div>
      {sheet && (
        <EnvironmentSheet
          // A new proposal replaces whatever the sheet showed.
          key={proposed ? `${proposed.label} ${proposed.apiBaseUrl}` : "choose"}
          proposed={proposed}
          onClose={() => {
            setSheet(false);
            setProposed(null);
          }}
        />
      )}
      <DialogHost />
    </>
  );
}

const router = createHashRouter([
  {
    element: <Shell />,
    children: [
      { path: "/", element: <Root /> },
      { path: "/login", element: <LoginScreen browserSignIn={browserSignIn} /> },
      { path: "/login/otp", element: <OtpScreen /> },
      { path: "/preview", element: <PreviewScreen watcher={updates} /> },
      {
        element: <SignedInOnly />,
        children: [
          { path: "/workspaces", element: <WorkspacesScreen /> },
          { path: "/workspace/:jamId", element: <WorkspaceScreen /> },
          { path: "/settings/devices", element: <DevicesScreen /> },
        ],
      },
      { path: "*", element: <Navigate to="/" replace /> },
    ],
  },
]);

createRoot(document.getElementById("root") as HTMLElement).render(
  <StrictMode>
    <SessionContext.Provider value={session}>
      <RouterProvider router={router} />
    </SessionContext.Provider>
  </StrictMode>,
);
