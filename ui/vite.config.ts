import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// `vite build` makes the page the desktop app embeds; `vite` (npm run dev)
// serves the same page for a plain browser, without the desktop bridge.
export default defineConfig(({ command }) => ({
  plugins: [react()],
  define: {
    __DESKTOP__: JSON.stringify(command === "build"),
  },
  server: {
    // The setup catalog is read from the desktop sources.
    fs: { allow: [".."] },
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The app serves only files it embedded: no source maps in the executable.
    sourcemap: false,
    chunkSizeWarningLimit: 1200,
    // Inline scripts are refused by the app's content security policy.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
  },
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
  },
}));
