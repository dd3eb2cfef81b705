'use strict';
// Browser tests: what a person sees in headless Chromium when using Quorlane.
//
// One server and one browser serve the whole file; every test gets a fresh
// browser context, so cookies (and with them the session) never carry over.
// The visitor's tests run twice, over plain HTTP and over HTTPS (the server's
// self-signed certificate, accepted by the context); the same server has both
// listeners.
//
// QUORLANE_SCREENSHOT=1 also writes docs/screenshot.png (main page with the
// logo's drop-down open).

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { QuorlaneServer, launchBrowser, newContext } = require('./server');

const FORUM_TOPIC = 'http://bbs.example.org/topic.asp?topicid=478609';
const SESSION_COOKIE = 'IW_MyApp';
const SCREENSHOT_FILE = path.resolve(__dirname, '..', '..', 'docs', 'screenshot.png');
const TEST_TIMEOUT_MS = 30000;

let server;
let browser;

before(async () => {
  server = new QuorlaneServer();
  await server.start();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) {
    await browser.close();
  }
  if (server && server.child) {
    const result = await server.stop();
    assert.deepEqual(result, { code: 0, signal: null }, 'server must exit with code 0 on SIGTERM');
  }
});

const SCHEMES = ['http', 'https'];

// Reports every Content-Security-Policy violation of a document as a console
// error, which withPage counts; it runs before any script of the page.
function reportPolicyViolations() {
  document.addEventListener('securitypolicyviolation', (event) => {
    console.error(`Content-Security-Policy violation: ${event.violatedDirective} blocked `
      + `${event.blockedURI || 'inline'} at ${event.sourceFile}:${event.lineNumber}`);
  });
}

// Runs fn(page, context, site) in a fresh context that is closed afterwards;
// site.url(path) is the address of path over the given scheme. No page may
// log an error, throw, or load anything over plain HTTP into an HTTPS page
// (Chromium reports the last as "Mixed Content", a warning for pictures).
// Every document of the server comes with its Content-Security-Policy, which
// allows no inline script but by hash, and no page may break it.
async function withPage(scheme, fn) {
  const context = await newContext(browser, scheme === 'https' ? { ignoreHTTPSErrors: true } : {});
  context.setDefaultTimeout(10000);
  context.setDefaultNavigationTimeout(10000);
  await context.addInitScript(reportPolicyViolations);
  const problems = [];
  // Documents a test asks for knowing that they answer with an error status
  // (site.expectErrorStatus): the browser's note of that status is no problem.
  const errorStatusExpected = new Set();
  context.on('console', (message) => {
    const where = message.page()?.url();
    if (where && message.text().startsWith('Failed to load resource: the server responded with a status of 500')
        && errorStatusExpected.has(new URL(where).pathname)) {
      return;
    }
    if (message.type() === 'error' || message.text().includes('Mixed Content')
        || message.text().includes('Content Security Policy')) {
      problems.push(`console ${message.type()} on ${message.page()?.url()}: ${message.text()}`);
    }
  });
  context.on('response', async (response) => {
    const url = new URL(response.url());
    if (url.hostname !== '127.0.0.1' || response.request().resourceType() !== 'document') {
      return;
    }
    const policy = await response.headerValue('content-security-policy');
    const scripts = (policy || '').split(';').map((part) => part.trim()).find((part) => part.startsWith('script-src'));
    if (!policy || !scripts || scripts.includes("'unsafe-inline'")) {
      problems.push(`document ${url.pathname} came with the policy ${policy}`);
    }
  });
  context.on('weberror', (error) => problems.push(`page error on ${error.page()?.url()}: ${error.error().message}`));
  const site = {
    scheme,
    url: (pathName) => server.url(pathName, scheme),
    expectErrorStatus: (pathName) => errorStatusExpected.add(pathName),
  };
  try {
    const page = await context.newPage();
    await fn(page, context, site);
  } finally {
    await context.close();
  }
  assert.deepEqual(problems, [], `${scheme}: pages logged errors`);
}

// Registers the test once per scheme, named with the scheme.
function visitorTest(name, fn) {
  for (const scheme of SCHEMES) {
    test(`${name} (${scheme})`, { timeout: TEST_TIMEOUT_MS }, () => withPage(scheme, fn));
  }
}

// Waits until the page has loaded and released its lock overlay.
async function pageReady(page) {
  await page.waitForLoadState('load');
  await page.locator('#IW_LOCK').waitFor({ state: 'hidden' });
}

// A first visit: the start address, through its redirects, to the main page.
async function firstVisit(page, site) {
  await page.goto(site.url('/'));
  await page.waitForURL((url) => url.pathname === '/$/page');
  await pageReady(page);
}

// True when the element is drawn inside the viewport and nothing covers the
// middle of it, i.e. a person looking at the window can see it. (Playwright's
// own visibility test also accepts elements parked far off-screen.)
async function isShown(locator) {
  if ((await locator.count()) !== 1 || !(await locator.isVisible())) {
    return false;
  }
  return locator.evaluate((el) => {
    const box = el.getBoundingClientRect();
    if (box.width <= 0 || box.height <= 0) {
      return false;
    }
    const x = box.left + box.width / 2;
    const y = box.top + box.height / 2;
    if (x < 0 || y < 0 || x >= window.innerWidth || y >= window.innerHeight) {
      return false;
    }
    const top = document.elementFromPoint(x, y);
    return top !== null && (top === el || el.contains(top));
  });
}

// Moves the mouse to an empty part of the page, away from the menu bar.
async function mouseAway(page) {
  await page.mouse.move(700, 350);
}

function logoSubList(page) {
  return page.locator('#MENUBAR > ul > li:has(> img) > ul');
}

async function sessionCookies(context) {
  return (await context.cookies()).filter((cookie) => cookie.name === SESSION_COOKIE);
}

visitorTest('a first visit lands on the main page with 主页 current and the lock released',
  async (page, context, site) => {
    await firstVisit(page, site);

    assert.ok(page.url().endsWith('/$/page'), `unexpected address ${page.url()}`);
    const current = page.locator('#MENUBAR a.current');
    assert.equal(await current.count(), 1, 'exactly one menu item is marked current');
    assert.equal((await current.textContent()).trim(), '主页');
    assert.ok(await isShown(current), 'the current item 主页 is visible');

    const lock = page.locator('#IW_LOCK');
    assert.equal(await lock.count(), 1, 'the page has a lock overlay');
    assert.match((await lock.getAttribute('class')) || '', /(^|\s)iwHidden(\s|$)/);
    assert.ok(await lock.isHidden(), 'the lock overlay is hidden once the page is loaded');

    assert.ok(await isShown(page.locator('#IWLABEL1', { hasText: '主页' })), 'the page label 主页 is shown');
    const cookies = await sessionCookies(context);
    assert.equal(cookies.length, 1, 'the visit started a session');
    assert.equal(cookies[0].secure, site.scheme === 'https', 'the session cookie is Secure exactly over HTTPS');
  });

visitorTest('hovering the logo opens its drop-down with product and version',
  async (page, context, site) => {
    await firstVisit(page, site);
    await mouseAway(page);

    const subList = logoSubList(page);
    const product = subList.locator('a', { hasText: 'Quorlane' });
    const version = subList.locator('a', { hasText: 'Version 1.0.0.0, 201505' });
    assert.equal(await subList.count(), 1, 'the logo item has a sub-list');
    assert.equal(await product.count(), 1);
    assert.equal(await version.count(), 1);
    assert.ok(!(await isShown(subList)), 'the drop-down is closed before hovering');
    assert.ok(!(await isShown(product)), '"Quorlane" is not visible before hovering');

    await page.hover('#MENUBAR img');

    assert.ok(await isShown(subList), 'the drop-down is open while hovering the logo');
    assert.ok(await isShown(product), '"Quorlane" is visible');
    assert.ok(await isShown(version), '"Version 1.0.0.0, 201505" is visible');

    await mouseAway(page);
    assert.ok(!(await isShown(subList)), 'the drop-down closes again when the mouse leaves');
  });

visitorTest('the 密码更改 link opens the change-password page',
  async (page, context, site) => {
    await firstVisit(page, site);

    await page.locator('#MENUBAR a', { hasText: '密码更改' }).click();
    await page.waitForURL((url) => url.pathname === '/page/TChangePwd');
    await pageReady(page);

    const current = page.locator('#MENUBAR a.current');
    assert.equal(await current.count(), 1);
    assert.equal((await current.textContent()).trim(), '密码更改');
    const mainItem = page.locator('#MENUBAR a', { hasText: '主页' });
    assert.equal(await mainItem.getAttribute('href'), '/page/TMainPage', '主页 is a link again');
    assert.ok(await isShown(page.locator('#IWLABEL1', { hasText: '密码更改' })), 'the label 密码更改 is shown');
  });

visitorTest('the login page keeps typed input and its buttons send nothing to the server',
  async (page, context, site) => {
    await firstVisit(page, site);
    await page.goto(site.url('/page/TLogin'));
    await pageReady(page);
    await page.waitForLoadState('networkidle');
    const address = page.url();

    const password = page.locator('#EDTPWD');
    assert.equal(await password.getAttribute('type'), 'password', 'the password box masks its input');
    assert.equal(await page.locator('#EDTID').getAttribute('type'), 'text');

    const sent = [];
    page.on('request', (request) => {
      if (new URL(request.url()).hostname === '127.0.0.1') {
        sent.push(`${request.method()} ${request.url()}`);
      }
    });

    await page.locator('#EDTID').fill('someone');
    await password.fill('secret');
    await page.getByRole('button', { name: '确定' }).click();
    await page.getByRole('button', { name: '取消' }).click();
    // Give a submission or script-started request a chance to show up.
    await page.waitForTimeout(500);

    assert.deepEqual(sent, [], 'no request reached the server');
    assert.equal(page.url(), address, 'the address stays');
    assert.equal(await page.locator('#EDTID').inputValue(), 'someone');
    assert.equal(await password.inputValue(), 'secret');

    // The watcher does see requests: reloading the page is one.
    await page.reload();
    assert.ok(sent.some((line) => line.endsWith('/page/TLogin')), `reload not seen: ${sent.join(', ')}`);
  });

visitorTest('退出 ends the session and leads to the forum topic',
  async (page, context, site) => {
    await firstVisit(page, site);
    const before = await sessionCookies(context);
    assert.equal(before.length, 1, 'a session cookie exists before logging out');

    await page.locator('#MENUBAR a', { hasText: '退出' }).click();
    await page.waitForURL(FORUM_TOPIC);
    await page.waitForLoadState('load');

    assert.equal(page.url(), FORUM_TOPIC);
    assert.equal((await page.locator('body').textContent()).trim(), 'external', 'the (stand-in) forum page is shown');
    assert.deepEqual(await sessionCookies(context), [], 'the session cookie is gone');

    // Coming back starts a new session.
    await firstVisit(page, site);
    const after = await sessionCookies(context);
    assert.equal(after.length, 1);
    assert.notEqual(after[0].value, before[0].value, 'a new session, not the old one');
  });

visitorTest('an unknown address shows the not-found picture',
  async (page, context, site) => {
    await firstVisit(page, site);
    await page.goto(site.url('/nothing-here'));
    await page.waitForLoadState('load');

    assert.equal(await page.title(), '页面不存在');
    const picture = page.locator('img[src="/images/404.jpg"]');
    assert.equal(await picture.count(), 1, 'the page has the not-found picture');
    const loaded = await picture.evaluate((img) => ({ complete: img.complete, width: img.naturalWidth }));
    assert.ok(loaded.complete && loaded.width > 0, `the picture loaded (naturalWidth ${loaded.width})`);
    assert.ok(await isShown(picture), 'the picture is on screen');
  });

// A cookie that names no session: the framework's own page, in the
// application's language and look, and its link leads back into the
// application.
visitorTest('an ended session shows the framework page in the application\'s style, and its link starts again',
  async (page, context, site) => {
    await context.addCookies([{ name: SESSION_COOKIE, value: 'AAAAAAAAAAAAAAAAAAAAAA', url: site.url('/') }]);
    site.expectErrorStatus('/$/page');
    const response = await page.goto(site.url('/$/page'));
    assert.equal(response.status(), 500);
    assert.equal(await page.title(), '会话已结束');
    assert.equal(await page.locator('html').getAttribute('lang'), 'zh-CN');
    const font = await page.locator('body').evaluate((body) => getComputedStyle(body).fontFamily);
    assert.match(font, /Microsoft YaHei/, `the application's font, not the browser's serif (${font})`);
    assert.ok(await isShown(page.locator('.iwNoticeBox h1', { hasText: '会话已结束' })), 'the heading is shown');

    const link = page.locator('.iwNoticeBox a');
    assert.equal(await link.count(), 1, 'one link');
    await link.click();
    await page.waitForURL((url) => url.pathname === '/$/page');
    await pageReady(page);
    assert.equal((await page.locator('#MENUBAR a.current').textContent()).trim(), '主页', 'back on the main page');
  });

// Console errors, page errors, mixed content and policy violations are
// watched by withPage.
visitorTest('no page logs an error on a tour of the pages',
  async (page, context, site) => {
    const problems = [];
    page.on('response', (response) => {
      if (response.status() >= 400) {
        problems.push(`HTTP ${response.status()} for ${response.url()}`);
      }
    });

    await firstVisit(page, site);
    await page.hover('#MENUBAR img');
    await page.locator('#MENUBAR a', { hasText: '相关连接' }).hover();

    await page.locator('#MENUBAR a', { hasText: '密码更改' }).click();
    await page.waitForURL((url) => url.pathname === '/page/TChangePwd');
    await pageReady(page);

    await page.goto(site.url('/page/TLogin'));
    await pageReady(page);

    await page.hover('#MENUBAR img');
    await logoSubList(page).locator('a', { hasText: 'Quorlane' }).click();
    await page.waitForURL((url) => url.pathname === '/page/TAbout');
    await pageReady(page);

    await page.locator('#MENUBAR a', { hasText: '主页' }).click();
    await page.waitForURL((url) => url.pathname === '/page/TMainPage');
    await pageReady(page);
    await page.waitForLoadState('networkidle');

    assert.deepEqual(problems, []);
  });

test('the main page with the logo drop-down open looks as designed',
  { timeout: TEST_TIMEOUT_MS }, () => withPage('http', async (page, context, site) => {
    await page.setViewportSize({ width: 1000, height: 420 });
    await firstVisit(page, site);
    await page.waitForLoadState('networkidle');
    await page.hover('#MENUBAR img');

    const subList = logoSubList(page);
    assert.ok(await isShown(subList), 'the drop-down is open');
    // The drop-down hangs below the bar, inside the window, and is wide
    // enough for its longest line.
    const bar = await page.locator('#MENUBAR').boundingBox();
    const box = await subList.boundingBox();
    assert.ok(bar.width >= 999, `the bar spans the window (width ${bar.width})`);
    assert.ok(box.y >= bar.y + bar.height - 1, 'the drop-down starts below the bar');
    assert.ok(box.x >= 0 && box.x + box.width <= 1000, 'the drop-down fits in the window');
    const overflowing = await subList.locator('a').evaluateAll((links) =>
      links.filter((a) => a.scrollWidth > a.clientWidth).map((a) => a.textContent));
    assert.deepEqual(overflowing, [], 'no drop-down line is cut off');

    if (process.env.QUORLANE_SCREENSHOT === '1') {
      fs.mkdirSync(path.dirname(SCREENSHOT_FILE), { recursive: true });
      await page.screenshot({ path: SCREENSHOT_FILE });
    }
  }));
