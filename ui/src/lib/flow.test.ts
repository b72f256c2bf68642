import { describe, expect, it } from "vitest";
import { InputQueue } from "./input_queue";
import { chunkOrder, OutputFlow, writeInPieces } from "./output_flow";

const bytes = (text: string) => new TextEncoder().encode(text);
const text = (data: Uint8Array) => new TextDecoder().decode(data);

describe("InputQueue", () => {
  it("sends what is typed during a write together, in order", async () => {
    const writes: string[] = [];
    let release: () => void = () => {};
    const queue = new InputQueue(
      (data) => {
        writes.push(text(data));
        return new Promise<void>((resolve) => (release = resolve));
      },
      () => {},
    );
    queue.send(bytes("a"));
    for (const key of "bcdef") queue.send(bytes(key));
    expect(writes).toEqual(["a"]);
    release();
    await new Promise((r) => setTimeout(r, 0));
    expect(writes).toEqual(["a", "bcdef"]);
    release();
    await queue.flushed();
    queue.send(bytes("g"));
    release();
    await queue.flushed();
    expect(writes).toEqual(["a", "bcdef", "g"]);
  });

  it("goes on after a failed write and reports it", async () => {
    const errors: unknown[] = [];
    const writes: string[] = [];
    const queue = new InputQueue(
      async (data) => {
        writes.push(text(data));
        if (writes.length === 1) throw new Error("gone");
      },
      (e) => errors.push(e),
    );
    queue.send(bytes("x"));
    queue.send(bytes("y"));
    await queue.flushed();
    expect(writes).toEqual(["x", "y"]);
    expect(errors).toHaveLength(1);
  });
});

describe("OutputFlow", () => {
  const limits = { high: 10, low: 4, maxBacklog: 20 };

  function emulator() {
    const handed: Array<{ data: Uint8Array; done: () => void }> = [];
    return { handed, write: (data: Uint8Array, done: () => void) => handed.push({ data, done }) };
  }

  it("holds chunks while the emulator is behind and resumes below the low mark", () => {
    const e = emulator();
    const flow = new OutputFlow(e.write, () => {}, limits);
    flow.push(bytes("123456"));
    flow.push(bytes("7890a")); // 11 unparsed: paused
    flow.push(bytes("bc"));
    expect(e.handed.map((h) => text(h.data))).toEqual(["123456", "7890a"]);
    expect(flow.backlog).toBe(2);
    e.handed[0].done(); // 5 unparsed: still above low
    expect(e.handed).toHaveLength(2);
    e.handed[1].done(); // 0 unparsed: resume
    expect(e.handed.map((h) => text(h.data))).toEqual(["123456", "7890a", "bc"]);
    expect(flow.backlog).toBe(0);
  });

  it("drops a backlog past its bound once, and asks to catch up", () => {
    const e = emulator();
    let behind = 0;
    const flow = new OutputFlow(e.write, () => behind++, limits);
    flow.push(bytes("x".repeat(12)));
    for (let i = 0; i < 10; i++) flow.push(bytes("yyy"));
    expect(behind).toBe(1);
    expect(flow.behind).toBe(true);
    expect(flow.backlog).toBe(0);
    flow.reset();
    e.handed[0].done(); // a callback from before the reset changes nothing
    flow.push(bytes("z"));
    expect(text(e.handed[e.handed.length - 1].data)).toBe("z");
  });
});

describe("chunkOrder", () => {
  it.each([
    [10, 9, "shown"],
    [10, 10, "shown"],
    [10, 11, "next"],
    [0, 1, "next"],
    [10, 12, "gap"],
    [0, 5, "gap"],
  ] as const)("after %i, chunk %i is %s", (last, sequence, order) => {
    expect(chunkOrder(last, sequence)).toBe(order);
  });
});

describe("writeInPieces", () => {
  it("hands a snapshot over in bounded pieces, in order, and finishes after the last", () => {
    const cases = [
      { size: 0, piece: 4, pieces: 0 },
      { size: 3, piece: 4, pieces: 1 },
      { size: 8, piece: 4, pieces: 2 },
      { size: 9, piece: 4, pieces: 3 },
    ];
    for (const { size, piece, pieces } of cases) {
      const data = Uint8Array.from({ length: size }, (_, i) => i);
      const written: Uint8Array[] = [];
      const pending: (() => void)[] = [];
      let finished = false;
      writeInPieces((chunk, done) => {
        written.push(chunk);
        pending.push(done);
      }, data, () => (finished = true), piece);
      expect(written.length).toBe(pieces);
      expect(written.every((chunk) => chunk.length <= piece)).toBe(true);
      expect(Array.from(written.flatMap((chunk) => Array.from(chunk)))).toEqual(Array.from(data));
      pending.slice(0, -1).forEach((done) => done());
      expect(finished).toBe(size === 0);
      pending.at(-1)?.();
      expect(finished).toBe(true);
    }
  });
});
