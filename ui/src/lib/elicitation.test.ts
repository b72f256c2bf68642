import { describe, expect, it } from "vitest";
import { MAX_FIELDS, parseFreeAnswer, schemaFields, validateFields } from "./elicitation";

const schema = {
  type: "object",
  required: ["name", "count"],
  properties: {
    name: { type: "string" },
    count: { type: "integer" },
    ratio: { type: "number" },
    ok: { type: "boolean" },
    tags: { type: "array" },
    extra: { type: "object" },
    odd: { type: "date" },
  },
};

describe("schemaFields", () => {
  it("reads types and required marks, unknown types as string", () => {
    const fields = schemaFields(schema);
    expect(fields.map((f) => [f.name, f.type, f.required])).toEqual([
      ["name", "string", true],
      ["count", "integer", true],
      ["ratio", "number", false],
      ["ok", "boolean", false],
      ["tags", "array", false],
      ["extra", "object", false],
      ["odd", "string", false],
    ]);
  });

  it("takes at most 12 fields, none from a schema without properties", () => {
    const many = { properties: Object.fromEntries(Array.from({ length: 20 }, (_, i) => [`f${i}`, { type: "string" }])) };
    expect(schemaFields(many)).toHaveLength(MAX_FIELDS);
    expect(schemaFields(null)).toEqual([]);
    expect(schemaFields({ properties: [] })).toEqual([]);
  });
});

describe("validateFields", () => {
  const fields = schemaFields(schema);
  const valid = { name: "x", count: "3" };
  it.each([
    ["a missing required field", { count: "1" }, "name", "name is required"],
    ["a fraction for an integer", { ...valid, count: "1.5" }, "count", "count must be a whole number"],
    ["text for a number", { ...valid, ratio: "abc" }, "ratio", "ratio must be a number"],
    ["a non-boolean", { ...valid, ok: "maybe" }, "ok", "ok must be true or false"],
    ["broken JSON", { ...valid, tags: "[1," }, "tags", "tags must be valid JSON"],
    ["an object for an array", { ...valid, tags: "{}" }, "tags", "tags must be a JSON array"],
    ["an array for an object", { ...valid, extra: "[]" }, "extra", "extra must be a JSON object"],
  ])("refuses %s", (_name, values, field, message) => {
    expect(validateFields(fields, values).errors[field]).toBe(message);
  });

  it("builds typed content and leaves empty optional fields out", () => {
    const { content, errors } = validateFields(fields, { name: " Ada ", count: "3", ratio: "0.5", ok: "false", tags: '["a"]', extra: '{"k":1}', odd: "" });
    expect(errors).toEqual({});
    expect(content).toEqual({ name: " Ada ", count: 3, ratio: 0.5, ok: false, tags: ["a"], extra: { k: 1 } });
  });
});

describe("parseFreeAnswer", () => {
  it.each([
    ['{"a":1}', { content: { a: 1 } }],
    ["", { content: {} }],
    ["{", { error: "Answer must be a valid JSON object" }],
    ["[1]", { error: "Answer must be a JSON object" }],
    ["3", { error: "Answer must be a JSON object" }],
  ])("%j", (text, expected) => expect(parseFreeAnswer(text)).toEqual(expected));
});
