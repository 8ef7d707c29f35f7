// Reading docs/openapi.yaml: the documented operations, the server's route table from
// internal/server/server.cpp, and validation of real answers against the documented schemas.

import fs from 'node:fs';
import YAML from 'yaml';
import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';

export const METHODS = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];

export function loadDocument(file) {
  return YAML.parse(fs.readFileSync(file, 'utf8'));
}

// Routes as registered in server.cpp: `NAME = engine.Group("/prefix", ...)` and
// `engine.Root()` give prefixes; `NAME.METHOD("/path", ...)` registers a route.
export function parseRouteTable(source) {
  const prefixes = new Map();
  for (const m of source.matchAll(/(\w+)\s*=\s*engine\.Group\(\s*"([^"]*)"/g)) prefixes.set(m[1], m[2]);
  const routes = [];
  const re = /\b(engine\.Root\(\)|\w+)\.(GET|POST|PUT|DELETE|PATCH|HEAD|OPTIONS)\(\s*"([^"]*)"/g;
  for (const m of source.matchAll(re)) {
    let prefix = '';
    if (m[1] !== 'engine.Root()') {
      if (!prefixes.has(m[1])) throw new Error(`route on unknown group ${m[1]}: ${m[0]}`);
      prefix = prefixes.get(m[1]);
    }
    const path = (prefix + m[3]).replace(/\/+/g, '/').replace(/:(\w+)/g, '{$1}');
    routes.push({ method: m[2].toLowerCase(), path });
  }
  return routes;
}

export function documentedOperations(doc) {
  const ops = [];
  for (const [path, item] of Object.entries(doc.paths || {})) {
    for (const method of METHODS) if (item[method]) ops.push({ method, path, op: item[method] });
  }
  return ops;
}

function templateRegex(template) {
  const body = template
    .split(/(\{[^}]+\})/)
    .map((part) => (part.startsWith('{') ? '[^/]+' : part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')))
    .join('');
  return new RegExp('^' + body + '$');
}

// Literal paths first, so /api/micros/stats is not taken for /api/micros/{id}.
export function matcher(doc) {
  const entries = Object.keys(doc.paths || {})
    .map((template) => ({ template, re: templateRegex(template), params: (template.match(/\{/g) || []).length }))
    .sort((a, b) => a.params - b.params);
  return (pathname) => {
    const hit = entries.find((e) => e.re.test(pathname));
    return hit ? hit.template : null;
  };
}

// Resolves `#/components/responses/...` references of a response object.
function resolveResponse(doc, response) {
  let r = response;
  for (let i = 0; r && r.$ref && i < 10; i++) {
    const name = r.$ref.replace('#/components/responses/', '');
    r = doc.components.responses[name];
  }
  return r;
}

const COMPONENTS_ID = 'https://wrenfold.invalid/components';

function rewriteRefs(node) {
  if (Array.isArray(node)) return node.map(rewriteRefs);
  if (node && typeof node === 'object') {
    const out = {};
    for (const [k, v] of Object.entries(node)) {
      if (k === '$ref' && typeof v === 'string' && v.startsWith('#/components/schemas/')) {
        out[k] = `${COMPONENTS_ID}#/$defs/${v.slice('#/components/schemas/'.length)}`;
      } else {
        out[k] = rewriteRefs(v);
      }
    }
    return out;
  }
  return node;
}

export function createValidator(doc) {
  const ajv = new Ajv2020({ strict: false, allErrors: true });
  addFormats(ajv);
  ajv.addSchema({ $id: COMPONENTS_ID, $defs: rewriteRefs(doc.components.schemas) });
  const compiled = new Map();
  const match = matcher(doc);

  // answer: {method, url, status, contentType, body (text)}. Returns a list of problems.
  function check(answer) {
    const pathname = new URL(answer.url).pathname;
    const template = match(pathname);
    const method = answer.method.toLowerCase();
    if (!template) return { key: null, problems: [`${method.toUpperCase()} ${pathname}: path not described`] };
    const op = doc.paths[template][method];
    const key = `${method.toUpperCase()} ${template} ${answer.status}`;
    if (!op) return { key, problems: [`${method.toUpperCase()} ${template}: operation not described`] };
    const declared = op.responses[String(answer.status)] || op.responses.default;
    if (!declared) return { key, problems: [`${key}: status not described`] };
    const response = resolveResponse(doc, declared);
    const media = response.content && response.content['application/json'];
    // Answers that are not JSON (an HTML page, an Atom feed) are held to their media type.
    const other = Object.keys(response.content || {}).find((t) => t !== 'application/json');
    if (!media && other) {
      const type = (answer.contentType || '').split(';')[0].trim();
      return { key, problems: type === other ? [] : [`${key}: content type ${answer.contentType}, want ${other}`] };
    }
    if (!media) {
      return { key, problems: answer.body ? [`${key}: body present but none described`] : [] };
    }
    if (!/^application\/json\b/.test(answer.contentType || '')) {
      return { key, problems: [`${key}: content type ${answer.contentType}`] };
    }
    let value;
    try {
      value = JSON.parse(answer.body);
    } catch (err) {
      return { key, problems: [`${key}: body is not JSON: ${err.message}`] };
    }
    if (!compiled.has(key)) compiled.set(key, ajv.compile(rewriteRefs(media.schema)));
    const validate = compiled.get(key);
    if (validate(value)) return { key, problems: [] };
    const detail = validate.errors
      .map((e) => `${e.instancePath || '/'} ${e.message}${e.params && e.params.allowedValues ? ' ' + JSON.stringify(e.params.allowedValues) : ''}`)
      .join('; ');
    return { key, problems: [`${key}: ${detail}; body ${answer.body.slice(0, 300)}`] };
  }

  return { check };
}

// Structural problems of the description: schemas that do not compile as JSON Schema
// 2020-12 (request bodies included), references that do not resolve, path parameters that
// are not declared, operations without answers.
export function documentProblems(doc) {
  const problems = [];
  if (!/^3\.1\.\d+$/.test(String(doc.openapi))) problems.push(`openapi version ${doc.openapi}`);
  if (!doc.info || !doc.info.title || !doc.info.version) problems.push('info needs title and version');
  const schemas = new Ajv2020({ strict: false });
  addFormats(schemas);
  try {
    schemas.addSchema({ $id: COMPONENTS_ID, $defs: rewriteRefs(doc.components.schemas) });
  } catch (err) {
    problems.push(`components.schemas: ${err.message}`);
    return problems;
  }
  const schemeNames = new Set(Object.keys((doc.components && doc.components.securitySchemes) || {}));
  for (const { method, path, op } of documentedOperations(doc)) {
    const where = `${method.toUpperCase()} ${path}`;
    if (!op.responses || !Object.keys(op.responses).length) problems.push(`${where}: no responses`);
    const media = [];
    const body = op.requestBody && op.requestBody.content && op.requestBody.content['application/json'];
    if (body) media.push(['request', body.schema]);
    for (const [status, r] of Object.entries(op.responses || {})) {
      const res = resolveResponse(doc, r);
      if (!res) problems.push(`${where} ${status}: unresolved response ${r.$ref}`);
      else if (!res.description) problems.push(`${where} ${status}: no description`);
      else if (res.content && res.content['application/json']) media.push([status, res.content['application/json'].schema]);
    }
    for (const [what, schema] of media) {
      try {
        schemas.compile(rewriteRefs(schema));
      } catch (err) {
        problems.push(`${where} ${what}: ${err.message}`);
      }
    }
    const params = (op.parameters || []).map((p) =>
      p.$ref ? doc.components.parameters[p.$ref.replace('#/components/parameters/', '')] : p,
    );
    params.forEach((p, i) => {
      if (!p) problems.push(`${where}: unresolved parameter ${op.parameters[i].$ref}`);
      else if (!p.name || !p.in || !p.schema) problems.push(`${where}: parameter ${i} needs name, in and schema`);
    });
    for (const m of path.matchAll(/\{(\w+)\}/g)) {
      if (!params.some((p) => p && p.in === 'path' && p.name === m[1] && p.required === true)) {
        problems.push(`${where}: path parameter ${m[1]} not declared as required`);
      }
    }
    for (const req of op.security || []) {
      for (const name of Object.keys(req)) {
        if (!schemeNames.has(name)) problems.push(`${where}: unknown security scheme ${name}`);
      }
    }
  }
  return problems;
}
