// The console page in Chromium against a real ombrix-core (started by
// core_netns.sh in a namespace of its own, with a simulated console whose
// name is forged HTML). The tests run in order on one core: stopped, running
// without and with a phone, the consoles, the QR image, typing during
// events, the port check, the guide and card dialogs. A screenshot of each
// state goes to OMBRIX_SCREENSHOT_DIR.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');
const { chromium } = require('playwright-core');

const BASE = process.env.OMBRIX_CORE_URL;
const TOKEN = process.env.OMBRIX_CORE_TOKEN;
const PHONE = process.env.OMBRIX_PHONE;
const PHONE_CONFIG = process.env.OMBRIX_PHONE_CONFIG;
const RELAY_ADDR = process.env.OMBRIX_RELAY_ADDR;
const FORGED = process.env.OMBRIX_FORGED;
const SHOTS = process.env.OMBRIX_SCREENSHOT_DIR;
const CHROMIUM = process.env.OMBRIX_CHROMIUM || '/usr/bin/chromium';

let browser;
let context;
let page;
let requests = [];  // every request the page sent: { method, path, body, headers }

async function api(method, p, body) {
  const r = await fetch(BASE + p, {
    method,
    headers: Object.assign({ 'X-Relay-Token': TOKEN }, body ? { 'Content-Type': 'application/json' } : {}),
    body: body ? JSON.stringify(body) : undefined,
  });
  return { status: r.status, json: await r.json().catch(() => null) };
}

async function waitFor(cond, ms = 8000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await cond()) return;
    if (Date.now() > end) throw new Error('timed out waiting');
    await new Promise((r) => setTimeout(r, 50));
  }
}

const textOf = (sel) => page.locator(sel).textContent();
const apiRequests = (p) => requests.filter((r) => r.path === p);
const shot = (name) => page.screenshot({ path: path.join(SHOTS, name + '.png'), fullPage: true });
const toastIs = (t) => page.waitForFunction((want) => document.getElementById('toast').textContent === want, t);

before(async () => {
  assert.ok(BASE && TOKEN, 'core address and token from core_netns.sh');
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-gpu'] });
  context = await browser.newContext({ viewport: { width: 760, height: 1200 }, locale: 'zh-CN' });
  page = await context.newPage();
  page.on('pageerror', (err) => { throw err; });
  page.on('request', (req) => {
    const u = new URL(req.url());
    requests.push({ method: req.method(), path: u.pathname, query: u.searchParams, body: req.postData(), headers: req.headers() });
  });
});

after(async () => {
  if (browser) await browser.close();
});

test('stopped relay: paused hero, the power button posts enabled:true with the token', async () => {
  const off = await api('POST', '/api/toggle', { enabled: false });
  assert.equal(off.status, 200);
  await page.goto(BASE + '/?token=' + TOKEN);
  await page.waitForFunction(() => document.getElementById('heroTitle').textContent === '家庭直连已暂停');
  assert.equal(await textOf('#btnPower'), '开启直连');
  assert.equal(new URL(page.url()).searchParams.has('token'), false);
  await shot('01-core-stopped');

  await page.click('#btnPower');
  await page.waitForFunction(() => document.getElementById('btnPower').textContent === '暂停直连');
  const toggles = apiRequests('/api/toggle');
  assert.equal(toggles.length, 1);
  assert.deepEqual(JSON.parse(toggles[0].body), { enabled: true });
  assert.equal(toggles[0].headers['x-relay-token'], TOKEN);
  // Every API request of the page carried the token: fetches in the header,
  // the event stream and images in the query.
  for (const r of requests) {
    if (!r.path.startsWith('/api/')) continue;
    assert.ok(r.headers['x-relay-token'] === TOKEN || r.query.get('token') === TOKEN, r.method + ' ' + r.path);
  }
  const st = await api('GET', '/api/state');
  assert.equal(st.json.isRunning, true);
});

test('running without a phone: consoles listed, a forged name shown as text', async () => {
  await waitFor(async () => (await api('GET', '/api/state')).json.discoveredHosts.length > 0);
  await page.waitForFunction(() => document.querySelectorAll('#hostList .host-name').length > 0);
  assert.equal(await page.locator('#playingStrip').isHidden(), true);
  const names = await page.locator('#hostList .host-name').allTextContents();
  assert.deepEqual(names, [FORGED]);
  assert.equal(await page.locator('#hostList img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await shot('02-core-running-console');
});

test('running with a phone: the playing hero names the client', async () => {
  const phone = spawn(PHONE, ['ping', '--count', '60', '--interval', '250', '--name', '测试手机 <b>x</b>',
    '--to', RELAY_ADDR, PHONE_CONFIG], { stdio: 'ignore' });
  try {
    await page.waitForFunction(() => document.getElementById('heroTitle').textContent === '手机正在远程游玩', null,
      { timeout: 10000 });
    assert.equal(await textOf('#playingName'), '测试手机 <b>x</b>');
    assert.equal(await page.locator('#playingStrip b').count(), 0);
    const st = await api('GET', '/api/state');
    assert.equal(st.json.activeClientName, '测试手机 <b>x</b>');
    assert.match(st.json.activeClientAddress, /^192\.168\.78\.1:\d+$/);
    await shot('03-core-playing');
  } finally {
    phone.kill('SIGTERM');
  }
});

test('the QR image is reloaded once per pairing change, not per event', async () => {
  await page.waitForFunction(() => /^\/api\/qr\.svg\?v=/.test(document.getElementById('qrImg').getAttribute('src') || ''));
  const before = apiRequests('/api/qr.svg').length;
  const first = await page.locator('#qrImg').getAttribute('src');
  // Events arrive about once a second: three of them change nothing.
  await page.waitForTimeout(3200);
  assert.equal(apiRequests('/api/qr.svg').length, before);

  await page.click('#btnDrawer');
  await page.click('#tabSettings');
  await page.click('#btnRegen');
  await page.click('#btnConfirmRegen');
  await toastIs('已重置配对密钥，请重新扫码配对');
  await waitFor(() => apiRequests('/api/qr.svg').length === before + 1);
  await page.waitForTimeout(2200);
  assert.equal(apiRequests('/api/qr.svg').length, before + 1);
  assert.notEqual(await page.locator('#qrImg').getAttribute('src'), first);
  await page.keyboard.press('Escape');
  await shot('04-core-new-pairing');
});

test('a name being typed survives incoming events', async () => {
  await page.click('#btnDrawer');
  await page.click('#tabSettings');
  await page.fill('#nameInput', '书房的小主机');
  await page.waitForTimeout(2500);  // two or three events
  assert.equal(await page.inputValue('#nameInput'), '书房的小主机');
  await shot('05-core-typing');
  await page.click('#btnSaveName');
  await toastIs('名称已保存');
  assert.equal((await api('GET', '/api/state')).json.relayName, '书房的小主机');
});

test('invalid port text gives the port toast and sends no request', async () => {
  const before = apiRequests('/api/services').length;
  await page.fill('#extraTCP', '22；8080');
  await page.click('#btnSaveServices');
  await toastIs('无效端口号：22；8080（须为 1-65535）');
  await page.fill('#extraTCP', '70000');
  await page.click('#btnSaveServices');
  await toastIs('无效端口号：70000（须为 1-65535）');
  assert.equal(apiRequests('/api/services').length, before);
  await shot('06-core-port-toast');
  await page.keyboard.press('Escape');
});

test('the guide and card dialogs show the core\'s own verdict', async () => {
  const st = (await api('GET', '/api/state')).json;
  await page.click('#btnDiagTop');
  assert.equal(await textOf('#diagCode'), st.triageCode);
  assert.equal(await textOf('#diagHeadline'), st.healthHeadline);
  assert.ok((await page.locator('#diagGrid dt').count()) > 0);
  await shot('07-core-card');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#diagModal').isHidden(), true);

  // Without IPv6 or a router mapping the core advises: the banner leads to
  // the guide.
  if (await page.locator('#bannerGuide').isVisible()) {
    assert.equal(await textOf('#bannerTitle'), st.healthHeadline);
    await page.click('#bannerGuide');
    assert.equal(await page.locator('#guideModal').isVisible(), true);
    assert.ok((await textOf('#guideTitle')).length > 0);
    assert.ok((await page.locator('#guideSteps li').count()) > 0);
    assert.equal(await textOf('#guidePill'), st.healthHeadline);
    await shot('08-core-guide');
    await page.keyboard.press('Escape');
  } else {
    assert.equal(st.healthTier, 'great');
  }
});
