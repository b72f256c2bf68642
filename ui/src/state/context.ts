import { createContext, useContext } from "react";
import { type SessionController } from "./session";

export const SessionContext = createContext<SessionController | null>(null);

export function useSession(): SessionController {
  const session = useContext(SessionContext);
  if (!session) throw new Error("no session");
  return session;
}
