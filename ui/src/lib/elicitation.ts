// The answer form of a structured question: its fields from the requested
// schema, and the checks of what the user typed.

export type FieldType = "string" | "number" | "integer" | "boolean" | "array" | "object";

export interface FormField {
  name: string;
  type: FieldType;
  required: boolean;
  title: string;
  description?: string;
  options?: string[];
}

export const MAX_FIELDS = 12;
const KNOWN_TYPES: FieldType[] = ["string", "number", "integer", "boolean", "array", "object"];

function record(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

/** At most 12 fields from the schema's `properties`; unknown types count as string. */
export function schemaFields(schema: unknown): FormField[] {
  const root = record(schema);
  const properties = record(root?.properties);
  if (!properties) return [];
  const required = new Set(Array.isArray(root?.required) ? root.required.filter((n) => typeof n === "string") : []);
  return Object.entries(properties)
    .slice(0, MAX_FIELDS)
    .map(([name, raw]) => {
      const property = record(raw) ?? {};
      const type = KNOWN_TYPES.includes(property.type as FieldType) ? (property.type as FieldType) : "string";
      const options = Array.isArray(property.enum) ? property.enum.map(String) : undefined;
      return {
        name,
        type,
        required: required.has(name),
        title: typeof property.title === "string" ? property.title : name,
        description: typeof property.description === "string" ? property.description : undefined,
        options,
      };
    });
}

export type FieldValues = Record<string, string | boolean | undefined>;

export interface Validated {
  content: Record<string, unknown>;
  errors: Record<string, string>;
}

/** The `content` to send, or the error of each field that is wrong. */
export function validateFields(fields: FormField[], values: FieldValues): Validated {
  const content: Record<string, unknown> = {};
  const errors: Record<string, string> = {};
  for (const field of fields) {
    const raw = values[field.name];
    if (field.type === "boolean") {
      if (raw === undefined || raw === "") {
        if (field.required) errors[field.name] = `${field.name} is required`;
        continue;
      }
      if (raw === true || raw === "true") content[field.name] = true;
      else if (raw === false || raw === "false") content[field.name] = false;
      else errors[field.name] = `${field.name} must be true or false`;
      continue;
    }
    const typed = typeof raw === "string" ? raw.trim() : "";
    if (typed === "") {
      if (field.required) errors[field.name] = `${field.name} is required`;
      continue;
    }
    switch (field.type) {
      case "number":
      case "integer": {
        const number = Number(typed);
        const whole = field.type === "integer";
        if (!Number.isFinite(number) || (whole && !Number.isInteger(number))) {
          errors[field.name] = `${field.name} must be ${whole ? "a whole number" : "a number"}`;
        } else {
          content[field.name] = number;
        }
        break;
      }
      case "array":
      case "object": {
        let parsed: unknown;
        try {
          parsed = JSON.parse(typed);
        } catch {
          errors[field.name] = `${field.name} must be valid JSON`;
          break;
        }
        const fits = field.type === "array" ? Array.isArray(parsed) : record(parsed) !== null;
        if (fits) content[field.name] = parsed;
        else errors[field.name] = `${field.name} must be a JSON ${field.type}`;
        break;
      }
      default:
        content[field.name] = typeof raw === "string" ? raw : String(raw);
    }
  }
  return { content, errors };
}

/** A typed JSON answer when the schema gives no fields. */
export function parseFreeAnswer(textValue: string): { content?: Record<string, unknown>; error?: string } {
  let parsed: unknown;
  try {
    parsed = JSON.parse(textValue.trim() === "" ? "{}" : textValue);
  } catch {
    return { error: "Answer must be a valid JSON object" };
  }
  const object = record(parsed);
  return object ? { content: object } : { error: "Answer must be a JSON object" };
}
