// A tiny static file server for the widget pages. Listens on loopback only.
//   node static-server.mjs DIR PORT

import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.json': 'application/json; charset=utf-8',
  '.md': 'text/markdown; charset=utf-8',
};

function handler(root) {
  const base = path.resolve(root);
  return async (req, res) => {
    try {
      const url = new URL(req.url, 'http://localhost');
      let rel = decodeURIComponent(url.pathname);
      if (rel.endsWith('/')) rel += 'index.html';
      const file = path.resolve(base, '.' + rel);
      if (file !== base && !file.startsWith(base + path.sep)) {
        res.writeHead(403).end();
        return;
      }
      const body = await fs.readFile(file);
      res.writeHead(200, {
        'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream',
        'Cache-Control': 'no-store',
      });
      res.end(req.method === 'HEAD' ? undefined : body);
    } catch {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
    }
  };
}

function listen(server, port, host) {
  return new Promise((resolve, reject) => {
    const onError = (err) => reject(err);
    server.once('error', onError);
    server.listen(port, host, () => {
      server.off('error', onError);
      resolve(server);
    });
  });
}

// Serves root on 127.0.0.1:port and, when the machine has it, on [::1]:port, so that
// "localhost" works whichever address the browser tries first. Rejects when the port is busy.
// With `host` (another loopback address such as 127.0.0.2) it serves on that address only.
export async function serveStatic(root, port, { host } = {}) {
  if (host) {
    const only = await listen(http.createServer(handler(root)), port, host);
    return { port, close: () => new Promise((r) => only.close(r)) };
  }
  const v4 = await listen(http.createServer(handler(root)), port, '127.0.0.1');
  let v6 = null;
  try {
    v6 = await listen(http.createServer(handler(root)), port, '::1');
  } catch (err) {
    if (err.code === 'EADDRINUSE') {
      v4.close();
      throw err;
    }
  }
  return {
    port,
    close: () => Promise.all([v4, v6].filter(Boolean).map((s) => new Promise((r) => s.close(r)))),
  };
}

// The first port of the list that is free, retrying for a while when all are busy.
export async function serveOnFirstFree(root, ports, { waitMs = 30000 } = {}) {
  const deadline = Date.now() + waitMs;
  for (;;) {
    for (const port of ports) {
      try {
        return await serveStatic(root, port);
      } catch (err) {
        if (err.code !== 'EADDRINUSE') throw err;
      }
    }
    if (Date.now() > deadline) throw new Error(`ports ${ports.join(', ')} stay busy`);
    await new Promise((r) => setTimeout(r, 500));
  }
}

if (import.meta.url === pathToFileURL(process.argv[1] || '').href) {
  const [dir, port] = process.argv.slice(2);
  if (!dir || !port) {
    console.error('usage: node static-server.mjs DIR PORT');
    process.exit(2);
  }
  await serveStatic(dir, Number(port));
  console.log(`serving ${dir} on http://localhost:${port}/`);
}
