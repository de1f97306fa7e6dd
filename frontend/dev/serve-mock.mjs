// Serves a built interface folder with dev/mock-runtime.js in place of the kit's runtime, for a
// look at the pages without the program: node dev/serve-mock.mjs DIST [PORT]
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';

const [dist, port = '5199'] = process.argv.slice(2);
const here = fileURLToPath(new URL('.', import.meta.url));
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2', '.txt': 'text/plain' };

createServer((req, res) => {
  const path = new URL(req.url, 'http://x').pathname;
  try {
    if (path === '/runtime.js') {
      res.writeHead(200, { 'content-type': 'text/javascript' });
      return res.end(readFileSync(join(here, 'mock-runtime.js')));
    }
    const file = path === '/' ? 'index.html' : normalize(path).replace(/^\/+/, '');
    let body = readFileSync(join(dist, file));
    if (file === 'index.html') body = String(body).replace('<title>', '<script src="/runtime.js"></script><title>');
    res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' });
    res.end(body);
  } catch {
    res.writeHead(404);
    res.end();
  }
}).listen(Number(port), '127.0.0.1');
