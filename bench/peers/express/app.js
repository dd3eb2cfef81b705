'use strict';
// Reference app for the side-by-side benchmark: Express with express-session
// (default MemoryStore), one process, answering the same page bytes that
// Quorlane renders. Every cookieless request to a page route creates a
// session (saveUninitialized), as a new browser does on Quorlane.
//
// Environment:
//   PAGE_FILE  the page bytes to answer (written by bench/run)
//   WWWROOT    folder served as static files (css/app.css)
//   PORT       port to listen on, 0 (default) for any free one
// Prints "Express peer is listening on port: N" once ready.

const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const express = require('express');
const session = require('express-session');

const page = fs.readFileSync(process.env.PAGE_FILE || path.join(__dirname, 'page.html'));
const wwwroot = process.env.WWWROOT || path.join(__dirname, 'wwwroot');
const gzipMinLength = 1024;

const app = express();
app.disable('x-powered-by');
app.set('etag', false);

// Static files first: like the other two servers, a stylesheet request
// neither needs nor creates a session.
app.use(express.static(wwwroot, { index: false, etag: false, cacheControl: false,
  setHeaders: (res) => res.setHeader('Cache-Control', 'no-cache') }));

app.use(session({
  name: 'IW_MyApp',
  secret: 'quorlane-bench-peer',
  resave: false,
  saveUninitialized: true,
  cookie: { httpOnly: true, sameSite: 'lax', path: '/' },
}));

function sendPage(req, res) {
  res.setHeader('Content-Type', 'text/html; charset=UTF-8');
  res.setHeader('Cache-Control', 'no-cache');
  res.setHeader('Pragma', 'no-cache');
  res.setHeader('Vary', 'Accept-Encoding');
  // A dynamic page is compressed per answer, at level 1 like nginx's setting.
  if (page.length >= gzipMinLength && /\bgzip\b/i.test(req.headers['accept-encoding'] || '')) {
    const body = zlib.gzipSync(page, { level: 1 });
    res.setHeader('Content-Encoding', 'gzip');
    res.setHeader('Content-Length', body.length);
    res.end(body);
    return;
  }
  res.setHeader('Content-Length', page.length);
  res.end(page);
}

app.get('/', sendPage);
app.get('/$/page', sendPage);
app.get('/page/:name', sendPage);
app.get('/$/start', (req, res) => {
  res.setHeader('Cache-Control', 'no-cache');
  res.redirect(302, '/');
});

const server = app.listen(Number(process.env.PORT || 0), '127.0.0.1', () => {
  console.log('Express peer is listening on port: ' + server.address().port);
});
server.keepAliveTimeout = 65000;

// bench/run asks for a collection before it reads the resident size, so that
// garbage not yet collected is not counted as session memory (needs
// node --expose-gc).
process.on('SIGUSR2', () => {
  if (global.gc) global.gc();
  const m = process.memoryUsage();
  console.log('memory rss=' + m.rss + ' heapUsed=' + m.heapUsed);
});

for (const signal of ['SIGTERM', 'SIGINT'])
  process.on(signal, () => {
    server.close();
    server.closeAllConnections();
    process.exit(0);
  });
