// Settings of the build, overridable through Vite's environment.
export const CORVANTA_UPDATE_DOWNLOAD_BASE: string =
  import.meta.env.VITE_UPDATE_DOWNLOAD_BASE || "https://downloads.corvanta.example";
