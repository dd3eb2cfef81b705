'use strict';
// Test harness: runs a private copy of the Quorlane server and a headless
// Chromium that can reach nothing but that server.
//
// The executable named by QUORLANE_EXECUTABLE (default: ../../build/quorlane)
// and the wwwroot folder beside it are copied into a fresh temporary folder,
// together with a port.ini that lets the system pick a free port. The server
// prints "HTTP Server is active on port: N" once it listens.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const STARTUP_TIMEOUT_MS = 20000;
const STOP_TIMEOUT_MS = 10000;
const ACTIVE_LINE = /HTTP Server is active on port: (\d+)/;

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

class QuorlaneServer {
  constructor() {
    this.folder = null;
    this.child = null;
    this.port = 0;
    this.output = '';
    this.exit = null; // resolves to {code, signal}
  }

  get origin() {
    return `http://127.0.0.1:${this.port}`;
  }

  url(pathName = '/') {
    return this.origin + pathName;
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
    fs.writeFileSync(path.join(this.folder, 'port.ini'), '[PORTS]\nPort=0\n');

    this.child = spawn(target, [], { cwd: this.folder, stdio: ['ignore', 'pipe', 'pipe'] });
    this.exit = new Promise((resolve) => {
      this.child.once('exit', (code, signal) => resolve({ code, signal }));
    });
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (chunk) => { this.output += chunk; });
    this.child.stdout.setEncoding('utf8');

    this.port = await new Promise((resolve, reject) => {
      let stdout = '';
      const fail = (why) => {
        clearTimeout(timer);
        reject(new Error(`${why}\n--- server output ---\n${this.output}`));
      };
      const timer = setTimeout(() => fail('server did not report its port in time'), STARTUP_TIMEOUT_MS);
      this.child.stdout.on('data', (chunk) => {
        this.output += chunk;
        stdout += chunk;
        const match = ACTIVE_LINE.exec(stdout);
        if (match) {
          clearTimeout(timer);
          resolve(Number(match[1]));
        }
      });
      this.child.once('error', (error) => fail(`server could not be started: ${error.message}`));
      this.exit.then(({ code, signal }) => fail(`server exited early (code ${code}, signal ${signal})`));
    });
    if (!(this.port > 0)) {
      throw new Error(`server reported an unusable port: ${this.port}`);
    }
    return this;
  }

  // Sends SIGTERM and returns the exit code (null if it had to be killed).
  async stop() {
    if (!this.child) {
      return null;
    }
    let result;
    if (this.child.exitCode !== null || this.child.signalCode !== null) {
      result = await this.exit;
    } else {
      this.child.kill('SIGTERM');
      let timer;
      const timeout = new Promise((resolve) => {
        timer = setTimeout(() => resolve(null), STOP_TIMEOUT_MS);
      });
      result = await Promise.race([this.exit, timeout]);
      clearTimeout(timer);
      if (result === null) {
        this.child.kill('SIGKILL');
        result = await this.exit;
        result = { code: null, signal: result.signal, timedOut: true };
      }
    }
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
