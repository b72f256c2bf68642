// The page's copy of the reviewed plug-in setup catalog (the same file the
// desktop embeds), and the setup facts the dialogs show per provider.
import catalogTemplate from "../../../src/terminals/setup_catalog/native_plugin_catalog.json.in?raw";
import { type ProviderInfo } from "./types";

export interface SetupStep {
  label: string;
  input: string;
}

export interface Recipe {
  provider: string;
  mode: "shell" | "provider-prompt";
  steps: SetupStep[];
}

interface Catalog {
  catalogVersion: number;
  providers: Recipe[];
}

const repositoryHost: string = import.meta.env.VITE_PLUGIN_REPOSITORY_HOST || "github.com";
const catalog: Catalog = JSON.parse(catalogTemplate.replaceAll("@CORVANTA_PLUGIN_REPOSITORY_HOST@", repositoryHost));

export interface ProviderSetup {
  mode: "shell" | "provider-prompt" | "none";
  command: string | null;
  steps: SetupStep[];
  catalogVersion: number;
}

export function providerSetup(provider: string): ProviderSetup {
  const recipe = catalog.providers.find((r) => r.provider === provider);
  if (!recipe) return { mode: "none", command: null, steps: [], catalogVersion: catalog.catalogVersion };
  const command =
    recipe.mode === "shell" ? recipe.steps.map((s) => s.input).join(" && ") : (recipe.steps[0]?.input ?? null);
  return { mode: recipe.mode, command, steps: recipe.steps, catalogVersion: catalog.catalogVersion };
}

/** The Pelloran's note after a provider-prompt setup started: the steps left to the user. */
export function followUpMessage(setup: ProviderSetup): string | null {
  if (setup.mode !== "provider-prompt" || setup.steps.length <= 1) return null;
  const rest = setup.steps
    .slice(1)
    .map((s) => `${s.label}: ${s.input}`)
    .join(" · ");
  return `I started the plugin install. When it finishes, use the provider’s follow-up steps: ${rest}`;
}

export function setupLines(info: ProviderInfo): string[] {
  if (!info.installed) return [`${info.executable} was not found on this machine`];
  return [
    `${info.executable} found`,
    info.supportsExactResume ? "resume command verified on this installed version" : "restartable; exact resume was not verified",
    info.eventBridgeReady ? "hook events can reach Corvanta" : "hook events cannot reach Corvanta from this build",
  ];
}
