// Checks the rendered manifests against the Kubernetes API's types and
// schemas (api-schemas.js), offline, and that the check fails them for what
// an author gets wrong: each row of the table below changes one field of the
// rendered objects, and names the versions that must reject the change at
// that field; a row that no version rejects must pass every version, which
// keeps maps, int-or-strings and quantities from being checked too strictly.
// PACKAGES_DIR holds the npm packages of package.json (check-schemas.sh
// installs them there with `npm ci` and runs this offline).
//   node deploy/kubernetes/schemas/test-schemas.js PACKAGES_DIR
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const { createRequire } = require("node:module");
const { versions, checkAgainstApiSchemas, describeFailure } = require("./api-schemas.js");

function fail(message) {
  console.error(`test-schemas: FAIL: ${message}`);
  process.exit(1);
}

const packagesDir = process.argv[2] ?? fail("usage: test-schemas.js PACKAGES_DIR");
if (!fs.existsSync(path.join(packagesDir, "node_modules", "typescript"))) {
  fail(`no schema packages in ${packagesDir}: run check-schemas.sh, which installs them`);
}
const YAML = createRequire(path.resolve(packagesDir, "node_modules", "checker.js"))("yaml");

const rendered = execFileSync("kubectl", ["kustomize", path.join(__dirname, "..")], { encoding: "utf8" });
// YAML 1.1, as the API's clients decode manifests: yes and no are booleans.
const objects = YAML.parseAllDocuments(rendered, { version: "1.1" }).map((document) => {
  if (document.errors.length > 0) fail(`the rendered manifests do not parse: ${document.errors[0].message}`);
  return document.toJS();
});

// The object holding a path's last field (metadata.labels.app), and its name;
// a rename or a removal needs the field itself to be there.
function locate(object, field, { fieldMustExist }) {
  const names = field.match(/[^.[\]]+/g);
  const last = names.pop();
  const parent = names.reduce((node, name) => node?.[name], object);
  if (typeof parent !== "object" || parent === null || (fieldMustExist && !(last in parent))) {
    fail(`the rendered ${object.kind} has no ${field}`);
  }
  return { parent, last };
}
const set = (field, value) => ({
  at: field,
  change(object) {
    const { parent, last } = locate(object, field, { fieldMustExist: false });
    parent[last] = value;
  },
});
const rename = (field, newName) => ({
  at: field.replace(/[^.]+$/, newName),
  change(object) {
    const { parent, last } = locate(object, field, { fieldMustExist: true });
    parent[newName] = parent[last];
    delete parent[last];
  },
});
// A required field left out is reported at the object that lacks it.
const remove = (field) => ({
  at: field.replace(/\.?[^.]+$/, ""),
  change(object) {
    const { parent, last } = locate(object, field, { fieldMustExist: true });
    delete parent[last];
  },
});

const every = versions;
// The field under which every kind here, and a Deployment's pod template,
// keeps the state it asks for.
const desiredState = "spec";
const desired = (path) => `${desiredState}.${path}`;
const container = desired(`template.${desiredState}.containers[0]`);
const rows = [
  { what: "a misspelt field", kind: "Deployment", rejectedBy: every, ...rename(`${container}.securityContext.readOnlyRootFilesystem`, "readOnlyRootFileSystem") },
  { what: "a field of another kind", kind: "Service", rejectedBy: every, ...set(desired("replicas"), 3) },
  { what: "a string for an integer", kind: "HorizontalPodAutoscaler", rejectedBy: every, ...set(desired("minReplicas"), "3") },
  { what: "a string for a list", kind: "Deployment", rejectedBy: every, ...set(`${container}.securityContext.capabilities.drop`, "ALL") },
  { what: "a boolean for an int-or-string", kind: "Service", rejectedBy: every, ...set(desired("ports[0].targetPort"), true) },
  { what: "a required field left out", kind: "Deployment", rejectedBy: every, ...remove(desired("selector")) },
  { what: "a kind the API does not have", kind: "Deployment", rejectedBy: every, ...set("kind", "Deploymnet"), at: "" },
  { what: "a field newer than 1.30 (stopSignal, 1.33)", kind: "Deployment", rejectedBy: ["1.30"], ...set(`${container}.lifecycle.stopSignal`, "SIGTERM") },
  // The 1.30 types hold no enum values, and numbers rather than integers.
  { what: "a wrong image pull policy", kind: "Deployment", rejectedBy: ["1.33"], ...set(`${container}.imagePullPolicy`, "IfMissing") },
  { what: "a wrong Service type", kind: "Service", rejectedBy: ["1.33"], ...set(desired("type"), "Clusterip") },
  { what: "a fraction for an integer", kind: "Deployment", rejectedBy: ["1.33"], ...set(`${container}.lifecycle.preStop.sleep.seconds`, 5.5) },
  { what: "a malformed quantity", kind: "Deployment", rejectedBy: ["1.33"], ...set(`${container}.resources.requests.memory`, "16MiB") },
  { what: "a port number for an int-or-string", kind: "Service", rejectedBy: [], ...set(desired("ports[0].targetPort"), 8080) },
  { what: "a percentage for an int-or-string", kind: "PodDisruptionBudget", rejectedBy: [], ...set(desired("maxUnavailable"), "25%") },
  { what: "a number for a quantity", kind: "Deployment", rejectedBy: [], ...set(`${container}.resources.requests.cpu`, 1) },
  { what: "annotations of any name", kind: "Deployment", rejectedBy: [], ...set("metadata.annotations", { "vorlmark.invalid/owner": "ops" }) },
];

const changedCases = rows.map((row) => {
  const objectsOfCase = structuredClone(objects);
  const changed = objectsOfCase.find((object) => object.kind === row.kind) ?? fail(`no ${row.kind} among the rendered objects`);
  row.change(changed);
  return { objects: objectsOfCase, changed };
});
const [renderedFailures, ...rowFailures] = checkAgainstApiSchemas(packagesDir, [
  objects,
  ...changedCases.map((changedCase) => changedCase.objects),
]);

let failed = false;
const report = (ok, line) => {
  failed ||= !ok;
  (ok ? console.log : console.error)(`test-schemas: ${ok ? "ok" : "FAIL"}: ${line}`);
};

report(renderedFailures.length === 0, `the ${objects.length} rendered objects against Kubernetes ${versions.join(" and ")}`);
renderedFailures.forEach((failure) => console.error(`  ${describeFailure(failure)}`));

rows.forEach((row, index) => {
  const failures = rowFailures[index];
  const subject = `${row.what} in the ${row.kind}`;
  if (row.rejectedBy.length === 0) {
    report(failures.length === 0, `${versions.join(" and ")} accept ${subject}`);
    failures.forEach((failure) => console.error(`  ${describeFailure(failure)}`));
    return;
  }
  for (const version of row.rejectedBy) {
    const { changed } = changedCases[index];
    const messages = failures
      .filter((failure) => failure.version === version && failure.object === changed && failure.field === row.at)
      .map((failure) => failure.message);
    report(messages.length > 0, `${version} rejects ${subject}${messages.length > 0 ? `: ${messages.join("; ")}` : ` at ${row.at || "the object"}`}`);
  }
});

if (failed) process.exit(1);
console.log("test-schemas: PASS");
