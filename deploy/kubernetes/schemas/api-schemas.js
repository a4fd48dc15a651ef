// Checks Kubernetes objects against the API's types and schemas of two
// Kubernetes versions, offline, with the npm packages that package.json pins
// (installed in PACKAGES_DIR/node_modules):
//   1.30, the oldest the manifests need (the kubelet's preStop sleep):
//     kubernetes-types 1.30.0, TypeScript types generated from that
//     release's OpenAPI v2 definitions, which hold no enum values;
//   1.33: kubernetes-models 4.5.1, TypeScript types and JSON-schema
//     validators generated from that release's OpenAPI definitions, enum
//     values included.
// The TypeScript compiler checks every object as a literal of its kind's
// type: an unknown field, a wrong type, a missing required field or (where
// the types list them) a wrong enum value is an error. For 1.33 the generated
// validators then check integers and the formats of quantities and
// int-or-strings, which TypeScript types cannot express.
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const { createRequire } = require("node:module");

// "apps/v1" is group apps, version v1; "v1" alone is the core group's.
function splitApiVersion(apiVersion) {
  const slash = apiVersion.lastIndexOf("/");
  return slash < 0
    ? { group: "", version: apiVersion }
    : { group: apiVersion.slice(0, slash), version: apiVersion.slice(slash + 1) };
}

const versions = [
  {
    name: "1.30",
    // kubernetes-types/apps/v1 declares Deployment, kubernetes-types/core/v1
    // Service, kubernetes-types/rbac/v1 those of rbac.authorization.k8s.io.
    typeOf({ apiVersion, kind }) {
      const { group, version } = splitApiVersion(apiVersion);
      return { module: `kubernetes-types/${group ? group.split(".")[0] : "core"}/${version}`, name: kind };
    },
    // The API decodes a quantity from a JSON number as well as from a string,
    // and its OpenAPI v3 schema says so; the types, made from the v2
    // definitions, allow only a string.
    patch: {
      module: "kubernetes-types/api/resource",
      from: "export type Quantity = string;",
      to: "export type Quantity = string | number;",
    },
  },
  {
    name: "1.33",
    // kubernetes-models/apps/v1/Deployment declares IDeployment and exports
    // the class Deployment, whose validate() throws the schema's errors.
    typeOf({ apiVersion, kind }) {
      return { module: `kubernetes-models/${apiVersion}/${kind}`, name: `I${kind}` };
    },
    validate(requireFromPackages, object) {
      let file;
      try {
        file = requireFromPackages.resolve(this.typeOf(object).module);
      } catch {
        // A kind the version does not have is the type check's to report.
        return [];
      }
      const Model = requireFromPackages(file)[object.kind];
      try {
        new Model(object).validate();
        return [];
      } catch (error) {
        if (!Array.isArray(error.errors)) throw error;
        return error.errors.map(({ instancePath, message }) => ({ field: fieldOfPointer(instancePath), message }));
      }
    },
  },
];

// "/metadata/labels/app" as metadata.labels.app, the way the failures name fields.
function fieldOfPointer(pointer) {
  return pointer
    .split("/")
    .slice(1)
    .map((name) => name.replace(/~1/g, "/").replace(/~0/g, "~"))
    .map((name) => (/^\d+$/.test(name) ? `[${name}]` : `.${name}`))
    .join("")
    .replace(/^\./, "");
}

// The field of an object literal that a position in its source falls in.
function fieldAt(ts, sourceFile, position) {
  let node = sourceFile;
  for (;;) {
    const child = node.getChildren(sourceFile).find((c) => c.getStart(sourceFile) <= position && position < c.getEnd());
    if (!child) break;
    node = child;
  }
  let field = "";
  for (; node.parent; node = node.parent) {
    if (ts.isPropertyAssignment(node)) field = `.${node.name.text}${field}`;
    else if (ts.isArrayLiteralExpression(node.parent)) field = `[${node.parent.elements.indexOf(node)}]${field}`;
  }
  return field.replace(/^\./, "");
}

// Type-checks every object of every case as a literal of its kind's type in
// one program, and returns the errors with the case and object they are in.
function typeCheck(ts, packagesDir, version, cases) {
  const texts = new Map();
  const origins = new Map();
  cases.forEach((objects, caseIndex) =>
    objects.forEach((object, objectIndex) => {
      const file = path.join(packagesDir, `checked-${version.name}`, `case${caseIndex}-object${objectIndex}.ts`);
      const type = version.typeOf(object);
      texts.set(
        file,
        `import type { ${type.name} as Checked } from ${JSON.stringify(type.module)};\n` +
          `export const object: Checked = ${JSON.stringify(object, null, 1)};\n`,
      );
      origins.set(file, { caseIndex, object });
    }),
  );
  if (version.patch) {
    const file = path.join(packagesDir, "node_modules", `${version.patch.module}.d.ts`);
    const text = fs.readFileSync(file, "utf8");
    if (!text.includes(version.patch.from)) throw new Error(`${file} no longer holds '${version.patch.from}'`);
    texts.set(file, text.replace(version.patch.from, version.patch.to));
  }

  const options = {
    strict: true,
    noEmit: true,
    skipLibCheck: true,
    types: [],
    lib: ["lib.es2020.d.ts"],
    module: ts.ModuleKind.CommonJS,
    moduleResolution: ts.ModuleResolutionKind.Node10,
  };
  const host = ts.createCompilerHost(options);
  const { getSourceFile, fileExists, readFile } = host;
  host.getSourceFile = (file, languageVersion, ...rest) =>
    texts.has(file) ? ts.createSourceFile(file, texts.get(file), languageVersion, true) : getSourceFile(file, languageVersion, ...rest);
  host.fileExists = (file) => texts.has(file) || fileExists(file);
  host.readFile = (file) => texts.get(file) ?? readFile(file);
  const program = ts.createProgram([...origins.keys()], options, host);

  return ts.getPreEmitDiagnostics(program).map((diagnostic) => {
    const message = ts.flattenDiagnosticMessageText(diagnostic.messageText, " ");
    const origin = diagnostic.file && origins.get(diagnostic.file.fileName);
    if (!origin) throw new Error(`TypeScript, outside the checked objects: ${message}`);
    return { ...origin, field: fieldAt(ts, diagnostic.file, diagnostic.start), message };
  });
}

// Checks cases, each a list of objects, against every version. Returns, for
// each case, its failures: { version, object, field, message }.
function checkAgainstApiSchemas(packagesDir, cases) {
  const requireFromPackages = createRequire(path.join(path.resolve(packagesDir), "node_modules", "checker.js"));
  const ts = requireFromPackages("typescript");
  const failures = cases.map(() => []);
  for (const version of versions) {
    for (const { caseIndex, object, field, message } of typeCheck(ts, path.resolve(packagesDir), version, cases)) {
      failures[caseIndex].push({ version: version.name, object, field, message });
    }
    if (!version.validate) continue;
    cases.forEach((objects, caseIndex) =>
      objects.forEach((object) => {
        const found = version.validate(requireFromPackages, object);
        // A field the type check has failed is reported once.
        const typeFailedFields = new Set(
          failures[caseIndex]
            .filter((failure) => failure.version === version.name && failure.object === object)
            .map((failure) => failure.field),
        );
        for (const { field, message } of found) {
          if (!typeFailedFields.has(field)) failures[caseIndex].push({ version: version.name, object, field, message });
        }
      }),
    );
  }
  return failures;
}

function describeFailure({ version, object, field, message }) {
  return `${version} ${object.kind} ${object.metadata?.name ?? "(unnamed)"}: ${field || "(object)"}: ${message}`;
}

module.exports = { versions: versions.map((version) => version.name), checkAgainstApiSchemas, describeFailure };
