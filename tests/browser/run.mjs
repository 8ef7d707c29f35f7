// Browser test of the blog widget and checks of docs/openapi.yaml against the real server.
//   node run.mjs SERVER_BINARY
//   node run.mjs SERVER_BINARY --origin https://127.0.0.1:PORT
// Starts the server on a free loopback port with a temporary database, serves the widget on
// the first free allowed origin port (4321-4326) and a copy on a port the server does not
// allow, drives both pages in headless Chromium, then checks the API description. A second
// server with CORS_ORIGINS takes a page served from 127.0.0.2.
// With --origin, the caller has started the server (fresh database, ADMIN_PASSWORD
// admin-secret-1) behind a proxy that serves examples/widget, with page.html as its index, at
// / and the API under /api/ of that one origin; only the checks that make sense on one origin
// run, certificate errors are ignored.

import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { serveOnFirstFree, serveStatic } from './static-server.mjs';
import {
  createValidator,
  documentProblems,
  documentedOperations,
  loadDocument,
  parseRouteTable,
} from './openapi.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');
const binary = process.argv[2];
const originAt = process.argv.indexOf('--origin');
const external = originAt > 0 ? String(process.argv[originAt + 1] || '').replace(/\/+$/, '') : '';
if (!binary || (originAt > 0 && !/^https?:\/\/(127\.0\.0\.1|localhost|\[::1\])(:\d+)?$/.test(external))) {
  console.error('usage: node run.mjs SERVER_BINARY [--origin https://127.0.0.1:PORT]');
  process.exit(2);
}
// The proxy's certificate is self-signed; the origin is checked to be loopback above.
if (external) process.env.NODE_TLS_REJECT_UNAUTHORIZED = '0';
const buildDir = path.resolve(repo, process.env.BUILD_DIR || 'build-test');
const widgetDir = path.join(repo, 'examples/widget');
const demoDir = path.join(repo, 'examples/demo');
const openapiFile = path.join(repo, 'docs/openapi.yaml');
const ALLOWED_PORTS = [4321, 4322, 4323, 4324, 4325, 4326];
const POST_ID = 'hello-widget';
const WAIT_MS = 15000;
// Raised from 25 KB when the widget learnt per-API tokens, picture hosts, guest keys and
// moderation bound to the text read (26,013 bytes then); then as the widget learnt the server's
// switches, its own held comments, the moderators' context and #comment- addresses (27,816),
// index-page counts, the recent-comments sidebar and identicons (30,322 with the former),
// Markdown, votes and pins (reader.js; 30,089 on their own), micro-post search, tags,
// pins and threads (29,798 on their own): 40,160 bytes with all of them.
const WIDGET_MAX_GZIP = 40 * 1024;
const ADMIN_PASSWORD = 'admin-secret-1';
// The widget's moderation queue, guest comments and editing against a server started with
// COMMENT_MODERATION=all, GUEST_COMMENTS=on and COMMENT_EDIT_MINUTES: on once the route table
// has the guest and status routes; WRENFOLD_COMMENT_FEATURES=1 or 0 forces them on or off.
const routeSource = fs.readFileSync(path.join(repo, 'internal/server/server.cpp'), 'utf8');
const SERVER_HAS_COMMENT_FEATURES =
  process.env.WRENFOLD_COMMENT_FEATURES === '1' ||
  (process.env.WRENFOLD_COMMENT_FEATURES !== '0' &&
    routeSource.includes('"/comments/guest"') &&
    routeSource.includes('"/comments/:id/status"'));

// ---------------------------------------------------------------- small runner

const results = { passed: 0, failed: 0, skipped: 0 };
function skip(name, why) {
  results.skipped++;
  console.log(`skip ${name} (${why})`);
}
async function test(name, fn) {
  try {
    await fn();
    results.passed++;
    console.log(`ok   ${name}`);
  } catch (err) {
    results.failed++;
    console.log(`FAIL ${name}\n     ${String(err && err.stack ? err.message : err).replace(/\n/g, '\n     ')}`);
  }
}
function assert(cond, message) {
  if (!cond) throw new Error(message);
}
function assertEqual(got, want, what) {
  const g = JSON.stringify(got);
  const w = JSON.stringify(want);
  if (g !== w) throw new Error(`${what}: got ${g}, want ${w}`);
}

// ---------------------------------------------------------------- processes

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'wrenfold-browser-'));
// The site the pages come from: the widget's files and, as its index, the test page that
// takes the API address and options from its query string (page.html; never installed).
const siteDir = path.join(tmp, 'site');
fs.mkdirSync(siteDir);
for (const f of fs.readdirSync(widgetDir)) fs.copyFileSync(path.join(widgetDir, f), path.join(siteDir, f));
fs.copyFileSync(path.join(here, 'page.html'), path.join(siteDir, 'index.html'));
// The localStorage key of the token the API at `base` issued.
const tokenKey = (base) => `wrenfold.token:${new URL(base).origin}`;
const cleanups = [];
let serverLog = '';
// What the trimming below dropped from the front, so offsets into the log stay valid.
let serverLogDropped = 0;

// Each server gets its own database under `name`; `env` adds settings. A port picked as free
// can be taken by a parallel test before the server binds it: then it starts on another.
async function startServer(options = {}) {
  for (let attempt = 1; ; ++attempt) {
    try {
      return await startServerOnce(options);
    } catch (err) {
      if (!err.portTaken || attempt === 5) throw err;
    }
  }
}

async function startServerOnce({ name = 'data', env = {} } = {}) {
  const port = await freePort();
  const child = spawn(binary, [], {
    env: {
      PATH: process.env.PATH,
      HOME: tmp,
      JWT_SECRET: 'browser-test-secret',
      SERVER_MODE: 'test',
      PORT: String(port),
      DB_PATH: path.join(tmp, name, 'wrenfold.db'),
      ADMIN_PASSWORD: 'admin-secret-1',
      TZ: 'UTC',
      // The optional routes, so that their answers are checked too; no e-mail server listens.
      FEEDS: 'on',
      PUBLIC_URL: 'https://blog.example.com',
      NOTIFY_REPLIES: 'on',
      SMTP_URL: 'smtp://127.0.0.1:9',
      SMTP_FROM: 'blog@example.com',
      NOTIFY_RETRIES: '0',
      // Routes that exist only under their setting; neither changes what the widget sees.
      GUEST_COMMENTS: 'on',
      COMMENT_EDIT_MINUTES: '5',
      ...(process.env.ASAN_OPTIONS ? { ASAN_OPTIONS: process.env.ASAN_OPTIONS } : {}),
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let own = '';
  const keep = (chunk) => {
    serverLog += chunk.toString();
    if (serverLog.length > 200000) {
      serverLogDropped += serverLog.length - 100000;
      serverLog = serverLog.slice(-100000);
    }
    if (own.length < 100000) own += chunk.toString();
  };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  let exited = null;
  child.on('exit', (code, signal) => (exited = { code, signal }));
  cleanups.push(() => {
    if (exited === null) child.kill('SIGTERM');
  });

  const base = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 60000;
  for (;;) {
    if (exited) {
      // Its last output may still be on the way when the exit is seen.
      await new Promise((r) => setTimeout(r, 50));
      const err = new Error(`server exited early (${JSON.stringify(exited)})`);
      err.portTaken = own.includes('address already in use');
      throw err;
    }
    try {
      const res = await fetch(base + '/health');
      if (res.ok) return base;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) throw new Error('server did not answer /health within 60 s');
    await new Promise((r) => setTimeout(r, 100));
  }
}

// A stand-in between the page and the server: it can hold requests (a slow server) or drop
// connections (a server that cannot be reached).
async function startGate(target) {
  const held = [];
  const gate = { mode: 'pass', base: '', release() {
    gate.mode = 'pass';
    for (const go of held.splice(0)) go();
  } };
  const forward = (req, res) => {
    const up = http.request(target + req.url, { method: req.method, headers: { ...req.headers, host: new URL(target).host } }, (r) => {
      res.writeHead(r.statusCode, r.headers);
      r.pipe(res);
    });
    up.on('error', () => res.destroy());
    req.pipe(up);
  };
  const server = http.createServer((req, res) => {
    if (gate.mode === 'down') req.socket.destroy();
    else if (gate.mode === 'hold') held.push(() => forward(req, res));
    else forward(req, res);
  });
  // Port 0: the system picks a free one, so no other process can take it first.
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  gate.base = `http://127.0.0.1:${server.address().port}`;
  cleanups.push(() => {
    gate.release();
    server.closeAllConnections();
    return new Promise((r) => server.close(r));
  });
  return gate;
}

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch {
        // keep looking
      }
    }
  }
  throw new Error('chromium not found on PATH (set CHROMIUM)');
}

// ---------------------------------------------------------------- API capture

const answers = []; // {method, url, status, contentType, requestBody, body}
const fakeBodies = new Set(); // answers the test made up itself, not the server's
const pending = [];

async function api(base, method, p, { body, token, raw } = {}) {
  const headers = {};
  if (token) headers.Authorization = 'Bearer ' + token;
  const init = { method, headers };
  if (raw !== undefined) init.body = raw;
  else if (body !== undefined) init.body = JSON.stringify(body);
  const res = await fetch(base + p, init);
  const text = await res.text();
  answers.push({
    method,
    url: base + p,
    status: res.status,
    contentType: res.headers.get('content-type') || '',
    requestBody: init.body,
    body: text,
  });
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    json = undefined;
  }
  return { status: res.status, json, text };
}

// Records every answer the page got from the API, and what the network layer saw of the
// CORS preflights and failures (page events do not report preflights).
async function watchPage(context, page, apiBase) {
  // On one origin the page's own files come from apiBase too; only the API counts.
  const isApi = (url) => url.startsWith(apiBase + '/api/') || url === apiBase + '/health';
  page.on('response', (res) => {
    const req = res.request();
    if (!isApi(res.url()) || req.method() === 'OPTIONS') return;
    pending.push(
      res
        .text()
        .then((body) =>
          fakeBodies.has(body) ||
          answers.push({
            method: req.method(),
            url: res.url(),
            status: res.status(),
            contentType: res.headers()['content-type'] || '',
            requestBody: req.postData() ?? undefined,
            body,
          }),
        )
        .catch(() => {}),
    );
  });
  const seen = { requests: new Map(), preflights: [], failures: [] };
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  cdp.on('Network.requestWillBeSent', (e) => {
    if (isApi(e.request.url)) seen.requests.set(e.requestId, e);
  });
  cdp.on('Network.responseReceived', (e) => {
    const req = seen.requests.get(e.requestId);
    if (!req) return;
    if (req.request.method === 'OPTIONS' || e.type === 'Preflight') {
      seen.preflights.push({ request: req.request, response: e.response });
    }
  });
  cdp.on('Network.loadingFailed', (e) => {
    const req = seen.requests.get(e.requestId);
    if (req) seen.failures.push({ request: req.request, error: e.errorText, cors: e.corsErrorStatus });
  });
  return seen;
}

const lower = (headers) =>
  Object.fromEntries(Object.entries(headers || {}).map(([k, v]) => [k.toLowerCase(), String(v)]));

// ---------------------------------------------------------------- the run

const SIZES = [
  { name: '1280', width: 1280, height: 900 },
  { name: '375', width: 375, height: 812 },
];
const SCHEMES = ['light', 'dark'];
const AVATAR_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><rect width="64" height="64" fill="#f59e0b"/>' +
  '<circle cx="32" cy="26" r="12" fill="#fff"/><rect x="14" y="42" width="36" height="20" rx="10" fill="#fff"/></svg>';

async function main() {
  let apiBase;
  let origin;
  let badOrigin = '';
  let gate = null;
  if (external) {
    apiBase = external;
    origin = external;
    // A proxy forwards only /api/ to the server, so probe an API route rather than /health.
    const probe = `${apiBase}/api/likes?post_id=${POST_ID}`;
    const res = await fetch(probe).catch((err) => {
      throw new Error(`${probe}: ${err.cause ? err.cause.message : err.message}`);
    });
    if (!res.ok) throw new Error(`${probe} answered ${res.status}`);
    console.log(`external origin ${origin} (widget and API)`);
  } else {
    apiBase = await startServer();
    const allowed = await serveOnFirstFree(siteDir, ALLOWED_PORTS);
    cleanups.push(() => allowed.close());
    let badPort;
    do badPort = await freePort();
    while (ALLOWED_PORTS.includes(badPort) || badPort === 3000);
    const refused = await serveStatic(siteDir, badPort);
    cleanups.push(() => refused.close());
    gate = await startGate(apiBase);
    origin = `http://localhost:${allowed.port}`;
    badOrigin = `http://localhost:${badPort}`;
    console.log(`server ${apiBase}, widget ${origin}, refused origin ${badOrigin}, gate ${gate.base}`);
  }
  const pageUrl = (o, extra = '', api = apiBase) => `${o}/?api=${encodeURIComponent(api)}&post=${POST_ID}${extra}`;
  const avatarUrl = `${origin}/wf-test-avatar.svg`;

  // Another user's comment, with a picture, so the page shows a thread it may not delete.
  const other = await api(apiBase, 'POST', '/api/auth/register', {
    body: { username: 'other_author', email: 'other@example.com', password: 'other-pass-1', nickname: 'Otto' },
  });
  const otherToken = other.json && other.json.token;
  assert(otherToken, `registering the other author answered ${other.status} ${other.text}`);
  await api(apiBase, 'PUT', '/api/auth/profile', { token: otherToken, body: { avatar: avatarUrl } });
  await api(apiBase, 'POST', '/api/comments', {
    token: otherToken,
    body: { post_id: POST_ID, content: 'First! Lovely article.' },
  });

  const userDataDir = fs.mkdtempSync(path.join(tmp, 'chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: findChromium(),
    headless: true,
    args: [
      '--headless',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    viewport: { width: 900, height: 800 },
    deviceScaleFactor: 1,
    locale: 'en-US',
    timezoneId: 'UTC',
    ignoreHTTPSErrors: Boolean(external),
  });
  cleanups.push(() => context.close());
  context.setDefaultTimeout(WAIT_MS);
  await context.route('**/wf-test-avatar.svg', (route) =>
    route.fulfill({ status: 200, contentType: 'image/svg+xml', body: AVATAR_SVG }),
  );

  const page = await context.newPage();
  const seen = await watchPage(context, page, apiBase);
  const widget = page.locator('#wrenfold');
  const account = widget.locator('.wf-account');
  const comments = widget.locator('.wf-comment-section');
  const likeBtn = widget.locator('.wf-like-row .wf-like');
  const micros = widget.locator('.wf-micro-panel');
  const year = new Date().getUTCFullYear();
  const today = new Date().toISOString().slice(0, 10);
  const username = 'reader_' + process.pid;
  const password = 'reader-pass-1';

  const waitText = async (locator, text, what) => {
    try {
      await locator.filter({ hasText: text }).first().waitFor({ state: 'visible' });
    } catch {
      const got = (await locator.allInnerTexts().catch(() => [])).join(' | ');
      throw new Error(`${what}: want text ${JSON.stringify(String(text))}, got ${JSON.stringify(got)}`);
    }
  };
  const cellCount = (date) =>
    micros.locator(`rect[data-date="${date}"]`).getAttribute('data-count');
  const ready = (p = page) => p.locator('.wf-root[data-ready="true"]').waitFor();
  const openLogin = async () => {
    if (await account.locator('form').count()) return;
    await account.locator('.wf-open-login').click();
    await account.locator('form').waitFor();
  };
  const logInAs = async (name, pass) => {
    await openLogin();
    if ((await account.locator('form[data-form="login"]').count()) === 0) {
      await account.locator('[data-tab="login"]').click();
    }
    const form = account.locator('form[data-form="login"]');
    await form.locator('[name="username"]').fill(name);
    await form.locator('[name="password"]').fill(pass);
    await form.locator('button[type="submit"]').click();
    await account.locator('.wf-me').waitFor();
  };
  const logOut = async () => {
    await account.locator('button', { hasText: 'Log out' }).click();
    await account.locator('.wf-open-login').waitFor();
  };
  const axeSource = fs.readFileSync(path.join(here, 'node_modules/axe-core/axe.min.js'), 'utf8');
  // Serious and critical axe-core findings inside the widget.
  const axeProblems = async (p, what) => {
    await p.evaluate(axeSource);
    const found = await p.evaluate(async () => {
      const r = await window.axe.run('#wrenfold', { resultTypes: ['violations'] });
      return r.violations
        .filter((v) => v.impact === 'serious' || v.impact === 'critical')
        .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', ')}`);
    });
    return found.map((f) => `${what}: ${f}`);
  };
  const shoot = async (p, name) => {
    fs.mkdirSync(buildDir, { recursive: true });
    const file = path.join(buildDir, `${name}.png`);
    await p.locator('#wrenfold').screenshot({ path: file, animations: 'disabled' });
    assert(fs.statSync(file).size > 5000, `screenshot ${name} is suspiciously small`);
    return file;
  };

  await test('an anonymous visitor sees the thread first, avatars and a collapsed log-in', async () => {
    await page.goto(pageUrl(origin));
    await ready();
    await waitText(comments.locator('.wf-comment'), 'First! Lovely article.', 'seeded comment');
    await waitText(comments.locator('.wf-author'), 'Otto', 'author name');
    const otto = comments.locator('.wf-comment', { hasText: 'First!' });
    await page.waitForFunction(() => document.querySelector('.wf-comment img.wf-avatar')?.naturalWidth > 0);
    assertEqual(await otto.locator('img.wf-avatar').getAttribute('src'), avatarUrl, 'avatar source');
    assertEqual(await likeBtn.locator('.wf-like-count').textContent(), '0', 'like count');
    assertEqual(await likeBtn.isVisible(), true, 'like button shown once known');
    assertEqual(await account.locator('form').count(), 0, 'log-in form open before asked');
    assertEqual((await account.locator('.wf-open-login').textContent()).trim(), 'Log in to comment', 'log-in button');
    const threadFirst = await page.evaluate(() => {
      const list = document.querySelector('.wf-comments');
      const acc = document.querySelector('.wf-account');
      return Boolean(list.compareDocumentPosition(acc) & Node.DOCUMENT_POSITION_FOLLOWING);
    });
    assert(threadFirst, 'the log-in line comes before the thread');
    const days = await micros.locator('rect.wf-hm-day').count();
    assertEqual(days, year % 4 === 0 && (year % 100 !== 0 || year % 400 === 0) ? 366 : 365, 'heatmap squares');
    assertEqual(await micros.locator('rect.wf-hm-day:not(.wf-hm-l0)').count(), 0, 'shaded squares');
    assertEqual(await micros.locator('.wf-year').textContent(), String(year), 'year shown');
    assertEqual(await comments.locator('.wf-reply, .wf-delete').count(), 0, 'actions while logged out');
    assertEqual(await micros.locator('form[data-form="micro"]').count(), 0, 'micro composer for a visitor');
    for (const sel of ['.wf-comment-section', '.wf-micro-panel', '.wf-like-row']) {
      assertEqual(await widget.locator(sel).getAttribute('data-state'), 'ready', `${sel} state`);
    }
  });

  await test('a forced theme wins over the colour scheme', async () => {
    const p = await context.newPage();
    await p.emulateMedia({ colorScheme: 'dark' });
    await p.goto(pageUrl(origin, '&theme=light'));
    await ready(p);
    assertEqual(await p.locator('.wf-root').evaluate((el) => getComputedStyle(el).backgroundColor), 'rgb(255, 255, 255)', 'forced light');
    await p.emulateMedia({ colorScheme: 'light' });
    await p.goto(pageUrl(origin, '&theme=dark'));
    await ready(p);
    assertEqual(await p.locator('.wf-root').evaluate((el) => getComputedStyle(el).backgroundColor), 'rgb(22, 27, 34)', 'forced dark');
    await p.close();
  });

  await test('no serious or critical accessibility findings, light and dark', async () => {
    const problems = [];
    for (const scheme of SCHEMES) {
      await page.emulateMedia({ colorScheme: scheme });
      problems.push(...(await axeProblems(page, `anonymous ${scheme}`)));
      await openLogin();
      problems.push(...(await axeProblems(page, `log-in form ${scheme}`)));
      await account.locator('[data-tab="register"]').click();
      problems.push(...(await axeProblems(page, `register form ${scheme}`)));
      await account.locator('button', { hasText: 'Cancel' }).click();
    }
    await page.emulateMedia({ colorScheme: 'light' });
    assertEqual(problems, [], 'axe-core violations');
  });

  await test('the keyboard reaches the log-in button, opens the form and lands in it', async () => {
    const open = account.locator('.wf-open-login');
    await open.focus();
    await page.keyboard.press('Enter');
    await account.locator('form[data-form="login"]').waitFor();
    assertEqual(await page.evaluate(() => document.activeElement?.name), 'username', 'focus after opening');
    await page.keyboard.press('Tab');
    assertEqual(await page.evaluate(() => document.activeElement?.name), 'password', 'next field');
    const focusRing = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
    assert(focusRing !== 'none', `focused field has no outline (${focusRing})`);
  });

  await test('registration failures show the widget words for known server messages', async () => {
    await openLogin();
    await account.locator('[data-tab="register"]').click();
    const cases = [
      {
        name: 'taken user name',
        fields: { username: 'other_author', email: 'x@example.com', password: 'whatever-1' },
        want: 'This user name is taken.',
      },
      {
        name: 'short password',
        fields: { username: 'shorty', email: 'shorty@example.com', password: 'abc' },
        want: 'Password must be at least 6 characters.',
      },
    ];
    for (const c of cases) {
      const form = account.locator('form[data-form="register"]');
      for (const [k, v] of Object.entries(c.fields)) await form.locator(`[name="${k}"]`).fill(v);
      await form.locator('button[type="submit"]').click();
      await waitText(account.locator('.wf-error'), c.want, c.name);
    }
  });

  await test('register signs in and keeps the token in localStorage', async () => {
    const form = account.locator('form[data-form="register"]');
    await form.locator('[name="username"]').fill(username);
    await form.locator('[name="email"]').fill(`${username}@example.com`);
    await form.locator('[name="password"]').fill(password);
    await form.locator('[name="nickname"]').fill('Rita Reader');
    await form.locator('button[type="submit"]').click();
    await waitText(account.locator('.wf-me'), 'Rita Reader', 'signed-in name');
    assertEqual(await account.locator('.wf-error:visible').count(), 0, 'old error after success');
    assertEqual(await account.locator('.wf-initials').textContent(), 'RR', 'initials without a picture');
    const token = await page.evaluate((k) => localStorage.getItem(k), tokenKey(apiBase));
    assert(/^[\w-]+\.[\w-]+\.[\w-]+$/.test(token || ''), `stored token ${token}`);
    assertEqual(await micros.locator('form[data-form="micro"]').count(), 0, 'micro composer for a reader');
  });

  await test('log out, a wrong password, then log in; a reload keeps the session', async () => {
    await logOut();
    assertEqual(await page.evaluate((k) => localStorage.getItem(k), tokenKey(apiBase)), null, 'token after logout');
    await openLogin();
    const form = account.locator('form[data-form="login"]');
    await form.locator('[name="username"]').fill(username);
    await form.locator('[name="password"]').fill('not-the-password');
    await form.locator('button[type="submit"]').click();
    await waitText(account.locator('.wf-error'), 'Wrong user name or password.', 'wrong password');
    await form.locator('[name="username"]').fill(`${username}@example.com`);
    await form.locator('[name="password"]').fill(password);
    await form.locator('button[type="submit"]').click();
    await waitText(account.locator('.wf-me'), 'Rita Reader', 'name after login by e-mail');
    await page.reload();
    await ready();
    await waitText(account.locator('.wf-me'), 'Rita Reader', 'name after reload');
  });

  await test('comment, reply, and the buttons the caller may use', async () => {
    const form = comments.locator('form[data-form="comment"]');
    await form.locator('textarea').fill('Great read, thanks for writing it.');
    await form.locator('button[type="submit"]').click();
    const mine = comments.locator('.wf-comments > .wf-comment', { hasText: 'Great read' });
    await mine.waitFor();
    await waitText(mine.locator('.wf-author').first(), 'Rita Reader', 'my comment author');
    assertEqual(await mine.locator('.wf-initials').first().textContent(), 'RR', 'my initials in the thread');
    assertEqual(await comments.locator('.wf-count').textContent(), '2', 'comment total');
    assert(
      (await comments.locator('.wf-comments > .wf-comment .wf-content').first().textContent()).startsWith('Great read'),
      'newest comment is not on top',
    );

    const theirs = comments.locator('.wf-comments > .wf-comment', { hasText: 'First!' });
    assertEqual(await theirs.locator('.wf-delete').count(), 0, "delete on another user's comment");
    assertEqual(await mine.locator(':scope > .wf-body > .wf-actions .wf-delete').count(), 1, 'delete on my comment');

    await theirs.locator('.wf-reply').click();
    const reply = theirs.locator('form[data-form="reply"]');
    await reply.locator('textarea').fill('Agreed, Otto.');
    await reply.locator('button[type="submit"]').click();
    const listed = theirs.locator('.wf-replies > .wf-comment', { hasText: 'Agreed, Otto.' });
    await listed.waitFor();
    await waitText(listed.locator('.wf-author'), 'Rita Reader', 'reply author');
    assertEqual(await listed.locator('.wf-reply').count(), 0, 'reply button on a reply');
    assertEqual(await listed.locator('.wf-delete').count(), 1, 'delete on my reply');
    assertEqual(await comments.locator('.wf-count').textContent(), '3', 'replies count in the total');
  });

  await test('more than ten comments page with Newer and Older', async () => {
    const paged = 'paged-widget';
    for (let i = 1; i <= 11; i++) {
      await api(apiBase, 'POST', '/api/comments', { token: otherToken, body: { post_id: paged, content: `Comment number ${i}` } });
    }
    const p = await context.newPage();
    await p.goto(`${origin}/?api=${encodeURIComponent(apiBase)}&post=${paged}`);
    await ready(p);
    const nav = p.locator('.wf-comment-section .wf-pager');
    const state = async () => [
      (await nav.locator('span').textContent()),
      await nav.locator('button').first().isDisabled(),
      await nav.locator('button').last().isDisabled(),
      await p.locator('.wf-comments > .wf-comment').count(),
    ];
    assertEqual(await state(), ['page 1 of 2', true, false, 10], 'first page');
    await nav.locator('button', { hasText: 'Older' }).click();
    await waitText(nav.locator('span'), 'page 2 of 2', 'second page');
    assertEqual(await state(), ['page 2 of 2', false, true, 1], 'second page');
    assertEqual(await p.locator('.wf-comments .wf-content').allTextContents(), ['Comment number 1'], 'oldest on the last page');
    await nav.locator('button', { hasText: 'Newer' }).click();
    await waitText(nav.locator('span'), 'page 1 of 2', 'back to the first page');
    await p.close();
  });

  await test('delete removes my comment after a confirming second click', async () => {
    const form = comments.locator('form[data-form="comment"]');
    await form.locator('textarea').fill('A typo-ridden comment to remove');
    await form.locator('button[type="submit"]').click();
    const doomed = comments.locator('.wf-comments > .wf-comment', { hasText: 'typo-ridden' });
    await doomed.waitFor();
    const del = doomed.locator(':scope > .wf-body > .wf-actions .wf-delete');
    await del.click();
    await waitText(del, 'Really delete?', 'confirm label');
    await del.click();
    await doomed.waitFor({ state: 'detached' });
    assertEqual(await comments.locator('.wf-count').textContent(), '3', 'total after delete');
  });

  await test('the article like button likes, unlikes and likes again', async () => {
    const count = likeBtn.locator('.wf-like-count');
    for (const want of [
      { pressed: 'true', count: '1' },
      { pressed: 'false', count: '0' },
      { pressed: 'true', count: '1' },
    ]) {
      await likeBtn.click();
      await page.waitForFunction(
        ([sel, p]) => document.querySelector(sel)?.getAttribute('aria-pressed') === p,
        ['.wf-like-row .wf-like', want.pressed],
      );
      assertEqual(await count.textContent(), want.count, `count when pressed=${want.pressed}`);
    }
    const status = await api(apiBase, 'GET', `/api/likes?post_id=${POST_ID}`);
    assertEqual(status.json && status.json.like_count, 1, 'server count');
  });

  await test('an action error shows next to its button, as sent when unknown, and clears on the next try', async () => {
    const odd = 'likes are resting, try later';
    fakeBodies.add(JSON.stringify({ error: odd }));
    await page.route('**/api/likes', (route) =>
      route.request().method() === 'POST'
        ? route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: odd }) })
        : route.fallback(),
    );
    await likeBtn.click();
    const line = widget.locator('.wf-like-row .wf-error');
    await waitText(line, odd, 'error next to the like button');
    assertEqual(await line.getAttribute('role'), 'alert', 'error is announced');
    assertEqual(await likeBtn.getAttribute('aria-pressed'), 'true', 'state after a failed toggle');
    assertEqual(await widget.locator('.wf-error:visible').count(), 1, 'errors shown elsewhere');
    await page.unroute('**/api/likes');
    await likeBtn.click();
    await page.waitForFunction(() => document.querySelector('.wf-like-row .wf-like')?.getAttribute('aria-pressed') === 'false');
    assertEqual(await line.isVisible(), false, 'error after the next try');
    await likeBtn.click();
    await page.waitForFunction(() => document.querySelector('.wf-like-row .wf-like')?.getAttribute('aria-pressed') === 'true');
  });

  await test('the micro-post composer follows data-micro-compose', async () => {
    const p = await context.newPage();
    for (const [extra, want] of [['&compose=all', 1], ['&compose=off', 0], ['', 0]]) {
      await p.goto(pageUrl(origin, extra));
      await ready(p);
      await p.locator('.wf-me').waitFor();
      assertEqual(await p.locator('form[data-form="micro"]').count(), want, `composer for a reader with "${extra}"`);
    }
    await p.close();
  });

  await test('the administrator publishes a micro-post; it shows in the feed and the heatmap', async () => {
    await logOut();
    await logInAs('admin', ADMIN_PASSWORD);
    const form = micros.locator('form[data-form="micro"]');
    await form.locator('[name="content"]').fill('Trying out the new widget <today>');
    await form.locator('[name="tags"]').fill('widget, test');
    await form.locator('button[type="submit"]').click();
    const item = micros.locator('.wf-micro', { hasText: 'Trying out the new widget <today>' });
    await item.waitFor();
    assertEqual(await item.locator('.wf-tags li').allTextContents(), ['#widget', '#test'], 'tags');
    const adminName = (await account.locator('.wf-me').textContent()).trim();
    await waitText(item.locator('.wf-author'), adminName, 'micro author');
    await page.waitForFunction(
      (d) => document.querySelector(`rect[data-date="${d}"]`)?.getAttribute('data-count') === '1',
      today,
    );
    assert(
      !(await micros.locator(`rect[data-date="${today}"]`).getAttribute('class')).includes('wf-hm-l0'),
      "today's square is not shaded",
    );
    assertEqual(await micros.locator('.wf-hm-caption').textContent(), `1 post in ${year}`, 'caption');
    assertEqual(await axeProblems(page, 'administrator with composer'), [], 'axe-core violations');
  });

  await test('a tap on a heatmap day shows its date and count', async () => {
    await micros.locator(`rect[data-date="${today}"]`).click();
    assertEqual(await micros.locator('.wf-hm-tip').textContent(), `${today}: 1 post`, 'tip for today');
    const empty = `${year}-01-01` === today ? `${year}-01-02` : `${year}-01-01`;
    await micros.locator(`rect[data-date="${empty}"]`).click({ force: true });
    assertEqual(await micros.locator('.wf-hm-tip').textContent(), `${empty}: 0 posts`, 'tip for an empty day');
  });

  await test('heatmap: arrow keys move between days, Enter and Space pick one, and the feed shows that day', async () => {
    // A made-up feed over two pages of 50, newest first, and its heatmap.
    const real = (await api(apiBase, 'GET', '/api/micros?page=1&page_size=1')).json.data[0];
    const day = (d) => `${year}-01-${String(d).padStart(2, '0')}`;
    const posts = [
      [9004, 'Post of the twelfth', 12],
      [9003, 'Evening of the sixth', 6],
      [9002, 'Morning of the sixth', 6],
      [9001, 'Post of the fifth', 5],
    ].map(([id, content, d]) => ({ ...real, id, content, like_count: 0, created_at: `${day(d)}T${String(9 + id - 9000).padStart(2, '0')}:00:00Z`, updated_at: `${day(d)}T10:00:00Z` }));
    const asked = [];
    const fake = (route, body) => {
      const text = JSON.stringify(body);
      fakeBodies.add(text);
      return route.fulfill({ status: 200, contentType: 'application/json; charset=utf-8', body: text });
    };
    const p = await context.newPage();
    await p.route((u) => u.pathname === '/api/micros', (route) => {
      const q = new URL(route.request().url()).searchParams;
      const n = Number(q.get('page') || 1);
      const size = Number(q.get('page_size'));
      asked.push(`${n}/${size}`);
      const data = size === 50 ? posts.slice((n - 1) * 2, n * 2) : n === 1 ? posts : [];
      const pages = size === 50 ? 2 : 1;
      return fake(route, { data, pagination: { page: n, page_size: size, total: posts.length, total_page: pages } });
    });
    await p.route((u) => u.pathname === '/api/micros/heatmap', (route) =>
      fake(route, [{ date: day(12), count: 1 }, { date: day(6), count: 2 }, { date: day(5), count: 1 }]),
    );
    await p.goto(pageUrl(origin));
    await ready(p);
    const panel = p.locator('.wf-micro-panel');
    const tip = panel.locator('.wf-hm-tip');
    const bar = panel.locator('.wf-day-bar');
    const shown = () => panel.locator('.wf-micro .wf-content').allTextContents();
    const cursorAt = () => panel.locator('.wf-hm-cursor').getAttribute('data-date');
    assertEqual(await tip.getAttribute('aria-live'), 'polite', 'the tip is announced');
    assertEqual((await shown()).length, 4, 'whole feed first');
    await panel.locator('.wf-hm-chart').focus();
    const keys = async (...list) => {
      for (const k of list) await p.keyboard.press(k);
    };
    await keys('Home');
    assertEqual([await cursorAt(), await tip.textContent()], [day(1), `${day(1)}: 0 posts`], 'Home');
    await keys('ArrowLeft', 'ArrowUp');
    assertEqual(await cursorAt(), day(1), 'the first day holds the cursor');
    await keys('ArrowRight', 'ArrowUp', 'ArrowUp');
    assertEqual([await cursorAt(), await tip.textContent()], [day(6), `${day(6)}: 2 posts`], 'a week on, two days back');
    assertEqual(await bar.isVisible(), false, 'filtered before a pick');
    await keys('Enter');
    await waitText(bar, `Showing 2 posts of ${day(6)}.`, 'day bar after Enter');
    assertEqual(await shown(), ['Evening of the sixth', 'Morning of the sixth'], 'posts of the sixth, from both pages');
    assertEqual(await tip.textContent(), `${day(6)}: 2 posts`, 'pick announced');
    assertEqual(await panel.locator('.wf-more').isVisible(), false, 'load more on a picked day');
    asked.length = 0;
    await keys('ArrowRight', 'ArrowUp', ' ');
    await waitText(bar, `Showing 1 post of ${day(12)}.`, 'day bar after Space');
    assertEqual(await shown(), ['Post of the twelfth'], 'posts of the twelfth');
    assertEqual(asked, ['1/50'], 'pages read for a day the first page passes');
    assertEqual(await panel.locator('.wf-hm-picked').getAttribute('data-date'), day(12), 'picked square');
    for (const scheme of SCHEMES) {
      await p.emulateMedia({ colorScheme: scheme });
      assertEqual(await axeProblems(p, `picked day ${scheme}`), [], 'axe-core violations');
    }
    await p.emulateMedia({ colorScheme: 'light' });
    const lastDay = await panel.locator('rect.wf-hm-day').last().getAttribute('data-date');
    await keys('End');
    assertEqual(await cursorAt(), lastDay, 'End');
    await keys('ArrowRight', 'ArrowDown');
    assertEqual(await cursorAt(), lastDay, 'the last day holds the cursor');
    // A day without posts shows the whole feed again; so does "Show all".
    await keys('Enter');
    await bar.waitFor({ state: 'hidden' });
    assertEqual((await shown()).length, 4, 'whole feed after an empty day');
    await panel.locator(`rect[data-date="${day(5)}"]`).click();
    await waitText(bar, `Showing 1 post of ${day(5)}.`, 'day bar after a tap');
    assertEqual(await shown(), ['Post of the fifth'], 'posts of the fifth');
    await bar.locator('button', { hasText: 'Show all' }).click();
    await bar.waitFor({ state: 'hidden' });
    assertEqual((await shown()).length, 4, 'whole feed after Show all');
    await p.goto(pageUrl(origin, '&lang=zh'));
    await ready(p);
    await panel.locator(`rect[data-date="${day(6)}"]`).click();
    await waitText(bar, `显示 ${day(6)} 的 2 条微博。`, 'Chinese day bar');
    assertEqual((await bar.locator('button').textContent()).trim(), '显示全部', 'Chinese show-all');
    await p.close();
  });

  await test('a micro-post like toggles and the count follows', async () => {
    const item = micros.locator('.wf-micro', { hasText: 'Trying out the new widget' });
    const like = item.locator('.wf-micro-like');
    await like.click();
    await page.waitForFunction(() => document.querySelector('.wf-micro .wf-micro-like')?.getAttribute('aria-pressed') === 'true');
    await waitText(like.locator('.wf-like-count'), /^1$/, 'micro like count');
  });

  await test('an anonymous micro-post like says to log in, next to that button', async () => {
    await logOut();
    const item = micros.locator('.wf-micro', { hasText: 'Trying out the new widget' });
    await item.locator('.wf-micro-like').click();
    await waitText(item.locator('.wf-error'), 'Please log in first.', 'error next to the micro-post like');
    assertEqual(await widget.locator('.wf-error:visible').count(), 1, 'errors shown elsewhere');
    assertEqual(await micros.locator('.wf-banner:visible').count(), 0, 'banner for an action error');
  });

  await test('data-lang="zh" speaks Chinese, mapping server messages', async () => {
    const p = await context.newPage();
    await p.goto(pageUrl(origin, '&lang=zh'));
    await ready(p);
    assertEqual((await p.locator('.wf-comment-section h3').textContent()).replace(/\s*\d+$/, ''), '评论', 'heading');
    assertEqual((await p.locator('.wf-open-login').textContent()).trim(), '登录后发表评论', 'log-in button');
    const item = p.locator('.wf-micro', { hasText: 'Trying out the new widget' });
    await item.locator('.wf-micro-like').click();
    await waitText(item.locator('.wf-error'), '请先登录。', 'mapped message');
    await p.close();
  });

  await test('the heatmap year can be switched', async () => {
    await micros.locator('.wf-year-prev').click();
    await micros.locator(`svg.wf-heatmap[data-year="${year - 1}"]`).waitFor();
    assertEqual(await micros.locator('rect.wf-hm-day:not(.wf-hm-l0)').count(), 0, 'shaded squares last year');
    assertEqual(await micros.locator('.wf-year-next').isDisabled(), false, 'next enabled last year');
    await micros.locator('.wf-year-next').click();
    await micros.locator(`svg.wf-heatmap[data-year="${year}"]`).waitFor();
    assertEqual(await cellCount(today), '1', "today's count");
    assertEqual(await micros.locator('.wf-year-next').isDisabled(), true, 'next disabled this year');
  });

  await test('screenshots at 1280 and 375 px, light and dark; the phone heatmap stays readable', async () => {
    // A fresh load as an anonymous reader: a thread with a picture and initials, a reply,
    // the collapsed log-in and a micro-post on today's square.
    await page.reload();
    await ready();
    const saved = [];
    for (const size of SIZES) {
      for (const scheme of SCHEMES) {
        await page.setViewportSize({ width: size.width, height: size.height });
        await page.emulateMedia({ colorScheme: scheme });
        const bg = await widget.locator('.wf-root').evaluate((el) => getComputedStyle(el).backgroundColor);
        assertEqual(bg, scheme === 'dark' ? 'rgb(22, 27, 34)' : 'rgb(255, 255, 255)', `background in ${scheme}`);
        const cell = await micros.locator(`rect[data-date="${today}"]`).boundingBox();
        assert(cell && cell.width >= 9.5, `${size.name} px: heatmap cells ${cell && cell.width} px wide`);
        // Today's square is in view: the chart scrolls rather than shrinks.
        const box = await micros.locator('.wf-hm-chart').boundingBox();
        assert(cell.x >= box.x && cell.x + cell.width <= box.x + box.width, `${size.name} px: today is scrolled out of view`);
        saved.push(await shoot(page, `widget-${size.name}-${scheme}`));
      }
    }
    const wide = await page.evaluate(() => {
      const c = document.querySelector('.wf-hm-chart');
      return c.scrollWidth > c.clientWidth;
    });
    assert(wide, 'at 375 px the heatmap does not scroll');
    await page.emulateMedia({ colorScheme: 'light' });
    console.log(`     saved ${saved.map((f) => path.basename(f)).join(', ')} in ${buildDir}`);
  });

  await test('http(s) addresses in comments and micro-posts become links; markup and other schemes stay text', async () => {
    const hostile =
      'See https://example.com/wiki/Foo_(bar), and (https://example.org/x?a=1&b=2). ' +
      'javascript:alert(1) <img src=x onerror="window.__wfPwned=1"> <a href="https://evil.example">no</a> ' +
      'http://example.net/"onmouseover="window.__wfPwned=2 https://例子.测试/路径。ftp://example.com ' +
      '**bold** [md](https://md.example) https:// x https://.';
    const linksPost = 'links-widget';
    const adminToken = (await api(apiBase, 'POST', '/api/auth/login', { body: { username: 'admin', password: ADMIN_PASSWORD } })).json.token;
    await api(apiBase, 'POST', '/api/comments', { token: otherToken, body: { post_id: linksPost, content: hostile } });
    await api(apiBase, 'POST', '/api/micros', { token: adminToken, body: { content: 'Notes: https://notes.example/today', is_public: true } });
    const p = await context.newPage();
    await p.goto(`${origin}/?api=${encodeURIComponent(apiBase)}&post=${linksPost}`);
    await ready(p);
    const content = p.locator('.wf-comment .wf-content').first();
    await content.waitFor();
    assertEqual(await content.textContent(), hostile, 'the text, whole and unchanged');
    const links = await content.locator('a').evaluateAll((as) =>
      as.map((a) => ({ text: a.textContent, href: a.getAttribute('href'), rel: a.rel, target: a.target })),
    );
    const want = [
      ['https://example.com/wiki/Foo_(bar)', 'https://example.com/wiki/Foo_(bar)'],
      ['https://example.org/x?a=1&b=2', 'https://example.org/x?a=1&b=2'],
      ['https://evil.example', 'https://evil.example/'],
      ['http://example.net/', 'http://example.net/'],
      ['https://例子.测试/路径', 'https://xn--fsqu00a.xn--0zwm56d/%E8%B7%AF%E5%BE%84'],
      ['https://md.example', 'https://md.example/'],
    ];
    assertEqual(links, want.map(([text, href]) => ({ text, href, rel: 'nofollow ugc noopener', target: '_blank' })), 'links');
    assertEqual(await content.locator('img, b, strong, script').count(), 0, 'elements made from the text');
    assertEqual(await p.evaluate(() => window.__wfPwned), undefined, 'script run from the text');
    const micro = p.locator('.wf-micro', { hasText: 'Notes:' }).locator('.wf-content a');
    assertEqual(await micro.getAttribute('href'), 'https://notes.example/today', 'micro-post link');
    assertEqual(await micro.getAttribute('rel'), 'nofollow ugc noopener', 'micro-post link rel');
    for (const scheme of SCHEMES) {
      await p.emulateMedia({ colorScheme: scheme });
      assertEqual(await axeProblems(p, `links ${scheme}`), [], 'axe-core violations');
    }
    await p.close();
  });

  await test(`the whole widget stays within ${WIDGET_MAX_GZIP / 1024} KB gzipped`, async () => {
    const files = fs.readdirSync(widgetDir).filter((f) => /\.(js|css)$/.test(f));
    const sizes = files.map((f) => zlib.gzipSync(fs.readFileSync(path.join(widgetDir, f)), { level: 9 }).length);
    const total = sizes.reduce((a, b) => a + b, 0);
    console.log(`     ${files.length} files, ${total} bytes gzipped`);
    assert(total <= WIDGET_MAX_GZIP, `widget is ${total} bytes gzipped, over ${WIDGET_MAX_GZIP}`);
    const html = fs.readFileSync(path.join(demoDir, 'index.html'), 'utf8');
    assert(!/<script[^>]+src=["']https?:/i.test(html), 'the demo page loads a script from elsewhere');
  });

  if (!external) {
    await test('the browser saw the CORS preflight succeed for Authorization and JSON', async () => {
      const ok = seen.preflights.filter((p) => {
        const rq = lower(p.request.headers);
        const rs = lower(p.response.headers);
        const asked = (rq['access-control-request-headers'] || '').toLowerCase().split(/\s*,\s*/);
        return (
          asked.includes('authorization') &&
          asked.includes('content-type') &&
          p.response.status === 204 &&
          rs['access-control-allow-origin'] === origin &&
          /authorization/i.test(rs['access-control-allow-headers'] || '') &&
          /content-type/i.test(rs['access-control-allow-headers'] || '')
        );
      });
      const summary = seen.preflights.map(
        (p) => `${p.request.method} ${p.request.url} ${p.response.status} ${lower(p.request.headers)['access-control-request-headers']}`,
      );
      assert(ok.length > 0, `no successful preflight with authorization,content-type; saw ${JSON.stringify(summary)}`);
    });
  }

  await test('no API request of the page failed on the network', async () => {
    assertEqual(seen.failures.map((f) => `${f.request.method} ${f.request.url} ${f.error}`), [], 'failed API requests');
    const posted = answers.find((a) => a.method === 'POST' && a.url.endsWith('/api/comments') && a.status === 201);
    assert(posted, 'no comment POST was answered 201');
  });

  if (!external) {
    await test('a slow server shows a skeleton in each section, then the content', async () => {
      const p = await context.newPage();
      gate.mode = 'hold';
      await p.goto(pageUrl(origin, '', gate.base));
      const root = p.locator('#wrenfold');
      for (const sel of ['.wf-comment-section', '.wf-micro-panel', '.wf-like-row']) {
        await root.locator(`${sel}[data-state="loading"][aria-busy="true"]`).waitFor();
      }
      assertEqual(await root.locator('.wf-comment-section .wf-skel').isVisible(), true, 'thread skeleton');
      assertEqual(await root.locator('.wf-micro-panel .wf-skel').count(), 2, 'heatmap and feed skeletons');
      assertEqual(await root.locator('.wf-skel-button').isVisible(), true, 'like placeholder');
      assertEqual(await root.locator('.wf-like-row .wf-like').isVisible(), false, 'like button before its state is known');
      assert(!/Like\s*0|No comments|No micro-posts/.test(await root.innerText()), 'made-up content while loading');
      for (const size of SIZES) {
        for (const scheme of SCHEMES) {
          await p.setViewportSize({ width: size.width, height: size.height });
          await p.emulateMedia({ colorScheme: scheme });
          await shoot(p, `loading-${size.name}-${scheme}`);
        }
      }
      gate.release();
      await ready(p);
      await waitText(root.locator('.wf-comment'), 'First! Lovely article.', 'thread after the wait');
      assertEqual(await root.locator('.wf-skel:visible').count(), 0, 'skeletons after loading');
      assertEqual(await root.locator('.wf-like-row .wf-like-count').textContent(), '1', 'like count after the wait');
      await p.close();
    });

    await test('a server that cannot be reached shows one banner per section, and retry recovers', async () => {
      const p = await context.newPage();
      gate.mode = 'down';
      await p.goto(pageUrl(origin, '', gate.base));
      await ready(p);
      const root = p.locator('#wrenfold');
      assertEqual(await root.locator('.wf-banner:visible').count(), 2, 'banners (thread and micro-posts)');
      const text = await root.innerText();
      assertEqual((text.match(/Cannot reach the comment server/g) || []).length, 2, 'times the failure is told');
      assert(!/Like\s*\d/.test(text), 'like button shown without a known state');
      assertEqual(await root.locator('.wf-hm-chart').isVisible(), false, 'an empty heatmap shown as data');
      assertEqual(await root.locator('.wf-open-login').isVisible(), false, 'log-in offered with no server');
      for (const size of SIZES) {
        for (const scheme of SCHEMES) {
          await p.setViewportSize({ width: size.width, height: size.height });
          await p.emulateMedia({ colorScheme: scheme });
          await shoot(p, `down-${size.name}-${scheme}`);
        }
      }
      await p.emulateMedia({ colorScheme: 'light' });
      assertEqual(await axeProblems(p, 'server down'), [], 'axe-core violations');
      gate.mode = 'pass';
      await root.locator('.wf-comment-section .wf-retry').click();
      await root.locator('.wf-comment-section[data-state="ready"]').waitFor();
      await waitText(root.locator('.wf-comment'), 'First! Lovely article.', 'thread after retry');
      await root.locator('.wf-like-row .wf-like').waitFor();
      await root.locator('.wf-micro-panel .wf-retry').click();
      await root.locator('.wf-micro-panel[data-state="ready"]').waitFor();
      assertEqual(await root.locator('.wf-banner:visible').count(), 0, 'banners after retry');
      assertEqual(await root.locator('.wf-open-login').isVisible(), true, 'log-in offered after retry');
      await p.close();
    });

    await test('a page served from a port the server does not allow sees its requests fail', async () => {
      const bad = await context.newPage();
      const badSeen = await watchPage(context, bad, apiBase);
      await bad.goto(pageUrl(badOrigin));
      await ready(bad);
      await waitText(
        bad.locator('.wf-comment-section .wf-banner'),
        'Cannot reach the comment server',
        'banner on the refused page',
      );
      const outcome = await bad.evaluate(async (u) => {
        try {
          await fetch(u + '/api/comments?post_id=hello-widget');
          return 'answered';
        } catch {
          return 'failed';
        }
      }, apiBase);
      assertEqual(outcome, 'failed', 'fetch from the refused origin');
      assert(badSeen.failures.length > 0, 'the network layer saw no failed request');
      assert(
        badSeen.failures.every((f) => f.cors || /ERR_FAILED|CORS/i.test(f.error)),
        `failures that are not CORS refusals: ${JSON.stringify(badSeen.failures.map((f) => f.error))}`,
      );
      await bad.close();
    });

    await test('CORS_ORIGINS lets a page on another loopback origin in; without it that page is refused', async () => {
      // The widget on 127.0.0.2, a host outside the built-in list, written in mixed case and
      // beside a malformed entry in the setting.
      const port = await freePort();
      const site = await serveStatic(siteDir, port, { host: '127.0.0.2' });
      cleanups.push(() => site.close());
      const siteOrigin = `http://127.0.0.2:${port}`;
      const before = serverLogDropped + serverLog.length;
      const splitApi = await startServer({
        name: 'split',
        env: { CORS_ORIGINS: ` HTTP://127.0.0.2:${port} , ${siteOrigin}/widget` },
      });
      assert(
        serverLog.slice(Math.max(0, before - serverLogDropped)).includes(`Ignoring malformed CORS_ORIGINS entries (not scheme://host[:port]): "${siteOrigin}/widget"`),
        'no start-up line naming the malformed entry',
      );
      await api(splitApi, 'POST', '/api/comments', {
        token: (await api(splitApi, 'POST', '/api/auth/login', { body: { username: 'admin', password: ADMIN_PASSWORD } })).json.token,
        body: { post_id: POST_ID, content: 'Welcome from the split set-up.' },
      });

      const p = await context.newPage();
      const splitSeen = await watchPage(context, p, splitApi);
      await p.goto(pageUrl(siteOrigin, '', splitApi));
      await ready(p);
      const root = p.locator('#wrenfold');
      await waitText(root.locator('.wf-comment'), 'Welcome from the split set-up.', 'thread from the other origin');
      assertEqual(await root.locator('.wf-banner:visible').count(), 0, 'banners on the allowed page');
      // A write with a token and a JSON body: the browser's preflight must pass too.
      await root.locator('.wf-open-login').click();
      await root.locator('[data-tab="register"]').click();
      const form = root.locator('form[data-form="register"]');
      await form.locator('[name="username"]').fill('split_reader');
      await form.locator('[name="email"]').fill('split@example.com');
      await form.locator('[name="password"]').fill('split-pass-1');
      await form.locator('button[type="submit"]').click();
      await root.locator('.wf-me').waitFor();
      const composer = root.locator('form[data-form="comment"]');
      await composer.locator('textarea').fill('Posted across origins.');
      await composer.locator('button[type="submit"]').click();
      await waitText(root.locator('.wf-comment'), 'Posted across origins.', 'comment posted across origins');
      assertEqual(splitSeen.failures.map((f) => `${f.request.method} ${f.request.url} ${f.error}`), [], 'failed requests');
      const pre = splitSeen.preflights.filter(
        (x) => x.response.status === 204 && lower(x.response.headers)['access-control-allow-origin'] === siteOrigin,
      );
      assert(pre.length > 0, 'no preflight answered for the added origin');
      await p.close();

      // The same page against the server started without the setting.
      const q = await context.newPage();
      const refusedSeen = await watchPage(context, q, apiBase);
      await q.goto(pageUrl(siteOrigin, '', apiBase));
      await ready(q);
      await waitText(q.locator('.wf-comment-section .wf-banner'), 'Cannot reach the comment server', 'banner without CORS_ORIGINS');
      assert(refusedSeen.failures.length > 0, 'the network layer saw no refused request');
      assert(
        refusedSeen.failures.every((f) => f.cors || /ERR_FAILED|CORS/i.test(f.error)),
        `failures that are not CORS refusals: ${JSON.stringify(refusedSeen.failures.map((f) => f.error))}`,
      );
      await q.close();
    });

    await test('without the comment settings: no guest form, no edit action, and the queue says moderation is off', async () => {
      // A server with none of the comment settings (the main one runs with guests and editing).
      const plainApi = await startServer({ name: 'plain', env: { GUEST_COMMENTS: '', COMMENT_EDIT_MINUTES: '' } });
      const admin = (await api(plainApi, 'POST', '/api/auth/login', { body: { username: 'admin', password: ADMIN_PASSWORD } })).json;
      // Not watched: the queue's 404 is not an answer of the described API.
      const p = await context.newPage();
      await p.goto(`${origin}/`);
      await p.evaluate(([k, tk]) => localStorage.setItem(k, tk), [tokenKey(plainApi), admin.token]);
      await p.goto(pageUrl(origin, '', plainApi));
      await ready(p);
      const root = p.locator('#wrenfold');
      await root.locator('.wf-me').waitFor();
      assertEqual(await root.locator('.wf-open-guest, .wf-edit, .wf-edited, .wf-awaiting').count(), 0, 'guest, edit and approval parts');
      const open = root.locator('.wf-open-moderation');
      assertEqual(await open.getAttribute('aria-expanded'), 'false', 'queue closed at first');
      await open.click();
      await waitText(root.locator('.wf-moderation .wf-error'), 'Comment moderation is off on this server.', 'queue without moderation');
      assertEqual(await open.getAttribute('aria-expanded'), 'true', 'queue open');
      for (const scheme of SCHEMES) {
        await p.emulateMedia({ colorScheme: scheme });
        assertEqual(await axeProblems(p, `moderation queue ${scheme}`), [], 'axe-core violations');
      }
      await p.evaluate((k) => localStorage.removeItem(k), tokenKey(plainApi));
      await p.close();
    });

    await test('the guest and edit forms in both languages and themes', async () => {
      const p = await context.newPage();
      await p.goto(`${origin}/`);
      await p.evaluate((k) => localStorage.removeItem(k), tokenKey(apiBase));
      await p.goto(pageUrl(origin, '&guest=on'));
      await ready(p);
      const root = p.locator('#wrenfold');
      await root.locator('.wf-open-guest').click();
      const guest = root.locator('form[data-form="guest"]');
      assertEqual(await guest.locator('input').evaluateAll((els) => els.map((e) => [e.name, e.type, e.required])), [['nickname', 'text', true], ['email', 'email', true]], 'guest fields');
      await root.locator('.wf-comments > .wf-comment', { hasText: 'First!' }).locator('.wf-reply').click();
      assertEqual(await root.locator('form[data-form="reply"] input').count(), 2, 'name and e-mail in a guest reply');
      for (const scheme of SCHEMES) {
        await p.emulateMedia({ colorScheme: scheme });
        assertEqual(await axeProblems(p, `guest form ${scheme}`), [], 'axe-core violations');
      }
      await p.emulateMedia({ colorScheme: 'light' });
      // The reader's comments of this run are minutes old: inside a five-minute window.
      const reader = (await api(apiBase, 'POST', '/api/auth/login', { body: { username, password } })).json;
      await p.evaluate(([k, tk]) => localStorage.setItem(k, tk), [tokenKey(apiBase), reader.token]);
      await p.goto(pageUrl(origin, '&edit=5'));
      await ready(p);
      const mine = root.locator('.wf-comments > .wf-comment', { hasText: 'Great read' });
      const id = await mine.getAttribute('data-id');
      const item = root.locator(`.wf-comments > .wf-comment[data-id="${id}"]`);
      const edit = item.locator(':scope > .wf-body > .wf-actions .wf-edit');
      assertEqual(await root.locator('.wf-edit').count(), 2, 'edit actions: my comment and my reply');
      await edit.click();
      assertEqual(await item.locator('form[data-form="edit"] textarea').inputValue(), 'Great read, thanks for writing it.', 'text to edit');
      assertEqual(await p.evaluate(() => document.activeElement?.name), 'content', 'focus in the edit form');
      for (const scheme of SCHEMES) {
        await p.emulateMedia({ colorScheme: scheme });
        assertEqual(await axeProblems(p, `edit form ${scheme}`), [], 'axe-core violations');
      }
      await item.locator('form[data-form="edit"] button', { hasText: 'Cancel' }).click();
      await waitText(item.locator(':scope > .wf-body > .wf-content'), 'Great read', 'text after cancel');
      assertEqual(await edit.isVisible(), true, 'edit action after cancel');
      await p.goto(pageUrl(origin, '&edit=5&lang=zh'));
      await ready(p);
      assertEqual((await root.locator('.wf-edit').first().textContent()).trim(), '编辑', 'Chinese edit action');
      await p.evaluate((k) => localStorage.removeItem(k), tokenKey(apiBase));
      await p.close();
    });

    await safetyChecks(context, { origin, apiBase, gate, otherToken, waitText, ready });

    if (SERVER_HAS_MICRO_FIND) await microFindChecks(context, { origin, axeProblems, waitText, ready });
    else skip('micro-post search, tags, pins and threads', 'the server has no micro-post search yet');
    if (SERVER_HAS_COMMENT_FEATURES) await commentFeatures(context, { origin, axeProblems, waitText, ready });
    if (SERVER_HAS_COMMENT_FEATURES) await serverSwitches(context, { origin, axeProblems, waitText, ready });
    else {
      for (const name of ['moderation queue and "awaiting approval"', 'guest comments', 'comment editing']) {
        skip(name, 'the server has no guest and moderation routes yet');
      }
    }
    await sitewideChecks(context, { origin, axeSource, shootDir: buildDir });
    await readerFeatures(context, { origin, axeProblems, waitText, ready, shoot });
  }

  await Promise.all(pending);
  if (external) return;
  await unsubscribePage(context);
  await checkDescription(apiBase, { username, password, otherToken });
}

// ------------------------------------------- tokens, pictures and hostile text

// Records every request a page sends that carries an Authorization header, as
// "origin token" (the page's own files never do).
function watchTokens(p) {
  const sent = [];
  const waiting = [];
  p.on('request', (req) =>
    waiting.push(
      req.allHeaders().then((hd) => {
        if (hd.authorization) sent.push(`${new URL(req.url()).origin} ${hd.authorization.replace(/^Bearer /, '')}`);
      }, () => {}),
    ),
  );
  return { sent, settled: () => Promise.all(waiting) };
}

async function safetyChecks(context, { origin, apiBase, gate, otherToken, waitText, ready }) {
  const pageFor = (api, extra = '') => `${origin}/?api=${encodeURIComponent(api)}&post=safety-post${extra}`;
  const storage = (p) => p.evaluate(() => Object.fromEntries(Object.entries(localStorage)));

  await test('the demo page keeps the API address written in it, whatever its own URL says', async () => {
    const port = await freePort();
    const examples = await serveStatic(path.join(repo, 'examples'), port);
    cleanups.push(() => examples.close());
    const p = await context.newPage();
    const asked = new Set();
    p.on('request', (req) => asked.add(new URL(req.url()).origin));
    // Nothing may reach whatever listens on 8080 on this machine.
    await p.route('http://127.0.0.1:8080/**', (route) => route.abort());
    await p.goto(`http://127.0.0.1:${port}/demo/?api=${encodeURIComponent(gate.base)}&post=demo-post`);
    await ready(p);
    assertEqual(await p.locator('#wrenfold').getAttribute('data-api'), 'http://127.0.0.1:8080', 'data-api of the demo page');
    assertEqual(await p.locator('#wrenfold').getAttribute('data-post-id'), 'demo-post', 'post id from the query');
    assert(!asked.has(gate.base), `the demo page asked ${gate.base}, named only in its URL`);
    assert(asked.has('http://127.0.0.1:8080'), 'the demo page did not ask its own API');
    await p.close();
  });

  await test('tokens stay with their API: two widgets on one page, a page whose data-api changes, a 401', async () => {
    const A = new URL(apiBase).origin;
    const B = new URL(gate.base).origin; // another origin, the same server behind it
    const p = await context.newPage();
    const tokens = watchTokens(p);
    await p.goto(pageFor(apiBase));
    await p.evaluate(() => localStorage.clear());
    // A second widget on the page, for the other API.
    const mountSecond = () =>
      p.evaluate(async (b) => {
        const { mountWrenfold } = await import('./wrenfold.js');
        const el = document.createElement('div');
        el.id = 'second';
        document.body.append(el);
        await mountWrenfold(el, { api: b, postId: 'safety-post', micros: false });
      }, gate.base);
    await p.reload();
    await ready(p);
    await mountSecond();
    const first = p.locator('#wrenfold');
    const second = p.locator('#second');
    await first.locator('.wf-open-login').click();
    const form = first.locator('form[data-form="login"]');
    await form.locator('[name="username"]').fill('other_author');
    await form.locator('[name="password"]').fill('other-pass-1');
    await form.locator('button[type="submit"]').click();
    await first.locator('.wf-me').waitFor();
    const mine = (await storage(p))[tokenKey(apiBase)];
    assert(mine, 'no token stored for the first API');
    assertEqual(Object.keys(await storage(p)).filter((k) => k.startsWith('wrenfold.token')), [tokenKey(apiBase)], 'token keys');
    // Both widgets again: each asks who it is with its own token only.
    await p.reload();
    await ready(p);
    await mountSecond();
    await first.locator('.wf-me').waitFor();
    assertEqual(await second.locator('.wf-me').count(), 0, 'the second widget signed in with the first API\'s token');
    await second.locator('.wf-open-login').waitFor();
    // The second API rejects its own (bogus) token: only that one goes.
    await p.evaluate(([k, v]) => localStorage.setItem(k, v), [tokenKey(gate.base), 'bogus.token.value']);
    await p.reload();
    await ready(p);
    await mountSecond();
    await first.locator('.wf-me').waitFor();
    const after = await storage(p);
    assertEqual([after[tokenKey(apiBase)] === mine, tokenKey(gate.base) in after], [true, false], 'tokens after the 401');
    // The page's data-api changes to the other API and back.
    await p.goto(pageFor(gate.base));
    await ready(p);
    await first.locator('.wf-open-login').waitFor();
    await p.goto(pageFor(apiBase));
    await ready(p);
    await first.locator('.wf-me').waitFor();
    // A token kept under the old key, for no known API, is dropped rather than sent.
    await p.evaluate((tk) => localStorage.setItem('wrenfold.token', tk), mine);
    await p.goto(pageFor(gate.base));
    await ready(p);
    assertEqual('wrenfold.token' in (await storage(p)), false, 'the old key after a load');
    await tokens.settled();
    assertEqual(tokens.sent.filter((x) => !x.startsWith(`${A} `) && x !== `${B} bogus.token.value`), [], 'tokens sent to another API');
    assert(tokens.sent.includes(`${A} ${mine}`), 'the first API never got its token');
    await p.evaluate(() => localStorage.clear());
    await p.close();
  });

  await test('"Log out" also forgets the guest\'s name and e-mail', async () => {
    const p = await context.newPage();
    await p.goto(pageFor(apiBase));
    await p.evaluate(([k, tk]) => {
      localStorage.setItem(k, tk);
      localStorage.setItem('wrenfold.guest', JSON.stringify({ nickname: 'Gus', email: 'gus@example.com' }));
    }, [tokenKey(apiBase), otherToken]);
    await p.reload();
    await ready(p);
    await p.locator('.wf-account button', { hasText: 'Log out' }).click();
    await p.locator('.wf-open-login').waitFor();
    const left = await storage(p);
    assertEqual([tokenKey(apiBase) in left, 'wrenfold.guest' in left], [false, false], 'token and guest kept after logging out');
    await p.close();
  });

  await test('server messages named like Object members show as written', async () => {
    const p = await context.newPage();
    const odd = 'constructor\n__proto__\ntoString\nhasOwnProperty';
    const body = JSON.stringify({ error: odd });
    fakeBodies.add(body);
    await p.route('**/api/likes', (route) =>
      route.request().method() === 'POST' ? route.fulfill({ status: 500, contentType: 'application/json', body }) : route.fallback(),
    );
    await p.goto(pageFor(apiBase));
    await ready(p);
    await p.locator('.wf-like-row .wf-like').click();
    await waitText(p.locator('.wf-like-row .wf-error'), 'hasOwnProperty', 'error line');
    assertEqual(await p.locator('.wf-like-row .wf-error').textContent(), odd, 'error line text');
    await p.close();
  });

  await test('the linkifier is linear in trailing brackets (40,000 characters)', async () => {
    const p = await context.newPage();
    await p.goto(pageFor(apiBase));
    await ready(p);
    const got = await p.evaluate(async () => {
      const { linkify } = await import('./dom.js');
      const text = 'https://a.example/(x)' + ')'.repeat(40000);
      const start = performance.now();
      const nodes = linkify(text);
      const ms = performance.now() - start;
      const mixed = linkify('see https://b.example/(y' + '.)'.repeat(20000) + ' end');
      return { ms, link: nodes[0].textContent, rest: nodes[1].length, mixed: mixed[1].textContent };
    });
    console.log(`     ${got.ms.toFixed(1)} ms for 40,000 characters`);
    assertEqual([got.link, got.rest, got.mixed], ['https://a.example/(x)', 40000, 'https://b.example/(y.)'], 'links found');
    // Generous for a loaded machine: the quadratic version took seconds here.
    assert(got.ms < 500, `linkify took ${got.ms} ms`);
    await p.close();
  });

  // Pictures: one allowed host, one other; both answered by the test, every request counted.
  const seenHosts = [];
  await context.route(/^http:\/\/(img\.allowed\.test|other\.test)\//, (route) => {
    seenHosts.push(new URL(route.request().url()).host);
    return route.fulfill({ status: 200, contentType: 'image/svg+xml', body: AVATAR_SVG });
  });

  await test('with data-image-hosts, pictures from other hosts are links or initials and are not loaded', async () => {
    const author = (await api(apiBase, 'POST', '/api/auth/register', {
      body: { username: 'picture_author', email: 'pictures@example.com', password: 'picture-pass-1', nickname: 'Pia' },
    })).json;
    await api(apiBase, 'PUT', '/api/auth/profile', { token: author.token, body: { avatar: 'http://other.test/me.svg' } });
    await api(apiBase, 'POST', '/api/micros', {
      token: author.token,
      body: { content: 'Two pictures', images: ['http://img.allowed.test/a.svg', 'http://other.test/b.svg'], is_public: true },
    });
    const p = await context.newPage();
    const item = p.locator('.wf-micro', { hasText: 'Two pictures' });
    // Without the list every picture loads.
    // The pictures load lazily: each run scrolls the post into view first.
    const loaded = (n) =>
      p.waitForFunction(
        (want) => [...document.querySelectorAll('.wf-micro img')].filter((i) => i.complete && i.naturalWidth > 0).length === want,
        n,
      );
    await p.goto(pageFor(apiBase));
    await ready(p);
    await item.scrollIntoViewIfNeeded();
    await loaded(3);
    assertEqual(await item.locator('img').count(), 3, 'pictures without a list');
    seenHosts.length = 0;
    await p.goto(pageFor(apiBase, '&images=' + encodeURIComponent(' IMG.allowed.test, cdn.example.com')));
    await ready(p);
    await item.scrollIntoViewIfNeeded();
    await p.waitForFunction(() => document.querySelector('.wf-images img[src^="http://img.allowed.test/"]')?.naturalWidth > 0);
    assertEqual(await item.locator('.wf-images img').evaluateAll((els) => els.map((e) => e.getAttribute('src'))), ['http://img.allowed.test/a.svg'], 'pictures loaded');
    const link = item.locator('.wf-images a');
    assertEqual(
      [await link.textContent(), await link.getAttribute('href'), await link.getAttribute('rel'), await link.getAttribute('target')],
      ['http://other.test/b.svg', 'http://other.test/b.svg', 'nofollow ugc noopener', '_blank'],
      'the other picture as a link',
    );
    assertEqual(await item.locator('.wf-initials').textContent(), 'PI', 'initials for an avatar on another host');
    assertEqual(seenHosts.filter((h) => h === 'other.test'), [], 'requests to the other host');
    await p.close();
  });

  await test('MICRO_AUTHORS=admin and IMAGE_HOSTS: refusals in the widget\'s words', async () => {
    const strict = await startServer({ name: 'pictures', env: { MICRO_AUTHORS: 'admin', IMAGE_HOSTS: 'img.allowed.test' } });
    const reader = (await api(strict, 'POST', '/api/auth/register', {
      body: { username: 'strict_reader', email: 'strict@example.com', password: 'strict-pass-1' },
    })).json;
    const admin = (await api(strict, 'POST', '/api/auth/login', { body: { username: 'admin', password: ADMIN_PASSWORD } })).json;
    const p = await context.newPage();
    const publish = async (content, images) => {
      const form = p.locator('form[data-form="micro"]');
      await form.locator('[name="content"]').fill(content);
      await form.locator('[name="images"]').fill(images);
      await form.locator('button[type="submit"]').click();
    };
    await p.goto(pageFor(strict));
    await p.evaluate(([k, tk]) => localStorage.setItem(k, tk), [tokenKey(strict), reader.token]);
    await p.goto(pageFor(strict, '&compose=all&images=img.allowed.test'));
    await ready(p);
    await publish('From a reader', '');
    await waitText(p.locator('form[data-form="micro"] .wf-error'), "Only the blog's owner publishes here.", 'reader publishing');
    await p.evaluate(([k, tk]) => localStorage.setItem(k, tk), [tokenKey(strict), admin.token]);
    await p.goto(pageFor(strict, '&lang=zh&images=img.allowed.test'));
    await ready(p);
    await publish('来自别处的图片', 'http://other.test/b.svg');
    await waitText(p.locator('form[data-form="micro"] .wf-error'), '图片必须来自允许的网站。', 'picture from another host');
    await publish('本站的图片', 'http://img.allowed.test/a.svg');
    await p.locator('.wf-micro', { hasText: '本站的图片' }).locator('.wf-images img').waitFor({ state: 'attached' });
    await p.evaluate((k) => localStorage.removeItem(k), tokenKey(strict));
    await p.close();
  });
}

// ---------------------------------------------------------- comment features

async function commentFeatures(context, { origin, axeProblems, waitText, ready }) {
  const EDIT_MINUTES = 5;
  const featApi = await startServer({
    name: 'features',
    env: { COMMENT_MODERATION: 'all', GUEST_COMMENTS: 'on', COMMENT_EDIT_MINUTES: String(EDIT_MINUTES) },
  });
  const post = 'features-post';
  const url = (extra = '') => `${origin}/?api=${encodeURIComponent(featApi)}&post=${post}${extra}`;
  const reader = (await api(featApi, 'POST', '/api/auth/register', {
    body: { username: 'feature_reader', email: 'feature@example.com', password: 'feature-pass-1', nickname: 'Fay' },
  })).json;
  const admin = (await api(featApi, 'POST', '/api/auth/login', { body: { username: 'admin', password: ADMIN_PASSWORD } })).json;
  assert(reader && reader.token && admin && admin.token, 'accounts on the features server');
  const open = async (token, extra) => {
    const p = await context.newPage();
    await watchPage(context, p, featApi);
    await p.goto(`${origin}/`);
    await p.evaluate(([k, tk]) => (tk ? localStorage.setItem(k, tk) : localStorage.removeItem(k)), [tokenKey(featApi), token]);
    await p.goto(url(extra));
    await ready(p);
    return { p, root: p.locator('#wrenfold') };
  };
  const submitComment = async (root, text) => {
    const form = root.locator('form[data-form="comment"], form[data-form="guest"]').first();
    await form.locator('textarea').fill(text);
    await form.locator('button[type="submit"]').click();
  };

  await test('moderation queue and "awaiting approval"', async () => {
    const { p, root } = await open(reader.token);
    for (const text of ['Held for a look, then approved', 'Buy cheap watches', 'Held, then deleted']) {
      await submitComment(root, text);
      const mine = root.locator('.wf-comment.wf-pending', { hasText: text });
      await mine.waitFor();
      assertEqual((await mine.locator('.wf-awaiting').textContent()).trim(), 'awaiting approval', `label of "${text}"`);
    }
    assertEqual(await root.locator('.wf-count').textContent(), '0', 'held comments are not counted');
    // The server gives its author the held comments again, with why they wait.
    await p.reload();
    await ready(p);
    assertEqual(await root.locator('.wf-pending').count(), 3, 'held comments after a reload');
    assertEqual(await root.locator('.wf-pending .wf-held-for').allTextContents(), Array(3).fill('held for review'), 'reasons after a reload');
    await p.close();

    const a = await open(admin.token);
    const toggle = a.root.locator('.wf-open-moderation');
    await toggle.click();
    const queue = a.root.locator('.wf-moderation');
    await waitText(queue.locator('.wf-comment'), 'Held for a look', 'queue');
    assertEqual(await queue.locator('.wf-comment').count(), 3, 'queued comments');
    const first = queue.locator('.wf-comment', { hasText: 'Held for a look' });
    await waitText(first.locator('.wf-email'), 'feature@example.com', "the author's e-mail");
    await waitText(first.locator('.wf-post'), `on ${post}`, 'the article');
    for (const scheme of SCHEMES) {
      await a.p.emulateMedia({ colorScheme: scheme });
      assertEqual(await axeProblems(a.p, `moderation ${scheme}`), [], 'axe-core violations');
    }
    await a.p.emulateMedia({ colorScheme: 'light' });
    await first.locator('.wf-approve').click();
    await waitText(a.root.locator('.wf-comments > .wf-comment'), 'Held for a look, then approved', 'approved comment in the thread');
    await queue.locator('.wf-comment', { hasText: 'Held for a look' }).waitFor({ state: 'detached' });
    await queue.locator('.wf-comment', { hasText: 'Buy cheap' }).locator('.wf-spam').click();
    await queue.locator('.wf-comment', { hasText: 'Buy cheap' }).waitFor({ state: 'detached' });
    const del = queue.locator('.wf-comment', { hasText: 'then deleted' }).locator('.wf-delete');
    await del.click();
    await waitText(del, 'Really delete?', 'delete asks again');
    await del.click();
    await waitText(queue.locator('.wf-empty'), 'No comments are awaiting approval.', 'empty queue');
    assertEqual(await a.root.locator('.wf-comments > .wf-comment').allTextContents().then((x) => x.filter((s) => /Buy cheap|then deleted/.test(s))), [], 'spam or deleted comments in the thread');
    await a.p.close();

    const zh = await open(admin.token, '&lang=zh');
    await zh.root.locator('.wf-open-moderation').click();
    await waitText(zh.root.locator('.wf-moderation .wf-empty'), '没有等待审核的评论。', 'Chinese queue');
    await zh.p.close();
  });

  await test('guest comments', async () => {
    const { p, root } = await open('', '&guest=on');
    assertEqual(await root.locator('form[data-form="guest"]').count(), 0, 'guest form before asked');
    await root.locator('.wf-open-guest').click();
    const form = root.locator('form[data-form="guest"]');
    assertEqual(await p.evaluate(() => document.activeElement?.name), 'nickname', 'focus in the guest form');
    await form.locator('[name="nickname"]').fill('Feature_Reader');
    await form.locator('[name="email"]').fill('gus@example.com');
    await submitComment(root, 'Guest with an account name');
    await waitText(form.locator('.wf-error'), 'This name belongs to an account.', 'name of an account');
    await form.locator('[name="nickname"]').fill('Gus Guest');
    await submitComment(root, 'Hello as a guest');
    const mine = root.locator('.wf-comment.wf-pending', { hasText: 'Hello as a guest' });
    await mine.waitFor();
    await waitText(mine.locator('.wf-author'), 'Gus Guest', 'guest author');
    await waitText(mine.locator('.wf-guest-mark'), 'guest', 'guest mark');
    assertEqual(await p.evaluate(() => (JSON.parse(localStorage.getItem('wrenfold.guest')) || {}).key?.length), 43, 'guest key kept');
    assertEqual(await root.locator('.wf-open-login').isVisible(), true, 'still signed out');
    for (const scheme of SCHEMES) {
      await p.emulateMedia({ colorScheme: scheme });
      assertEqual(await axeProblems(p, `guest form ${scheme}`), [], 'axe-core violations');
    }
    // A guest's reply form remembers the name and e-mail.
    const approved = root.locator('.wf-comments > .wf-comment', { hasText: 'then approved' });
    await approved.locator('.wf-reply').click();
    const reply = approved.locator('form[data-form="reply"]');
    assertEqual(await reply.locator('[name="nickname"]').inputValue(), 'Gus Guest', 'remembered name');
    assertEqual(await reply.locator('[name="email"]').inputValue(), 'gus@example.com', 'remembered e-mail');
    await reply.locator('textarea').fill('A guest reply');
    await reply.locator('button[type="submit"]').click();
    await approved.locator('.wf-replies .wf-pending', { hasText: 'A guest reply' }).waitFor();
    await p.close();
    const zh = await open('', '&guest=on&lang=zh');
    assertEqual((await zh.root.locator('.wf-open-guest').textContent()).trim(), '以访客身份评论', 'Chinese guest button');
    await zh.p.close();
  });

  await test('comment editing', async () => {
    const { p, root } = await open(reader.token, `&edit=${EDIT_MINUTES}`);
    const found = root.locator('.wf-comments > .wf-comment', { hasText: 'then approved' });
    await found.waitFor();
    // By id: while the form is open the item no longer shows its text.
    const mine = root.locator(`.wf-comments > .wf-comment[data-id="${await found.getAttribute('data-id')}"]`);
    assertEqual(await mine.locator('.wf-edited').count(), 0, '"edited" before an edit');
    await mine.locator(':scope > .wf-body > .wf-actions .wf-edit').click();
    const form = mine.locator('form[data-form="edit"]');
    assertEqual(await form.locator('textarea').inputValue(), 'Held for a look, then approved', 'text to edit');
    await form.locator('textarea').fill('Held for a look, then approved, then fixed');
    await form.locator('button[type="submit"]').click();
    await waitText(root.locator('.wf-comments > .wf-comment .wf-content'), 'then fixed', 'edited text');
    await waitText(mine.locator('.wf-edited'), 'edited', '"edited" after an edit');
    for (const scheme of SCHEMES) {
      await p.emulateMedia({ colorScheme: scheme });
      assertEqual(await axeProblems(p, `edit ${scheme}`), [], 'axe-core violations');
    }
    // The server closes the window: the message, and the action goes.
    const closed = JSON.stringify({ error: 'edit window closed' });
    fakeBodies.add(closed);
    await p.route((u) => /\/api\/comments\/\d+$/.test(u.pathname), (route) =>
      route.request().method() === 'PUT' ? route.fulfill({ status: 409, contentType: 'application/json', body: closed }) : route.fallback(),
    );
    const fixed = mine;
    await fixed.locator(':scope > .wf-body > .wf-actions .wf-edit').click();
    await fixed.locator('form[data-form="edit"] button[type="submit"]').click();
    await waitText(fixed.locator('.wf-error'), 'This comment can no longer be edited.', 'closed window');
    assertEqual(await fixed.locator(':scope > .wf-body > .wf-actions .wf-edit').count(), 0, 'edit action after the window closed');
    await p.close();
    // Past the window by the page's clock, and without data-edit-minutes: no action.
    const later = await context.newPage();
    await later.clock.install({ time: Date.now() + (EDIT_MINUTES + 1) * 60000 });
    await later.goto(url(`&edit=${EDIT_MINUTES}`));
    await ready(later);
    assertEqual(await later.locator('.wf-edit').count(), 0, 'edit action after the window');
    await later.goto(url('&edit=0'));
    await ready(later);
    assertEqual(await later.locator('.wf-edit, .wf-edited').count(), 0, 'edit parts with data-edit-minutes 0');
    await later.close();
  });
}

// ------------------------------------------- what the widget learns from the server

// A server that holds first comments and link-heavy ones, takes guests and allows edits: the
// widget reads these switches from GET /api/settings; held comments stay visible to their
// author with the reason; the moderators see reasons, parents and the article's address.
async function serverSwitches(context, { origin, axeProblems, waitText, ready }) {
  const swApi = await startServer({
    name: 'switches',
    env: { COMMENT_MODERATION: 'first', COMMENT_HOLD_LINKS: '1', GUEST_COMMENTS: 'on', COMMENT_EDIT_MINUTES: '5' },
  });
  const post = 'switches-post';
  const url = (extra = '') => `${origin}/?api=${encodeURIComponent(swApi)}&post=${post}${extra}`;
  const admin = (await api(swApi, 'POST', '/api/auth/login', { body: { username: 'admin', password: ADMIN_PASSWORD } })).json;
  const reader = (await api(swApi, 'POST', '/api/auth/register', {
    body: { username: 'switch_reader', email: 'switch@example.com', password: 'switch-pass-1', nickname: 'Sid' },
  })).json;
  assert(admin && admin.token && reader && reader.token, 'accounts on the switches server');
  const made = async (token, content, parent_id) =>
    (await api(swApi, 'POST', '/api/comments', { token, body: parent_id ? { post_id: post, content, parent_id } : { post_id: post, content } })).json;
  const top = await made(admin.token, 'The blogger opens the thread');
  const older = await made(admin.token, 'An older note from the blogger');
  await made(admin.token, 'The blogger answers', top.id);
  const open = async (token, extra = '', hash = '') => {
    const p = await context.newPage();
    await watchPage(context, p, swApi);
    await p.goto(`${origin}/`);
    await p.evaluate(([k, tk]) => (tk ? localStorage.setItem(k, tk) : localStorage.removeItem(k)), [tokenKey(swApi), token]);
    await p.goto(url(extra) + hash);
    await ready(p);
    return { p, root: p.locator('#wrenfold') };
  };

  await test('a signed-in reader sees their name and no stray text', async () => {
    const { p, root } = await open(reader.token);
    const line = root.locator('.wf-account');
    await waitText(line.locator('.wf-me'), 'Sid', 'signed-in name');
    const texts = await line.evaluate((el) => [...el.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent));
    assertEqual(texts, [], 'text nodes beside the account line');
    assert(!/null|undefined/.test(await line.textContent()), `account line says ${await line.textContent()}`);
    await p.close();
  });

  let linkyId = 0;
  let replyId = 0;
  await test('held comments stay for their author after a reload, with the reason, and the count counts replies', async () => {
    const { p, root } = await open(reader.token);
    assertEqual(await root.locator('.wf-count').textContent(), '3', 'two threads and a reply');
    const form = root.locator('form[data-form="comment"]');
    await form.locator('textarea').fill('Look at https://a.example and https://b.example');
    await form.locator('button[type="submit"]').click();
    const linky = root.locator('.wf-comments > .wf-comment.wf-pending', { hasText: 'a.example' });
    await waitText(linky.locator('.wf-held-for'), 'held for its links', 'reason at once');
    linkyId = Number(await linky.getAttribute('data-id'));
    const thread = root.locator(`.wf-comments > .wf-comment[data-id="${top.id}"]`);
    await thread.locator(':scope > .wf-body > .wf-actions .wf-reply').click();
    await thread.locator('form[data-form="reply"] textarea').fill('My first words here');
    await thread.locator('form[data-form="reply"] button[type="submit"]').click();
    const reply = thread.locator('.wf-replies .wf-pending', { hasText: 'My first words' });
    await reply.waitFor();
    replyId = Number(await reply.getAttribute('data-id'));

    await p.reload();
    await ready(p);
    await waitText(linky.locator('.wf-awaiting'), 'awaiting approval', 'held comment after a reload');
    await waitText(linky.locator('.wf-held-for'), 'held for its links', 'links reason after a reload');
    await waitText(reply.locator('.wf-held-for'), 'held for review', 'review reason after a reload');
    assertEqual(await root.locator('.wf-count').textContent(), '3', 'held comments are not counted');
    for (const scheme of SCHEMES) {
      await p.emulateMedia({ colorScheme: scheme });
      assertEqual(await axeProblems(p, `held comments ${scheme}`), [], 'axe-core violations');
    }
    await p.close();
    // Nobody else sees them.
    const other = await open('');
    await other.root.locator('.wf-comments > .wf-comment').first().waitFor();
    assertEqual(await other.root.locator('.wf-pending').count(), 0, 'held comments for a visitor');
    await other.p.close();
    const zh = await open(reader.token, '&lang=zh');
    await waitText(zh.root.locator('.wf-held-for'), '因链接较多待审核', 'Chinese reason');
    await zh.p.close();
  });

  await test('a guest sees their own held comment after a reload', async () => {
    const { p, root } = await open('', '&guest=on');
    await root.locator('.wf-open-guest').click();
    const form = root.locator('form[data-form="guest"]');
    await form.locator('[name="nickname"]').fill('Gwen Guest');
    await form.locator('[name="email"]').fill('gwen@example.com');
    await form.locator('textarea').fill('A guest says hello');
    await form.locator('button[type="submit"]').click();
    const mine = root.locator('.wf-comment.wf-pending', { hasText: 'A guest says hello' });
    await mine.waitFor();
    await p.reload();
    await ready(p);
    await waitText(mine.locator('.wf-held-for'), 'held for review', 'guest comment after a reload');
    await p.close();
  });

  await test('the edit window comes from the server; a refused edit keeps the typed text', async () => {
    // An earlier test moved the context's clock past the window: back to the real time.
    const clockPage = await context.newPage();
    await clockPage.clock.setSystemTime(new Date());
    await clockPage.close();
    const { p, root } = await open(admin.token);
    const mine = root.locator(`.wf-comments > .wf-comment[data-id="${top.id}"]`);
    const edit = mine.locator(':scope > .wf-body > .wf-actions .wf-edit');
    await edit.waitFor();
    const closed = JSON.stringify({ error: 'edit window closed' });
    fakeBodies.add(closed);
    await p.route((u) => /\/api\/comments\/\d+$/.test(u.pathname), (route) =>
      route.request().method() === 'PUT' ? route.fulfill({ status: 409, contentType: 'application/json', body: closed }) : route.fallback(),
    );
    await edit.click();
    const form = mine.locator('form[data-form="edit"]');
    await form.locator('textarea').fill('A long text the writer must not lose');
    await form.locator('button[type="submit"]').click();
    await waitText(mine.locator('.wf-error'), 'This comment can no longer be edited.', 'closed window');
    assertEqual(await form.locator('textarea').inputValue(), 'A long text the writer must not lose', 'typed text after the refusal');
    assertEqual(await form.locator('button[type="submit"]').count(), 0, 'save after the refusal');
    await form.locator('button', { hasText: 'Cancel' }).click();
    await waitText(mine.locator(':scope > .wf-body > .wf-content'), 'The blogger opens the thread', 'text after cancel');
    assertEqual(await mine.locator(':scope > .wf-body > .wf-actions .wf-edit').count(), 0, 'edit action after the refusal');
    await p.close();
    // The attribute still overrides the server.
    const off = await open(admin.token, '&edit=0');
    await off.root.locator(`.wf-comment[data-id="${top.id}"]`).waitFor();
    assertEqual(await off.root.locator('.wf-edit').count(), 0, 'edit action with data-edit-minutes 0');
    await off.p.close();
  });

  await test('the moderation panel says why, names the parent and links the article', async () => {
    const { p, root } = await open(admin.token);
    // The page address as a server with PAGE_URL gives it, added to the real answer.
    const pageOf = (id) => `https://blog.example.com/posts/${id}`;
    let withPages = true;
    await p.route((u) => u.pathname === '/api/admin/comments', async (route) => {
      const res = await route.fetch();
      const data = await res.json();
      if (withPages) for (const c of data.data || []) c.page_url = pageOf(c.post_id);
      const body = JSON.stringify(data);
      if (withPages) fakeBodies.add(body);
      await route.fulfill({ response: res, body });
    });
    await root.locator('.wf-open-moderation').click();
    const queue = root.locator('.wf-moderation');
    const linky = queue.locator(`.wf-comment[data-id="${linkyId}"]`);
    const reply = queue.locator(`.wf-comment[data-id="${replyId}"]`);
    await waitText(linky.locator('.wf-held-for'), 'held for its links', 'links reason');
    await waitText(reply.locator('.wf-held-for'), 'held for review', 'review reason');
    assertEqual(await linky.locator('.wf-parent').count(), 0, 'parent of a top-level comment');
    await waitText(reply.locator('.wf-parent'), `reply to comment ${top.id}`, 'parent of a reply');
    assertEqual(await reply.locator('.wf-parent a').getAttribute('href'), `${pageOf(post)}#comment-${top.id}`, 'link to the parent');
    assertEqual(await linky.locator('.wf-post a').getAttribute('href'), pageOf(post), 'link to the article');
    await waitText(linky.locator('.wf-post a'), `on ${post}`, 'article link text');
    for (const scheme of SCHEMES) {
      await p.emulateMedia({ colorScheme: scheme });
      assertEqual(await axeProblems(p, `moderation context ${scheme}`), [], 'axe-core violations');
    }
    await p.emulateMedia({ colorScheme: 'light' });
    // Without page_url: the raw id, no links.
    withPages = false;
    await root.locator('.wf-open-moderation').click();
    await root.locator('.wf-open-moderation').click();
    await linky.locator('.wf-post').waitFor();
    await waitText(linky.locator('.wf-post'), `on ${post}`, 'raw post id');
    // The reopened queue replaces the linked one once its answer is in.
    await p
      .waitForFunction(() => !document.querySelector('.wf-moderation .wf-post a, .wf-moderation .wf-parent a'), null, { timeout: WAIT_MS })
      .catch(() => {});
    assertEqual(await queue.locator('.wf-post a, .wf-parent a').count(), 0, 'links without page_url');
    await p.close();
  });

  await test('#comment-<id> scrolls to the comment, marks and focuses it, on load and on hashchange', async () => {
    // Enough comments that the target starts below the fold.
    for (let i = 0; i < 6; i++) await made(admin.token, `Filler comment ${i}\n\n\n\n\n\nwith some height`);
    const { p, root } = await open('', '', `#comment-${older.id}`);
    const target = root.locator(`.wf-comment[data-id="${older.id}"]`);
    await p.waitForFunction((id) => document.activeElement?.dataset?.id === String(id), older.id);
    assertEqual(await target.evaluate((el) => el.classList.contains('wf-target')), true, 'target marked');
    assertEqual(await target.getAttribute('id'), `comment-${older.id}`, 'target id');
    const inView = (loc) => loc.evaluate((el) => {
      const r = el.getBoundingClientRect();
      return r.top < innerHeight && r.bottom > 0;
    });
    assertEqual(await inView(target), true, 'target in view');
    for (const scheme of SCHEMES) {
      await p.emulateMedia({ colorScheme: scheme });
      assertEqual(await axeProblems(p, `target ${scheme}`), [], 'axe-core violations');
    }
    await p.evaluate((id) => (location.hash = `#comment-${id}`), top.id);
    const next = root.locator(`.wf-comments > .wf-comment[data-id="${top.id}"]`);
    await p.waitForFunction((id) => document.activeElement?.dataset?.id === String(id), top.id);
    assertEqual(await next.evaluate((el) => el.classList.contains('wf-target')), true, 'new target marked');
    assertEqual(await root.locator('.wf-target').count(), 1, 'one target');
    assertEqual(await inView(next), true, 'new target in view');
    // An address of a comment not shown marks none.
    await p.evaluate(() => (location.hash = '#comment-999999'));
    await p.waitForFunction(() => !document.querySelector('.wf-target'));
    await p.close();
  });
}

// ---------------------------------------------------------- the unsubscribe page

async function unsubscribePage(context) {
  await test('the unsubscribe page: escaped, styled within its policy, loads nothing, opts out and back', async () => {
    const base = await startServer({ name: 'unsubscribe', env: { SITE_NAME: 'Tom & Jerry <Blog>' } });
    const key = crypto.createHmac('sha256', 'browser-test-secret').update('wrenfold reply unsubscribe').digest();
    const token = `1.${crypto.createHmac('sha256', key).update('unsubscribe:1').digest('base64url')}`;
    const p = await context.newPage();
    const problems = [];
    p.on('console', (m) => {
      // The browser's own favicon request is not the page's.
      if (/favicon/.test((m.location() || {}).url || '')) return;
      if (m.type() === 'error' || m.type() === 'warning') problems.push(m.text());
    });
    p.on('pageerror', (e) => problems.push(String(e)));
    const foreign = [];
    p.on('request', (r) => {
      if (new URL(r.url()).origin !== base) foreign.push(r.url());
    });
    await p.goto(`${base}/api/notify/unsubscribe?token=${token}`);
    assertEqual(await p.title(), 'Unsubscribe from reply e-mails - Tom & Jerry <Blog>', 'title');
    assertEqual(await p.locator('.site').textContent(), 'Tom & Jerry <Blog>', 'site name as text');
    // The inline style applies, so the policy names its hash.
    const styled = (sel) => p.locator(sel).evaluate((el) => getComputedStyle(el).backgroundColor);
    assertEqual(await styled('button'), 'rgb(45, 91, 154)', 'button style');
    await p.getByRole('button', { name: 'Unsubscribe' }).click();
    await p.locator('h1', { hasText: 'Unsubscribed' }).waitFor();
    await p.getByRole('button', { name: 'Subscribe again' }).click();
    await p.locator('h1', { hasText: 'Subscribed again' }).waitFor();
    assertEqual(await styled('button'), 'rgb(45, 91, 154)', 'button style after two posts');
    assertEqual(await p.getByRole('button', { name: 'Unsubscribe' }).count(), 1, 'the way back');
    assertEqual(problems, [], 'console errors (a refused style or form)');
    assertEqual(foreign, [], 'requests to other origins');
    await p.close();
  });
}

// ---------------------------------------------------------- the API description

async function checkDescription(apiBase, { username, password, otherToken }) {

  const doc = loadDocument(openapiFile);
  const routes = parseRouteTable(fs.readFileSync(path.join(repo, 'internal/server/server.cpp'), 'utf8'));
  const ops = documentedOperations(doc);

  await test('the description is well formed', async () => {
    assertEqual(documentProblems(doc), [], 'problems in docs/openapi.yaml');
  });

  await test('every route of the route table is described, and nothing else', async () => {
    assert(routes.length >= 19, `only ${routes.length} routes parsed from server.cpp`);
    const key = (r) => `${r.method.toUpperCase()} ${r.path}`;
    const described = new Set(ops.map(key));
    const registered = new Set(routes.map(key));
    assertEqual(routes.map(key).filter((k) => !described.has(k)), [], 'routes without a description');
    assertEqual(ops.map(key).filter((k) => !registered.has(k)), [], 'described operations without a route');
    for (const o of ops) {
      for (const [status, r] of Object.entries(o.op.responses || {})) {
        assert(r.$ref || r.description, `${key(o)} ${status} has no description`);
      }
    }
  });

  await test('direct requests answer with the documented statuses', async () => {
    const admin = (await api(apiBase, 'POST', '/api/auth/login', { body: { username: 'admin', password: ADMIN_PASSWORD } })).json;
    const me = (await api(apiBase, 'POST', '/api/auth/login', { body: { username, password } })).json;
    const t = me && me.token;
    const mineMicro = (await api(apiBase, 'POST', '/api/micros', {
      token: t,
      body: { content: 'private note', images: ['a.png', 'b<1>.png'], is_public: false },
    })).json;
    const theirComment = (await api(apiBase, 'POST', '/api/comments', {
      token: otherToken,
      body: { post_id: 'another-post', content: 'Mine, not yours' },
    })).json;
    const mid = mineMicro && mineMicro.id;
    const cid = theirComment && theirComment.id;
    const cases = [
      { name: 'health', method: 'GET', path: '/health', want: 200 },
      { name: 'register empty body', method: 'POST', path: '/api/auth/register', raw: '', want: 400 },
      { name: 'register taken e-mail', method: 'POST', path: '/api/auth/register', body: { username: 'someone_new', email: 'other@example.com', password: 'pass-1234' }, want: 409 },
      { name: 'login unknown', method: 'POST', path: '/api/auth/login', body: { username: 'nobody', password: 'x' }, want: 401 },
      { name: 'login missing password', method: 'POST', path: '/api/auth/login', body: { username: 'nobody' }, want: 400 },
      { name: 'me', method: 'GET', path: '/api/auth/me', token: t, want: 200 },
      { name: 'me without token', method: 'GET', path: '/api/auth/me', want: 401 },
      { name: 'profile', method: 'GET', path: '/api/auth/profile', token: t, want: 200 },
      { name: 'profile without token', method: 'GET', path: '/api/auth/profile', want: 401 },
      { name: 'profile update', method: 'PUT', path: '/api/auth/profile', token: t, body: { bio: 'I read blogs <3' }, want: 200 },
      { name: 'profile update not JSON', method: 'PUT', path: '/api/auth/profile', token: t, raw: '{"bio" 1}', want: 400 },
      { name: 'comments without post id', method: 'GET', path: '/api/comments', want: 400 },
      { name: 'comments of the test post', method: 'GET', path: `/api/comments?post_id=${POST_ID}&page_size=0`, want: 200 },
      { name: 'comment with bad parent', method: 'POST', path: '/api/comments', token: t, body: { post_id: 'p', parent_id: -1, content: 'x' }, want: 400 },
      { name: 'comment without token', method: 'POST', path: '/api/comments', body: { post_id: 'p', content: 'x' }, want: 401 },
      { name: "delete another's comment", method: 'DELETE', path: `/api/comments/${cid}`, token: t, want: 403 },
      { name: 'delete comment bad id', method: 'DELETE', path: '/api/comments/abc', token: t, want: 400 },
      { name: 'delete comment unknown', method: 'DELETE', path: '/api/comments/0', token: t, want: 404 },
      { name: 'admin deletes any comment', method: 'DELETE', path: `/api/comments/${cid}`, token: admin && admin.token, want: 200 },
      { name: 'like status without post id', method: 'GET', path: '/api/likes', want: 400 },
      { name: 'like status', method: 'GET', path: `/api/likes?post_id=${POST_ID}`, want: 200 },
      { name: 'like toggle empty object', method: 'POST', path: '/api/likes', body: {}, want: 400 },
      { name: 'like toggle', method: 'POST', path: '/api/likes', body: { post_id: 'direct-post' }, want: 200 },
      { name: 'feed', method: 'GET', path: '/api/micros?page=1&page_size=50', want: 200 },
      { name: 'feed of nobody', method: 'GET', path: '/api/micros?user_id=abc', want: 200 },
      { name: 'stats', method: 'GET', path: '/api/micros/stats', want: 200 },
      { name: 'heatmap all years', method: 'GET', path: '/api/micros/heatmap?year=0', want: 200 },
      { name: 'heatmap of an empty year', method: 'GET', path: '/api/micros/heatmap?year=1999', want: 200 },
      { name: 'author reads a private micro-post', method: 'GET', path: `/api/micros/${mid}`, token: t, want: 200 },
      { name: 'read micro-post bad id', method: 'GET', path: '/api/micros/4294967296', want: 400 },
      { name: 'read micro-post unknown', method: 'GET', path: '/api/micros/999999', want: 404 },
      { name: 'publish empty content', method: 'POST', path: '/api/micros', token: t, body: { content: '' }, want: 400 },
      { name: 'publish without token', method: 'POST', path: '/api/micros', body: { content: 'x' }, want: 401 },
      { name: 'edit', method: 'PUT', path: `/api/micros/${mid}`, token: t, body: { content: 'edited', tags: ['t'] }, want: 200 },
      { name: "edit another's", method: 'PUT', path: `/api/micros/${mid}`, token: otherToken, body: { content: 'x' }, want: 403 },
      { name: 'edit unknown', method: 'PUT', path: '/api/micros/999999', token: t, body: { content: 'x' }, want: 404 },
      { name: 'like micro-post', method: 'POST', path: `/api/micros/${mid}/like`, token: t, want: 200 },
      { name: 'unlike micro-post', method: 'POST', path: `/api/micros/${mid}/like`, token: t, want: 200 },
      { name: 'like micro-post unknown', method: 'POST', path: '/api/micros/999999/like', token: t, want: 404 },
      { name: 'like micro-post bad id', method: 'POST', path: '/api/micros/abc/like', token: t, want: 400 },
      { name: "delete another's micro-post", method: 'DELETE', path: `/api/micros/${mid}`, token: otherToken, want: 403 },
      { name: 'delete micro-post', method: 'DELETE', path: `/api/micros/${mid}`, token: t, want: 200 },
      { name: 'delete micro-post again', method: 'DELETE', path: `/api/micros/${mid}`, token: t, want: 404 },
      { name: 'delete micro-post bad id', method: 'DELETE', path: '/api/micros/-1', token: t, want: 400 },
    ];
    // Reply e-mail opt-out and feeds. The token is made as the server makes it: HMAC-SHA256
    // of "unsubscribe:<id>" under a key derived from the token secret.
    const unsubscribeKey = crypto.createHmac('sha256', 'browser-test-secret').update('wrenfold reply unsubscribe').digest();
    const unsubscribeToken = (id) => `${id}.${crypto.createHmac('sha256', unsubscribeKey).update(`unsubscribe:${id}`).digest('base64url')}`;
    const resubscribeToken = (id) => `${id}.${crypto.createHmac('sha256', unsubscribeKey).update(`resubscribe:${id}`).digest('base64url')}`;
    cases.push(
      { name: 'unsubscribe link', method: 'GET', path: `/api/notify/unsubscribe?token=${unsubscribeToken(me && me.user.id)}`, want: 200 },
      { name: 'unsubscribe link forged', method: 'GET', path: '/api/notify/unsubscribe?token=1.x', want: 400 },
      { name: 'one-click unsubscribe', method: 'POST', path: `/api/notify/unsubscribe?token=${unsubscribeToken(me && me.user.id)}`, raw: 'List-Unsubscribe=One-Click', want: 200 },
      { name: 'one-click unsubscribe forged', method: 'POST', path: '/api/notify/unsubscribe?token=', raw: 'List-Unsubscribe=One-Click', want: 400 },
      { name: 'subscribe-again link', method: 'GET', path: `/api/notify/resubscribe?token=${resubscribeToken(me && me.user.id)}`, want: 200 },
      { name: 'subscribe-again link with the unsubscribe token', method: 'GET', path: `/api/notify/resubscribe?token=${unsubscribeToken(me && me.user.id)}`, want: 400 },
      { name: 'subscribe again', method: 'POST', path: `/api/notify/resubscribe?token=${resubscribeToken(me && me.user.id)}`, want: 200 },
      { name: 'subscribe again forged', method: 'POST', path: '/api/notify/resubscribe?token=1.x', want: 400 },
      { name: 'micro-post feed', method: 'GET', path: '/api/feed/micros.atom', want: 200 },
      { name: 'comment feed', method: 'GET', path: `/api/feed/comments.atom?post_id=${POST_ID}`, want: 200 },
      { name: 'comment feed without post id', method: 'GET', path: '/api/feed/comments.atom', want: 400 },
    );
    const wrong = [];
    for (const c of cases) {
      const res = await api(apiBase, c.method, c.path, { body: c.body, raw: c.raw, token: c.token });
      if (res.status !== c.want) wrong.push(`${c.name}: ${c.method} ${c.path} answered ${res.status} ${res.text.slice(0, 200)}, want ${c.want}`);
    }
    assertEqual(wrong, [], 'unexpected statuses');
  });

  await test('guest comments, editing and the moderation routes answer as documented', async () => {
    const admin = (await api(apiBase, 'POST', '/api/auth/login', { body: { username: 'admin', password: ADMIN_PASSWORD } })).json;
    const me = (await api(apiBase, 'POST', '/api/auth/login', { body: { username, password } })).json;
    const guest = await api(apiBase, 'POST', '/api/comments/guest', {
      body: { post_id: 'guest-post', content: 'From a guest', nickname: 'Visitor', email: 'visitor@example.com' },
    });
    assertEqual(guest.status, 201, `guest comment: ${guest.text}`);
    const mine = (await api(apiBase, 'POST', '/api/comments', { token: me.token, body: { post_id: 'guest-post', content: 'teh typo' } })).json;
    const cases = [
      { name: 'edit', method: 'PUT', path: `/api/comments/${mine.id}`, token: me.token, body: { content: 'the typo' }, want: 200 },
      { name: 'edit by the administrator', method: 'PUT', path: `/api/comments/${mine.id}`, token: admin.token, body: { content: 'x' }, want: 403 },
      { name: 'moderation list', method: 'GET', path: '/api/admin/comments?status=approved&post_id=guest-post', token: admin.token, want: 200 },
      { name: 'moderation list, bad status', method: 'GET', path: '/api/admin/comments?status=gone', token: admin.token, want: 400 },
      { name: 'mark as spam', method: 'PUT', path: `/api/admin/comments/${guest.json.id}/status`, token: admin.token, body: { status: 'spam' }, want: 200 },
      { name: 'status by a user', method: 'PUT', path: `/api/admin/comments/${guest.json.id}/status`, token: me.token, body: { status: 'approved' }, want: 403 },
      { name: 'guest with a registered address', method: 'POST', path: '/api/comments/guest', body: { post_id: 'p', content: 'c', nickname: 'n', email: 'other@example.com' }, want: 201 },
      { name: 'guest named like an account', method: 'POST', path: '/api/comments/guest', body: { post_id: 'p', content: 'c', nickname: 'OTHER_AUTHOR', email: 'n@example.com' }, want: 400 },
      { name: 'guest with a malformed key', method: 'POST', path: '/api/comments/guest', body: { post_id: 'p', content: 'c', nickname: 'n', email: 'n@example.com', guest_key: 'x' }, want: 400 },
    ];
    const wrong = [];
    for (const c of cases) {
      const res = await api(apiBase, c.method, c.path, { body: c.body, token: c.token });
      if (res.status !== c.want) wrong.push(`${c.name}: ${c.method} ${c.path} answered ${res.status} ${res.text.slice(0, 200)}, want ${c.want}`);
    }
    assertEqual(wrong, [], 'unexpected statuses');
  });

  await Promise.all(pending);
  // The typed-client check compiles these answers against a generated client.
  fs.mkdirSync(buildDir, { recursive: true });
  fs.writeFileSync(path.join(buildDir, 'api-answers.json'), JSON.stringify(answers, null, 1));

  await test('every captured answer matches its documented schema', async () => {
    const validator = createValidator(doc);
    const problems = [];
    const keys = new Set();
    for (const a of answers) {
      const { key, problems: p } = validator.check(a);
      if (key) keys.add(key);
      problems.push(...p);
    }
    console.log(`     ${answers.length} answers checked, ${keys.size} distinct operation/status pairs`);
    assertEqual(problems, [], 'schema problems');
    const withSuccess = new Set(
      [...keys].filter((k) => /\s2\d\d$/.test(k)).map((k) => k.replace(/\s\d+$/, '')),
    );
    // Their success needs a token that only a mail carries (and EMAIL_LOGIN or confirmed
    // reply e-mails); tests/e2e/mail_links_test.cpp checks those answers against a mailbox.
    const mailed = new Set([
      'GET /api/auth/email-link',
      'POST /api/auth/email-link',
      'POST /api/auth/email-link/redeem',
      'GET /api/notify/confirm',
      'POST /api/notify/confirm',
    ]);
    const missing = ops
      .map((o) => `${o.method.toUpperCase()} ${o.path}`)
      .filter((k) => !withSuccess.has(k) && !mailed.has(k));
    assertEqual(missing, [], 'operations without a validated success answer');
  });
}


// ------------------------------- counts of many articles, recent comments, blocking, identicons

// A server of its own with POST_SUMMARY, RECENT_COMMENTS and USER_BLOCKING on, and a page of
// its own (an index with counts, a sidebar of recent comments and an article widget with
// data-avatars="identicon"), written next to the widget's files.
async function sitewideChecks(context, { origin, axeSource, shootDir }) {
  const base = await startServer({
    name: 'sitewide',
    env: { POST_SUMMARY: 'on', RECENT_COMMENTS: 'on', USER_BLOCKING: 'on' },
  });
  const reg = async (username) => {
    const r = await api(base, 'POST', '/api/auth/register', {
      body: { username, email: `${username}@example.com`, password: 'pass-1234', nickname: username === 'ann_w' ? 'Ann' : '' },
    });
    assertEqual(r.status, 201, `register ${username}: ${r.text}`);
    return r.json;
  };
  const ann = await reg('ann_w');
  const ben = await reg('ben_w');
  const say = async (who, post_id, content, parent_id) => {
    const r = await api(base, 'POST', '/api/comments', { token: who.token, body: { post_id, content, parent_id } });
    assertEqual(r.status, 201, `comment: ${r.text}`);
    return r.json;
  };
  const first = await say(ann, 'idx-a', 'A first look at the index page.');
  await say(ben, 'idx-a', 'Thanks, this helped.', first.id);
  await say(ben, 'idx-a', 'One more thought on this.');
  await say(ann, 'idx-b', 'Short note.');
  await api(base, 'POST', '/api/likes', { body: { post_id: 'idx-b' } });

  const page = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>wrenfold index test page</title><link rel="stylesheet" href="wrenfold.css">
<style>body { margin: 0; background: #f6f7f9; font: 16px/1.55 system-ui, sans-serif; color: #1f2328; }
#wrenfold { max-width: 900px; margin: 0 auto; padding: 16px; display: flex; gap: 24px; flex-wrap: wrap; }
#wrenfold > main { flex: 2 1 320px; } #wrenfold > aside { flex: 1 1 240px; }
article { margin: 0 0 16px; } h2 { margin: 0; font-size: 20px; } h2 a { color: #0b57d0; }
.count { color: #4b5563; font-size: 14px; }
@media (prefers-color-scheme: dark) { body { background: #0d1117; color: #e6e8eb; } h2 a { color: #8ab4f8; } .count { color: #a3aab5; } }
</style></head><body><div id="wrenfold">
<main data-api="${base}">
  <h1>Posts</h1>
  <article><h2><a href="#a">Index pages</a></h2><p class="count" data-wrenfold-count="idx-a">…</p></article>
  <article><h2><a href="#b">Short notes</a></h2><p class="count" data-wrenfold-count="idx-b">…</p></article>
  <article><h2><a href="#c">Quiet post</a></h2><p class="count" data-wrenfold-count="idx-c">…</p></article>
  <div data-wrenfold data-api="${base}" data-post-id="idx-a" data-micros="off" data-avatars="identicon"></div>
</main>
<aside><div data-wrenfold-recent="5" data-api="${base}" data-page-url="https://blog.example.com/{post_id}"></div></aside>
</div>
<script type="module">import './sitewide.js'; import './wrenfold.js';</script>
</body></html>`;
  fs.writeFileSync(path.join(siteDir, 'sitewide.html'), page);

  const p = await context.newPage();
  const summaries = [];
  p.on('request', (r) => {
    if (r.url().includes('/api/posts/summary')) summaries.push(r.url());
  });
  const open = async () => {
    summaries.length = 0;
    await p.goto(`${origin}/sitewide.html`);
    await p.locator('html[data-wrenfold-counts]').waitFor({ state: 'attached' });
    await p.locator('.wf-recent[data-ready="true"]').waitFor();
    await p.locator('.wf-comment').first().waitFor();
  };
  const counts = () => p.locator('[data-wrenfold-count]').allTextContents();
  const recent = () => p.locator('.wf-recent-text').allTextContents();

  await test('an index page fills every count with one request', async () => {
    await open();
    assertEqual(await p.locator('html').getAttribute('data-wrenfold-counts'), 'ready', 'counts filled');
    assertEqual(await counts(), ['3 comments · 0 likes', '1 comment · 1 like', '0 comments · 0 likes'], 'counts');
    assertEqual(summaries.length, 1, `summary requests: ${summaries.join(', ')}`);
    assertEqual(await p.locator('[data-wrenfold-count="idx-a"]').getAttribute('data-comments'), '3', 'data-comments');
  });

  await test('the sidebar lists the newest comments with links and identicons', async () => {
    assertEqual(await recent(), ['Short note.', 'One more thought on this.', 'Thanks, this helped.', 'A first look at the index page.'], 'recent');
    const links = await p.locator('.wf-recent-item .wf-meta a').evaluateAll((as) => as.map((a) => a.getAttribute('href')));
    assertEqual(links[0], 'https://blog.example.com/idx-b', 'page link');
    const icons = await p.locator('.wf-recent-item svg.wf-identicon').evaluateAll((els) =>
      els.map((e) => ({ label: e.getAttribute('aria-label'), role: e.getAttribute('role'), seed: e.dataset.seed, art: e.innerHTML })),
    );
    assertEqual(icons.map((i) => i.label), ['Avatar of Ann', 'Avatar of ben_w', 'Avatar of ben_w', 'Avatar of Ann'], 'accessible names');
    assert(icons.every((i) => i.role === 'img'), 'identicons are images');
    assertEqual(icons[0].art, icons[3].art, 'one user, one identicon');
    assert(icons[0].art !== icons[1].art, 'two users, two identicons');
    // The article widget draws the same picture for the same user id.
    const inThread = await p.locator('.wf-comment svg.wf-identicon').first().evaluate((e) => e.innerHTML);
    assert([icons[1].art, icons[0].art].includes(inThread), 'the thread draws the same identicons');
    assertEqual(await p.locator('.wf-comment .wf-initials').count(), 0, 'no initials with data-avatars=identicon');
  });

  await test('index and sidebar: screenshots at 1280 and 375 px, light and dark, axe clean', async () => {
    const problems = [];
    fs.mkdirSync(shootDir, { recursive: true });
    for (const size of SIZES) {
      for (const scheme of SCHEMES) {
        await p.setViewportSize({ width: size.width, height: size.height });
        await p.emulateMedia({ colorScheme: scheme });
        await p.evaluate(axeSource);
        const found = await p.evaluate(async () => {
          const r = await window.axe.run('#wrenfold', { resultTypes: ['violations'] });
          return r.violations
            .filter((v) => v.impact === 'serious' || v.impact === 'critical')
            .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', ')}`);
        });
        problems.push(...found.map((f) => `${size.name} ${scheme}: ${f}`));
        const file = path.join(shootDir, `sitewide-${size.name}-${scheme}.png`);
        await p.locator('#wrenfold').screenshot({ path: file, animations: 'disabled' });
        assert(fs.statSync(file).size > 5000, `screenshot ${file} is suspiciously small`);
      }
    }
    await p.emulateMedia({ colorScheme: 'light' });
    assertEqual(problems, [], 'axe-core violations');
  });

  await test('a hidden account leaves the counts and the sidebar; the routes answer as documented', async () => {
    const admin = (await api(base, 'POST', '/api/auth/login', { body: { username: 'admin', password: ADMIN_PASSWORD } })).json;
    const blockPath = `/api/admin/users/${ben.user.id}/block`;
    const cases = [
      { name: 'summary of two', method: 'GET', path: '/api/posts/summary?post_id=idx-a&post_id=idx-b', want: 200 },
      { name: 'summary of none', method: 'GET', path: '/api/posts/summary', want: 400 },
      { name: 'recent', method: 'GET', path: '/api/comments/recent?limit=2', want: 200 },
      { name: 'site feed', method: 'GET', path: '/api/feed/comments.atom', want: 200 },
      { name: 'block without token', method: 'PUT', path: blockPath, body: { blocked: true }, want: 401 },
      { name: 'block by a user', method: 'PUT', path: blockPath, token: ann.token, body: { blocked: true }, want: 403 },
      { name: 'block an administrator', method: 'PUT', path: `/api/admin/users/${admin.user.id}/block`, token: admin.token, body: { blocked: true }, want: 400 },
      { name: 'block nobody', method: 'PUT', path: '/api/admin/users/99999/block', token: admin.token, body: { blocked: true }, want: 404 },
      { name: 'block and hide', method: 'PUT', path: blockPath, token: admin.token, body: { blocked: true, hide_comments: true }, want: 200 },
    ];
    const wrong = [];
    for (const c of cases) {
      const res = await api(base, c.method, c.path, { body: c.body, token: c.token });
      if (res.status !== c.want) wrong.push(`${c.name}: ${c.method} ${c.path} answered ${res.status} ${res.text.slice(0, 200)}, want ${c.want}`);
    }
    assertEqual(wrong, [], 'unexpected statuses');
    await open();
    assertEqual(await counts(), ['1 comment · 0 likes', '1 comment · 1 like', '0 comments · 0 likes'], 'counts without the hidden account');
    assertEqual(await recent(), ['Short note.', 'A first look at the index page.'], 'recent without the hidden account');
    const lift = await api(base, 'PUT', blockPath, { token: admin.token, body: { blocked: false } });
    assertEqual(lift.status, 200, `unblock: ${lift.text}`);
  });

  await test('counts in Chinese, and a server without the summary leaves the page as written', async () => {
    await p.goto(`${origin}/sitewide.html`);
    await p.locator('html[data-wrenfold-counts]').waitFor({ state: 'attached' });
    await p.evaluate(() => {
      document.querySelector('main').lang = 'zh';
    });
    await p.evaluate(() => import('./sitewide.js').then((m) => m.fillCounts(document)));
    assertEqual((await counts())[1], '1 条评论 · 1 个赞', 'Chinese counts');
    const ok = await p.evaluate(() =>
      import('./sitewide.js').then((m) => {
        document.querySelector('main').dataset.api = 'http://127.0.0.1:9';
        document.querySelector('[data-wrenfold-count="idx-c"]').textContent = 'as written';
        return m.fillCounts(document.querySelector('main'));
      }),
    );
    assertEqual(ok, false, 'a failed request is reported');
    assertEqual((await counts())[2], 'as written', 'text kept on failure');
  });

  await test('a post id in the sidebar is a link only as an http(s) address', async () => {
    await say(ann, 'javascript:alert(1)', 'A comment on a strange post id.');
    const hrefs = await p.evaluate(async (api) => {
      const m = await import('./sitewide.js');
      const box = document.createElement('div');
      document.body.append(box);
      await m.mountRecent(box, { api, limit: 1, pageUrl: '{post_id}' });
      const bare = [...box.querySelectorAll('a')].map((a) => a.getAttribute('href'));
      await m.mountRecent(box, { api, limit: 1, pageUrl: 'https://blog.example.com/{post_id}' });
      return { bare, based: [...box.querySelectorAll('a')].map((a) => a.getAttribute('href')) };
    }, base);
    assertEqual(hrefs, { bare: [], based: ['https://blog.example.com/javascript:alert(1)'] }, 'links');
  });
  await p.close();
}


// ------------------------------------------- finding micro-posts and their threads

// Against a server with MICRO_FIND=on: the widget's search box, tag cloud, marked excerpts,
// pinned posts of an author's feed and the comment thread under each micro-post.
const SERVER_HAS_MICRO_FIND = routeSource.includes('"/micros/search"');

async function microFindChecks(context, { origin, axeProblems, waitText, ready }) {
  const findApi = await startServer({ name: 'find', env: { MICRO_FIND: 'on', GUEST_COMMENTS: '', COMMENT_EDIT_MINUTES: '' } });
  const admin = (await api(findApi, 'POST', '/api/auth/login', { body: { username: 'admin', password: ADMIN_PASSWORD } })).json;
  assert(admin && admin.token, 'administrator on the search server');
  const publish = async (content, tags) => {
    const r = await api(findApi, 'POST', '/api/micros', { token: admin.token, body: { content, tags, is_public: true } });
    assert(r.status === 201, `publishing answered ${r.status} ${r.text}`);
    return r.json.id;
  };
  const coffee = await publish('Coffee in <b>Berlin</b> & a "flat white"', ['Travel', 'coffee']);
  await publish('Rain all day', ['weather']);
  const tea = await publish('Tea time in Kyoto', ['travel']);
  assertEqual((await api(findApi, 'PUT', `/api/micros/${coffee}/pin`, { token: admin.token, body: { pinned: true } })).status, 200, 'pin');
  await api(findApi, 'GET', '/api/micros/search?q=berlin+cof&sort=relevance');
  await api(findApi, 'GET', '/api/micros/tags');
  const url = (extra = '') => `${origin}/?api=${encodeURIComponent(findApi)}&post=find-post&find=on&mcomments=on${extra}`;
  const open = async (extra) => {
    const p = await context.newPage();
    await watchPage(context, p, findApi);
    await p.goto(url(extra));
    await ready(p);
    return p;
  };

  await test('micro-post search: tag cloud, a clicked tag, a debounced search with marked excerpts, Escape', async () => {
    const p = await open();
    const panel = p.locator('.wf-micro-panel');
    const cloud = panel.locator('.wf-tag-cloud');
    await waitText(cloud.locator('button'), '#travel', 'tag cloud');
    assertEqual(await cloud.locator('button').first().textContent(), '#travel 2 posts', 'most used tag first');
    await cloud.locator('button', { hasText: '#travel' }).click();
    await waitText(panel.locator('.wf-find-bar'), 'Micro-posts tagged #travel', 'tag filter');
    await p.waitForFunction(() => document.querySelectorAll('.wf-micros .wf-micro').length === 2);
    assertEqual(await cloud.locator('button', { hasText: '#travel' }).getAttribute('aria-pressed'), 'true', 'pressed tag');
    // The keyboard: the search box, typed words, then Escape back to the tag's posts.
    const box = panel.locator('.wf-find-input');
    await box.focus();
    await p.keyboard.type('berlin cof');
    await waitText(panel.locator('.wf-find-bar'), 'Micro-posts tagged #travel with “berlin cof”', 'both');
    await p.waitForFunction(() => document.querySelectorAll('.wf-micros .wf-micro').length === 1);
    const snippet = panel.locator('.wf-snippet').first();
    assertEqual(await snippet.locator('mark').allInnerTexts(), ['Coffee', 'Berlin'], 'marked words');
    // The stored markup stays text: no <b> element, the characters shown as written.
    assertEqual(await snippet.locator('b').count(), 0, 'markup from the text');
    assertEqual(await snippet.innerText(), 'Coffee in <b>Berlin</b> & a "flat white"', 'excerpt text');
    for (const scheme of ['light', 'dark']) {
      await p.emulateMedia({ colorScheme: scheme });
      assertEqual(await axeProblems(p, `search ${scheme}`), [], 'axe-core violations');
    }
    await p.keyboard.press('Escape');
    await p.waitForFunction(() => document.querySelectorAll('.wf-micros .wf-micro').length === 2);
    // A tag under a post filters too; "Show all" ends the search.
    await panel.locator('.wf-find-clear').click();
    await p.waitForFunction(() => document.querySelectorAll('.wf-micros .wf-micro').length === 3);
    await panel.locator('.wf-tag-link', { hasText: '#weather' }).click();
    await waitText(panel.locator('.wf-micro'), 'Rain all day', 'tag under a post');
    await p.waitForFunction(() => document.querySelectorAll('.wf-micros .wf-micro').length === 1);
    await p.close();
  });

  await test('an author\'s feed shows the pinned post first and marked; threads open under a post', async () => {
    const p = await open(`&muser=${admin.user.id}`);
    const first = p.locator('.wf-micros .wf-micro').first();
    await waitText(first, 'Coffee in', 'pinned first');
    assertEqual(await first.locator('.wf-pinned').innerText(), 'Pinned', 'pinned mark');
    assertEqual(await p.locator('.wf-micros .wf-pinned').count(), 1, 'one pinned post');
    // The thread of the newest unpinned post: counted, opened with the keyboard, empty.
    const teaItem = p.locator(`.wf-micro[data-id="${tea}"]`);
    const toggle = teaItem.locator('.wf-thread-toggle');
    await waitText(toggle, 'Comments (0)', 'comment count');
    await api(findApi, 'POST', '/api/comments', { token: admin.token, body: { post_id: `micro:${tea}`, content: 'Lovely <i>tea</i>' } });
    await toggle.focus();
    await p.keyboard.press('Enter');
    assertEqual(await toggle.getAttribute('aria-expanded'), 'true', 'expanded');
    await waitText(teaItem.locator('.wf-thread-item'), 'Lovely <i>tea</i>', 'thread comment');
    await waitText(toggle, 'Comments (1)', 'count after opening');
    await waitText(teaItem.locator('.wf-thread'), 'Log in to comment', 'anonymous thread form');
    assertEqual(await axeProblems(p, 'pinned and thread'), [], 'axe-core violations');
    await p.close();
    // Chinese words for the same parts.
    const zh = await open(`&muser=${admin.user.id}&lang=zh`);
    await waitText(zh.locator('.wf-pinned'), '置顶', 'pinned in Chinese');
    await waitText(zh.locator('.wf-thread-toggle').first(), '评论', 'thread in Chinese');
    assertEqual(await zh.locator('.wf-find-input').getAttribute('placeholder'), '搜索微博…', 'search box in Chinese');
    await zh.close();
  });
}

// Interrupted (for example by a test timeout): stop the server before going.
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    for (const fn of cleanups) {
      try {
        fn();
      } catch {
        // best effort
      }
    }
    process.exit(1);
  });
}

let fatal = null;
try {
  await main();
} catch (err) {
  fatal = err;
  results.failed++;
  console.log(`FAIL setup\n     ${err && err.stack ? err.stack : err}`);
}
for (const fn of cleanups.reverse()) {
  try {
    await fn();
  } catch {
    // already gone
  }
}
if (results.failed > 0) {
  console.log('---- server output (last 4000 characters) ----');
  console.log(serverLog.slice(-4000));
}
fs.rmSync(tmp, { recursive: true, force: true });
console.log(`${results.passed} passed, ${results.failed} failed${results.skipped ? `, ${results.skipped} skipped` : ''}`);
process.exit(results.failed > 0 || fatal ? 1 : 0);

// ------------------------------------------------ Markdown, votes and pins

// The widget with data-format="markdown", data-votes="on" and data-pins="on" against a server
// with the same settings; its API answers join the schema check of checkDescription.
async function readerFeatures(context, { origin, axeProblems, waitText, ready, shoot }) {
  const base = await startServer({
    name: 'reader',
    env: { COMMENT_FORMAT: 'markdown', COMMENT_VOTES: 'on', COMMENT_PINS: 'on' },
  });
  const post = 'reader-post';
  const reader = (await api(base, 'POST', '/api/auth/register', {
    body: { username: 'md_reader', email: 'md@example.com', password: 'md-pass-1', nickname: 'Mo' },
  })).json;
  const admin = (await api(base, 'POST', '/api/auth/login', { body: { username: 'admin', password: ADMIN_PASSWORD } })).json;
  assert(reader && reader.token && admin && admin.token, 'accounts on the reader server');
  const open = async (token, extra = '') => {
    const p = await context.newPage();
    await watchPage(context, p, base);
    await p.goto(`${origin}/`);
    await p.evaluate(([k, tk]) => (tk ? localStorage.setItem(k, tk) : localStorage.removeItem(k)), [tokenKey(base), token]);
    await p.goto(`${origin}/?api=${encodeURIComponent(base)}&post=${post}&format=markdown&votes=on&pins=on${extra}`);
    await ready(p);
    return { p, root: p.locator('#wrenfold') };
  };
  const item = (root, text) => root.locator('.wf-comments > .wf-comment', { hasText: text });

  await test('Markdown: the toolbar marks up the selection, the preview shows it, the thread shows the server\'s rendering', async () => {
    const { p, root } = await open(reader.token);
    const form = root.locator('form[data-form="comment"]');
    const text = form.locator('textarea');
    const tools = await form.locator('.wf-toolbar [data-tool]').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));
    assertEqual(tools, ['Bold', 'Italic', 'Code', 'Link', 'Quote', 'List'], 'toolbar buttons');
    await text.fill('loud');
    await text.evaluate((el) => el.select());
    await form.locator('[data-tool="bold"]').click();
    assertEqual(await text.inputValue(), '**loud**', 'bold around the selection');
    await text.fill('**loud** <script>window.pwned = 1</script>\n\n- one\n- two\n\n[x](javascript:alert(1))');
    await form.locator('.wf-preview-toggle').click();
    const preview = form.locator('.wf-preview');
    await waitText(preview.locator('strong'), 'loud', 'preview');
    assertEqual(await preview.locator('script, a').count(), 0, 'script or link in the preview');
    await form.locator('button[type="submit"]').click();
    const mine = item(root, 'loud');
    await waitText(mine.locator('.wf-rich strong'), 'loud', 'rendered comment');
    assertEqual(await mine.locator('.wf-rich li').allTextContents(), ['one', 'two'], 'list items');
    assertEqual(await mine.locator('.wf-rich script, .wf-rich a').count(), 0, 'script or javascript link in the comment');
    assert((await mine.locator('.wf-rich').textContent()).includes('<script>'), 'typed HTML is shown as text');
    assertEqual(await p.evaluate(() => window.pwned), undefined, 'the typed script ran');
    await p.close();
  });

  await test('votes: up, take back, the reader\'s vote after a reload, and "Best" first', async () => {
    const quiet = (await api(base, 'POST', '/api/comments', { token: admin.token, body: { post_id: post, content: 'Nobody votes here' } })).json;
    const loved = (await api(base, 'POST', '/api/comments', { token: admin.token, body: { post_id: post, content: 'Everyone likes this' } })).json;
    const quietest = (await api(base, 'POST', '/api/comments', { token: admin.token, body: { post_id: post, content: 'Newest and quiet' } })).json;
    assert(quiet && loved && quietest, 'comments on the reader server');
    const voted = await api(base, 'POST', `/api/comments/${loved.id}/vote`, { token: admin.token, body: { value: 1 } });
    assertEqual(voted.json, { comment_id: loved.id, score: 1, my_vote: 1 }, 'vote answer');
    const { p, root } = await open(reader.token);
    const row = item(root, 'Everyone likes this');
    const up = row.locator('.wf-vote-up');
    await up.click();
    await waitText(row.locator('.wf-score'), '2', 'score after up');
    assertEqual(await up.getAttribute('aria-pressed'), 'true', 'up pressed');
    await up.click();
    await waitText(row.locator('.wf-score'), '1', 'score after taking it back');
    await row.locator('.wf-vote-down').click();
    await waitText(row.locator('.wf-score'), '0', 'score after down');
    await p.reload();
    await ready(p);
    assertEqual(await item(root, 'Everyone likes this').locator('.wf-vote-down').getAttribute('aria-pressed'), 'true', 'own vote after a reload');
    await item(root, 'Everyone likes this').locator('.wf-vote-down').click();
    await waitText(item(root, 'Everyone likes this').locator('.wf-score'), '1', 'score back to 1');
    await root.locator('.wf-sort').selectOption('best');
    await waitText(root.locator('.wf-comments > .wf-comment').first(), 'Everyone likes this', 'best first');
    for (const scheme of SCHEMES) {
      await p.emulateMedia({ colorScheme: scheme });
      assertEqual(await axeProblems(p, `votes ${scheme}`), [], 'axe-core violations');
    }
    await p.emulateMedia({ colorScheme: 'light' });
    await p.close();
  });

  await test('pins: the administrator pins a comment, which then leads the thread as "Pinned"', async () => {
    const { p, root } = await open(admin.token);
    await item(root, 'Nobody votes here').locator('.wf-pin').click();
    await waitText(root.locator('.wf-comments > .wf-comment').first().locator('.wf-pinned'), 'Pinned', 'pinned mark');
    await waitText(root.locator('.wf-comments > .wf-comment').first(), 'Nobody votes here', 'pinned first');
    await waitText(item(root, 'Nobody votes here').locator('.wf-pin'), 'Unpin', 'unpin action');
    assertEqual(await root.locator('.wf-pin').count() > 1, true, 'pin actions on the other comments');
    await p.close();
    const r = await open(reader.token);
    assertEqual(await r.root.locator('.wf-pin').count(), 0, 'pin actions for a reader');
    await waitText(r.root.locator('.wf-comments > .wf-comment').first().locator('.wf-pinned'), 'Pinned', 'pinned mark for a reader');
    await r.p.close();
    // The route's answers for the schema check: pin again, a refused reply pin, unpin.
    const top = (await api(base, 'GET', `/api/comments?post_id=${post}&sort=best`)).json;
    assert(top && top.data && top.data.length, 'list with sort=best');
    const id = top.data[0].id;
    const reply = (await api(base, 'POST', '/api/comments', { token: admin.token, body: { post_id: post, content: 'a reply', parent_id: id } })).json;
    assertEqual((await api(base, 'PUT', `/api/admin/comments/${reply.id}/pin`, { token: admin.token, body: { pinned: true } })).status, 400, 'reply pin');
    assertEqual((await api(base, 'PUT', `/api/admin/comments/${id}/pin`, { token: reader.token, body: { pinned: true } })).status, 403, 'pin by a reader');
    assertEqual((await api(base, 'PUT', `/api/admin/comments/${id}/pin`, { token: admin.token, body: { pinned: true } })).status, 200, 'pin again');
    assertEqual((await api(base, 'POST', `/api/comments/${id}/vote`, { body: { value: 1 } })).status, 401, 'anonymous vote');
    assertEqual((await api(base, 'POST', `/api/comments/${id}/vote`, { token: reader.token, body: { value: 5 } })).status, 400, 'vote of 5');
    assertEqual((await api(base, 'GET', `/api/comments?post_id=${post}&sort=top`)).status, 400, 'unknown sort');
  });

  await test('screenshots of Markdown, votes and pins at 1280 and 375 px, light and dark', async () => {
    const { p, root } = await open(reader.token);
    await root.locator('form[data-form="comment"] textarea').fill('Some `code` and a [link](https://example.com)');
    await root.locator('form[data-form="comment"] .wf-preview-toggle').click();
    const saved = [];
    for (const size of SIZES) {
      for (const scheme of SCHEMES) {
        await p.setViewportSize({ width: size.width, height: size.height });
        await p.emulateMedia({ colorScheme: scheme });
        saved.push(await shoot(p, `reader-${size.name}-${scheme}`));
      }
    }
    assertEqual(await axeProblems(p, 'composer with preview'), [], 'axe-core violations');
    console.log(`     saved ${saved.map((f) => path.basename(f)).join(', ')} in ${buildDir}`);
    await p.close();
  });
}

