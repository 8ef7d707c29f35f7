// Checks of docs/openapi.yaml with the tools client developers use on it.
//   node api-check.mjs validate               OpenAPI 3.1 meta-schema (swagger-parser)
//   node api-check.mjs typed-client ANSWERS   generates TypeScript types with openapi-typescript
//                                            and compiles, under tsc --strict, the answers (and
//                                            accepted request bodies) captured by the browser test
// The lint runs through `redocly lint --config redocly.yaml` (see CMakeLists.txt).

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import SwaggerParser from '@apidevtools/swagger-parser';
import openapiTS, { astToString } from 'openapi-typescript';
import { loadDocument, matcher } from './openapi.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const openapiFile = path.resolve(here, '../../docs/openapi.yaml');

async function validate() {
  const api = await SwaggerParser.validate(openapiFile);
  console.log(`valid OpenAPI ${api.openapi}: ${Object.keys(api.paths).length} paths`);
}

// Compile-time facts about the generated types that a client relies on.
const PROBES = `
type Schemas = components['schemas'];
type Exact<A, B> = [A] extends [B] ? ([B] extends [A] ? true : false) : false;
const integersAreNumbers: [
  Exact<Schemas['Pagination']['total'], number>,
  Exact<Schemas['Comment']['id'], number>,
  Exact<Schemas['MicroResponse']['like_count'], number>,
  Exact<NonNullable<NonNullable<paths['/api/comments']['get']['parameters']['query']>['page']>, number>,
  Exact<NonNullable<NonNullable<paths['/api/micros']['get']['parameters']['query']>['page_size']>, number>,
] = [true, true, true, true, true];
// Optional request fields may be left out.
const microMinimal: Schemas['MicroRequest'] = { content: 'only the text' };
const commentMinimal: Schemas['CreateCommentRequest'] = { post_id: 'p', content: 'c' };
const registerMinimal: Schemas['RegisterRequest'] = { username: 'u', email: 'u@example.com', password: 'secret' };
const profileEmpty: Schemas['UpdateProfileRequest'] = {};
export { integersAreNumbers, microMinimal, commentMinimal, registerMinimal, profileEmpty };
`;

function typeOf(template, method, rest) {
  return `paths[${JSON.stringify(template)}][${JSON.stringify(method)}]${rest}`;
}

async function typedClient(answersFile) {
  const doc = loadDocument(openapiFile);
  const answers = JSON.parse(fs.readFileSync(answersFile, 'utf8'));
  const match = matcher(doc);
  const ast = await openapiTS(pathToFileURL(openapiFile));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'wrenfold-typed-'));
  try {
    fs.writeFileSync(path.join(dir, 'api.ts'), astToString(ast));
    const lines = ["import type { paths, components } from './api';", PROBES];
    let n = 0;
    for (const a of answers) {
      const template = match(new URL(a.url).pathname);
      const method = a.method.toLowerCase();
      const op = template && doc.paths[template][method];
      if (!op) continue;
      const response = op.responses[String(a.status)];
      const json = (text) => {
        try {
          return text ? JSON.parse(text) : undefined;
        } catch {
          return undefined;
        }
      };
      const body = json(a.body);
      if (response && body !== undefined && /^application\/json\b/.test(a.contentType || '')) {
        const at = typeOf(template, method, `['responses'][${a.status}]['content']['application/json']`);
        lines.push(`// ${a.method} ${a.url} ${a.status}`, `export const answer${n++}: ${at} = ${JSON.stringify(body)};`);
      }
      const sent = json(a.requestBody);
      if (op.requestBody && sent !== undefined && a.status >= 200 && a.status < 300) {
        const at = typeOf(template, method, `['requestBody']['content']['application/json']`);
        lines.push(`// body of ${a.method} ${a.url}`, `export const request${n++}: ${at} = ${JSON.stringify(sent)};`);
      }
    }
    if (n === 0) throw new Error(`no usable answers in ${answersFile}`);
    fs.writeFileSync(path.join(dir, 'answers.ts'), lines.join('\n') + '\n');
    const tsc = path.join(here, 'node_modules/typescript/bin/tsc');
    try {
      execFileSync(
        process.execPath,
        [tsc, '--strict', '--noEmit', '--target', 'es2022', '--module', 'es2022', '--moduleResolution', 'bundler',
          '--exactOptionalPropertyTypes', path.join(dir, 'answers.ts')],
        { encoding: 'utf8', stdio: 'pipe' },
      );
    } catch (err) {
      console.error(String(err.stdout || '') + String(err.stderr || ''));
      console.error(`generated files kept in ${dir}`);
      process.exitCode = 1;
      return;
    }
    console.log(`${n} captured answers and request bodies compile against the generated client`);
    fs.rmSync(dir, { recursive: true, force: true });
  } catch (err) {
    fs.rmSync(dir, { recursive: true, force: true });
    throw err;
  }
}

const [command, arg] = process.argv.slice(2);
if (command === 'validate') await validate();
else if (command === 'typed-client' && arg) await typedClient(path.resolve(arg));
else {
  console.error('usage: node api-check.mjs validate | typed-client ANSWERS_JSON');
  process.exit(2);
}
