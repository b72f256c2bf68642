// The UI benchmark still runs against the current UI: a short run (a few
// keys, a small flood) that must report every figure. Nothing here checks
// how fast anything was; scripts/bench does the real run.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const bench = path.join(path.dirname(fileURLToPath(import.meta.url)), "bench_ui.mjs");

test("a short run of the UI benchmark reports every figure against its baseline", { timeout: 300_000 }, async () => {
  const child = spawn(process.execPath, [bench, "--smoke"], { stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const code = await new Promise((resolve) => child.on("exit", resolve));
  assert.equal(code, 0, output);

  const figures = output
    .split("\n")
    .filter((line) => line.startsWith("summary "))
    .map((line) => JSON.parse(line.slice("summary ".length)));
  const names = figures.map((f) => f.figure);
  for (const expected of [
    /^UI keypress to echo painted p50$/,
    /^UI keypress to echo painted p99$/,
    /^UI longest frame during a \d+ MB flood$/,
    /^UI last line shown after a \d+ MB flood ends$/,
    /^UI first paint/,
    /^UI bundle size/,
    /^UI biggest bundle file$/,
  ]) {
    assert.equal(names.filter((n) => expected.test(n)).length, 1, `${expected} in ${names.join("; ")}`);
  }
  for (const figure of figures) {
    assert.ok(Number.isFinite(figure.value) && figure.value >= 0, `${figure.figure}: ${figure.value}`);
    assert.ok(Number.isFinite(figure.baselineValue) && figure.baselineValue >= 0, `${figure.figure} baseline`);
  }
});
