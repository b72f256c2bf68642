/// <reference types="vite/client" />
/** True in the page the desktop app embeds; false under the Vite dev server. */
declare const __DESKTOP__: boolean;
