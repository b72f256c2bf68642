// The app's own requests to the page: the quit guard's confirmation,
// information messages, the folder prompt used when no native chooser
// can open, and where an element is laid out.
import { type AppRequest } from "../desktop/bridge";
import { showDialog } from "../state/dialogs";

export function answerAppRequest(request: AppRequest): Promise<unknown> | undefined {
  switch (request.kind) {
    case "confirm": {
      const buttons = request.buttons ?? ["OK", "Cancel"];
      return showDialog({
        title: request.title ?? "",
        message: request.message ?? "",
        buttons,
        safeButton: buttons.includes("Cancel") ? "Cancel" : buttons[buttons.length - 1],
        tone: "warning",
      }).then(({ chosen }) => chosen);
    }
    case "pick_folder":
      return showDialog({
        title: request.title ?? "Choose a folder",
        message: "Type the path of a folder on this machine.",
        buttons: ["Choose", "Cancel"],
        safeButton: "Choose",
        input: { value: request.defaultPath ?? "", placeholder: "/home/you/project" },
      }).then(({ chosen, text }) => (chosen === "Choose" && text.trim() !== "" ? text.trim() : null));
    case "locate": {
      // Asked only by the window's end-to-end tests, through a command the
      // app offers only to them.
      let element: Element | null;
      try {
        element = document.querySelector(request.selector ?? "");
      } catch {
        return Promise.resolve(null);
      }
      const box = element?.getBoundingClientRect();
      return Promise.resolve(box && box.width > 0 && box.height > 0 ? { x: box.x, y: box.y, width: box.width, height: box.height } : null);
    }
    case "message":
      void showDialog({ title: request.title ?? "", message: request.message ?? "", buttons: ["OK"] });
      return undefined;
    default:
      return Promise.resolve(null);
  }
}
