import ts from "typescript";
import { describe, expect, it } from "vitest";

// The tables' names against the app's sources: a misspelt name still
// type-checks, and would only fail once the page called or awaited it.
const tables = import.meta.glob<string>(["./commands.ts", "./events.ts"], { query: "?raw", import: "default", eager: true });
const appSources = Object.values(
  import.meta.glob<string>("../../../src/**/*.{cpp,h}", { query: "?raw", import: "default", eager: true }),
).join("\n");

function memberNames(source: string, interfaceName: string): string[] {
  const file = ts.createSourceFile("table.ts", source, ts.ScriptTarget.Latest);
  for (const statement of file.statements) {
    if (ts.isInterfaceDeclaration(statement) && statement.name.text === interfaceName) {
      return statement.members.map((member) => (member.name as ts.Identifier | ts.StringLiteral).text);
    }
  }
  return [];
}

describe("the bridge's tables", () => {
  it.each([
    ["./commands.ts", "Commands", 40],
    ["./events.ts", "Events", 6],
  ])("%s names only what the app registers or emits", (file, interfaceName, least) => {
    const names = memberNames(tables[file], interfaceName);
    expect(names.length).toBeGreaterThanOrEqual(least);
    expect(names.filter((name) => !appSources.includes(`"${name}"`))).toEqual([]);
  });
});
