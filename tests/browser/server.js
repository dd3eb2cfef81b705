'use strict';
// Test harness: runs a private copy of the Quorlane server and a headless
// Chromium that can reach nothing but that server.
//
// The executable named by QUORLANE_EXECUTABLE (default: ../../build/quorlane)
// and the wwwroot folder beside it are copied into a fresh temporary folder,
// together with a fresh self-signed certificate (cert.pem, key.pem) and a
// port.ini that lets the system pick the HTTP port and names a free HTTPS
// port. The server prints "HTTP Server is active on port: N" and then
// "HTTPS Server is active on port: N" once it listens on both.

const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const STARTUP_TIMEOUT_MS = 20000;
const STOP_TIMEOUT_MS = 10000;
// Another program may take the chosen HTTPS port before the server binds it.
const START_ATTEMPTS = 3;
const HTTP_LINE = /HTTP Server is active on port: (\d+)/;
const HTTPS_LINE = /HTTPS Server is active on port: (\d+)/;
const HTTPS_FAILED_LINE = /HTTPS Server failed to open port/;
const ERROR_LINE = /^Error: .*$/m;
const PORT_IN_USE = /already in use/;

function executablePath() {
  const configured = process.env.QUORLANE_EXECUTABLE;
  const file = configured
    ? path.resolve(configured)
    : path.resolve(__dirname, '..', '..', 'build', 'quorlane');
  if (!fs.existsSync(file)) {
    throw new Error(`Quorlane executable not found: ${file} (set QUORLANE_EXECUTABLE)`);
  }
  return file;
}

// A port that is free on all IPv4 interfaces right now (the server's HTTPS
// listener binds all of them).
function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '0.0.0.0', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// A self-signed certificate for localhost and 127.0.0.1, valid for two days.
function makeCertificate(folder) {
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '2',
    '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1',
    '-keyout', path.join(folder, 'key.pem'), '-out', path.join(folder, 'cert.pem'),
  ], { stdio: ['ignore', 'ignore', 'pipe'] });
}

class QuorlaneServer {
  constructor() {
    this.folder = null;
    this.child = null;
    this.port = 0;
    this.sslPort = 0;
    this.output = '';
    this.exit = null; // resolves to {code, signal}
  }

  // scheme: 'http' or 'https'.
  origin(scheme = 'http') {
    return scheme === 'https' ? `https://127.0.0.1:${this.sslPort}` : `http://127.0.0.1:${this.port}`;
  }

  url(pathName = '/', scheme = 'http') {
    return this.origin(scheme) + pathName;
  }

  async start() {
    const source = executablePath();
    const webRoot = path.join(path.dirname(source), 'wwwroot');
    if (!fs.existsSync(webRoot)) {
      throw new Error(`web root not found next to the executable: ${webRoot}`);
    }

    this.folder = fs.mkdtempSync(path.join(os.tmpdir(), 'quorlane-browser-'));
    const target = path.join(this.folder, path.basename(source));
    fs.copyFileSync(source, target);
    fs.chmodSync(target, 0o755);
    fs.cpSync(webRoot, path.join(this.folder, 'wwwroot'), { recursive: true });
    makeCertificate(this.folder);

    for (let attempt = 1; ; attempt++) {
      this.sslPort = await freePort();
      fs.writeFileSync(path.join(this.folder, 'port.ini'), `[PORTS]\nPort=0\nSSLPort=${this.sslPort}\n`);
      this.output = '';
      this.spawn(target);
      if (await this.listening()) {
        return this;
      }
      await this.halt();
      if (attempt === START_ATTEMPTS) {
        throw new Error(`the HTTPS port was taken in each of ${START_ATTEMPTS} tries\n`
          + `--- server output ---\n${this.output}`);
      }
    }
  }

  spawn(target) {
    this.child = spawn(target, [], { cwd: this.folder, stdio: ['ignore', 'pipe', 'pipe'] });
    this.exit = new Promise((resolve) => {
      this.child.once('exit', (code, signal) => resolve({ code, signal }));
    });
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (chunk) => { this.output += chunk; });
    this.child.stdout.setEncoding('utf8');
  }

  // Resolves to true once both listeners are up (setting this.port), to false
  // if the HTTPS port was taken; rejects on any other failure.
  listening() {
    return new Promise((resolve, reject) => {
      let stdout = '';
      const fail = (why) => {
        clearTimeout(timer);
        reject(new Error(`${why}\n--- server output ---\n${this.output}`));
      };
      const timer = setTimeout(() => fail('server did not report its ports in time'), STARTUP_TIMEOUT_MS);
      this.child.stdout.on('data', (chunk) => {
        this.output += chunk;
        stdout += chunk;
        const http = HTTP_LINE.exec(stdout);
        const https = HTTPS_LINE.exec(stdout);
        if (http && https) {
          clearTimeout(timer);
          this.port = Number(http[1]);
          if (!(this.port > 0) || Number(https[1]) !== this.sslPort) {
            fail(`server reported unexpected ports: ${this.port}, ${https[1]}`);
          } else {
            resolve(true);
          }
        } else if (ERROR_LINE.test(stdout)) {
          if (HTTPS_FAILED_LINE.test(stdout) && PORT_IN_USE.test(ERROR_LINE.exec(stdout)[0])) {
            clearTimeout(timer);
            resolve(false);
          } else {
            fail('server could not start');
          }
        }
      });
      this.child.once('error', (error) => fail(`server could not be started: ${error.message}`));
      this.exit.then(({ code, signal }) => fail(`server exited early (code ${code}, signal ${signal})`));
    });
  }

  // Sends SIGTERM and returns {code, signal}, with timedOut set (and code
  // null) if it had to be killed.
  async halt() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) {
      return this.exit;
    }
    this.child.kill('SIGTERM');
    let timer;
    const timeout = new Promise((resolve) => {
      timer = setTimeout(() => resolve(null), STOP_TIMEOUT_MS);
    });
    const result = await Promise.race([this.exit, timeout]);
    clearTimeout(timer);
    if (result !== null) {
      return result;
    }
    this.child.kill('SIGKILL');
    const killed = await this.exit;
    return { code: null, signal: killed.signal, timedOut: true };
  }

  // Stops the server, removes its folder and returns what halt() returned.
  async stop() {
    if (!this.child) {
      return null;
    }
    const result = await this.halt();
    this.child = null;
    fs.rmSync(this.folder, { recursive: true, force: true });
    return result;
  }
}

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// playwright-core gives every launch a fresh temporary user-data dir of its
// own and deletes it on close, so nothing is read from or left in a profile.
async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.QUORLANE_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
  });
}

const EXTERNAL_PAGE = '<html><body>external</body></html>';

// A fresh context (own cookies and cache) whose requests to any host other
// than the local server are answered in place, so nothing leaves the machine.
async function newContext(browser, options = {}) {
  const context = await browser.newContext({
    viewport: { width: 1000, height: 420 },
    locale: 'zh-CN',
    ...options,
  });
  await context.route(
    (url) => !url.hostname.startsWith('127.0.0.1'),
    (route) => route.fulfill({ status: 200, contentType: 'text/html', body: EXTERNAL_PAGE }),
  );
  return context;
}

module.exports = { QuorlaneServer, launchBrowser, newContext, EXTERNAL_PAGE };
