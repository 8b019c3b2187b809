// Checks the API description against the server it describes.
//
//   node check_answers.mjs OPENAPI_YAML EXCHANGES_JSON
//
// 1. The description is a valid OpenAPI 3.1 document (the OpenAPI Initiative's JSON Schema, through
//    @seriousme/openapi-schema-validator).
// 2. Its operations are exactly the router's table: EXCHANGES_JSON "routes", [{method, pattern}].
// 3. Each real answer in EXCHANGES_JSON "exchanges", [{method, route, status, content_type, body}],
//    is documented for its route and status, with its media type, and its body fits the schema
//    (JSON Schema 2020-12, the dialect of OpenAPI 3.1, through Ajv).
// Prints every mismatch and exits 1 when there is any.
import { readFileSync } from "node:fs";
import { Validator } from "@seriousme/openapi-schema-validator";
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";
import { parse } from "yaml";

const [docPath, exchangesPath] = process.argv.slice(2);
const text = readFileSync(docPath, "utf8");
const input = JSON.parse(readFileSync(exchangesPath, "utf8"));
const problems = [];

const validity = await new Validator().validate(parse(text));
if (!validity.valid) problems.push(`not a valid OpenAPI 3.1 document: ${JSON.stringify(validity.errors, null, 1)}`);

const doc = parse(text);
const methods = ["get", "put", "post", "delete", "patch", "head", "options", "trace"];
const documented = new Set();
for (const [path, item] of Object.entries(doc.paths ?? {})) {
  for (const m of methods) if (item[m]) documented.add(`${m.toUpperCase()} ${path}`);
}
const routed = new Set(input.routes.map((r) => `${r.method} ${r.pattern}`));
for (const op of routed) if (!documented.has(op)) problems.push(`route not documented: ${op}`);
for (const op of documented) if (!routed.has(op)) problems.push(`documented but not routed: ${op}`);

const ajv = new Ajv2020({ strict: false, allErrors: true });
addFormats(ajv);
ajv.addSchema(doc, "openapi");

// A response object, its $ref followed.
function resolve(object) {
  while (object && object.$ref) {
    object = object.$ref.slice(2).split("/").reduce((o, key) => o?.[key.replaceAll("~1", "/").replaceAll("~0", "~")], doc);
  }
  return object;
}

const pointer = (...keys) => "#/" + keys.map((k) => String(k).replaceAll("~", "~0").replaceAll("/", "~1")).join("/");

for (const x of input.exchanges) {
  const where = `${x.method} ${x.route} -> ${x.status}`;
  const operation = doc.paths?.[x.route]?.[x.method.toLowerCase()];
  if (!operation && doc.paths?.[x.route] && x.status === 405) {
    // The router's answer to another method on a documented path, as the description says.
    if (x.body !== "") problems.push(`${where}: a 405 has an empty body, got ${JSON.stringify(x.body)}`);
    continue;
  }
  if (!operation) {
    problems.push(`${where}: no such operation`);
    continue;
  }
  const response = resolve(operation.responses?.[String(x.status)]);
  if (!response) {
    problems.push(`${where}: status not documented`);
    continue;
  }
  const content = response.content ?? {};
  if (Object.keys(content).length === 0) {
    if (x.body !== "") problems.push(`${where}: documented without a body, got ${JSON.stringify(x.body)}`);
    continue;
  }
  const mediaType = (x.content_type ?? "").split(";")[0].trim();
  if (!content[mediaType]) {
    problems.push(`${where}: media type ${JSON.stringify(x.content_type)} not documented`);
    continue;
  }
  let value = x.body;
  if (mediaType === "application/json") {
    try {
      value = JSON.parse(x.body);
    } catch (e) {
      problems.push(`${where}: body is not JSON: ${e.message}`);
      continue;
    }
  }
  // The schema where it stands in the document, so that its $refs resolve.
  const at = operation.responses[String(x.status)].$ref
    ? operation.responses[String(x.status)].$ref + pointer("content", mediaType, "schema").slice(1)
    : pointer("paths", x.route, x.method.toLowerCase(), "responses", String(x.status), "content", mediaType, "schema");
  const validate = ajv.getSchema("openapi" + at);
  if (!validate) {
    problems.push(`${where}: no schema at ${at}`);
    continue;
  }
  if (!validate(value)) problems.push(`${where}: ${ajv.errorsText(validate.errors)} in ${x.body}`);
}

if (problems.length > 0) {
  console.error(problems.join("\n"));
  process.exit(1);
}
console.log(`description valid; ${routed.size} routes; ${input.exchanges.length} answers fit`);
