// The console page in Chromium against the stand-in console server: each
// test scripts a UIState, drives the page like a user and checks what it
// shows and what it sends. A screenshot of each state goes to
// OMBRIX_SCREENSHOT_DIR (default: a folder in the system's temp dir).
'use strict';

const { test, before, after, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { StandInServer, baseState } = require('./stand_in_server');

const TOKEN = 'a3f1c9d2e4b5a6978877665544332211ffeeddccbbaa9988';
const ASSETS = path.resolve(process.env.OMBRIX_ASSETS_DIR || path.join(__dirname, '../../src/webui/assets'));
const CHROMIUM = process.env.OMBRIX_CHROMIUM || '/usr/bin/chromium';
const SHOTS = process.env.OMBRIX_SCREENSHOT_DIR || path.join(os.tmpdir(), 'ombrix-browser-screenshots');
fs.mkdirSync(SHOTS, { recursive: true });

const FORGED = '<img src=x onerror="window.__pwned=1">';

let browser;
let server;
let context;
let page;

before(async () => {
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-gpu'] });
});

after(async () => {
  if (browser) await browser.close();
});

beforeEach(async () => {
  server = new StandInServer({ assetsDir: ASSETS, token: TOKEN });
  await server.start();
  context = await browser.newContext({ viewport: { width: 760, height: 1200 }, locale: 'zh-CN' });
  // Clipboard writes are recorded instead of reaching the system clipboard.
  await context.addInitScript(() => {
    window.__copied = [];
    Object.defineProperty(navigator, 'clipboard', {
      configurable: true,
      value: { writeText: (t) => { window.__copied.push(t); return Promise.resolve(); } },
    });
  });
  page = await context.newPage();
  page.on('pageerror', (err) => { throw err; });
});

afterEach(async () => {
  if (context) await context.close();
  if (server) await server.close();
});

async function open(state) {
  server.setState(state);
  await page.goto(server.base + '/?token=' + TOKEN);
  await page.waitForFunction(() => document.getElementById('heroTitle').textContent.length > 0 &&
    performance.getEntriesByName('ombrix-first-render').length > 0);
  // The event stream is open once the server holds it.
  await waitFor(() => server.streams.size > 0);
}

async function waitFor(cond, ms = 5000) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error('timed out waiting');
    await new Promise((r) => setTimeout(r, 20));
  }
}

async function shot(name) {
  await page.screenshot({ path: path.join(SHOTS, name + '.png'), fullPage: true });
}

const textOf = (sel) => page.locator(sel).textContent();

async function pushAndSettle(fields) {
  if (fields) server.update(fields);
  server.push();
  // A tick of the page's event loop for the event to be rendered.
  await page.waitForTimeout(80);
}

test('stopped relay: paused hero, power button starts it, every request carries the token', async () => {
  await open(baseState({
    isRunning: false, serviceUptimeSec: 0, healthTier: 'blocked', healthHeadline: '家庭直连已暂停',
    healthSummary: '开启后，出门用手机流量也能连回家玩 PS5', triageScenario: 'localHostBlocker', triageCode: '#RELAY_STOPPED',
  }));
  assert.equal(await textOf('#heroTitle'), '家庭直连已暂停');
  assert.equal(await textOf('#heroSubtitle'), '开启后，出门用手机流量也能连回家玩 PS5');
  assert.equal(await textOf('#btnPower'), '开启直连');
  assert.equal(await page.locator('#btnRefresh').isDisabled(), true);
  assert.equal(await page.evaluate(() => document.body.classList.contains('state-off')), true);
  assert.equal(await page.locator('#actionBanner').isHidden(), true);
  // The token left the address bar.
  assert.equal(new URL(page.url()).searchParams.has('token'), false);
  await shot('01-stopped');

  await page.click('#btnPower');
  await page.waitForFunction(() => document.getElementById('btnPower').textContent === '暂停直连');
  const toggles = server.apiRequests('/api/toggle');
  assert.equal(toggles.length, 1);
  assert.deepEqual(JSON.parse(toggles[0].body), { enabled: true });
  assert.match(toggles[0].contentType, /^application\/json/);
  assert.equal(toggles[0].headerToken, TOKEN);
  assert.equal(await textOf('#heroTitle'), '已就绪，出门随时可连');
  assert.equal(await page.locator('#btnRefresh').isDisabled(), false);

  await page.click('#btnRefresh');
  await page.waitForFunction(() => document.getElementById('toast').textContent === '正在刷新家里主机与网络状态…');

  // Every request reached the server authorised; fetches carry the header,
  // the event stream and images (which cannot) carry the query parameter.
  for (const r of server.requests) {
    assert.equal(r.authorized, true, r.method + ' ' + r.path);
    if (r.path.startsWith('/api/')) {
      const carries = r.headerToken === TOKEN || r.query.token === TOKEN;
      assert.ok(carries, 'token missing on ' + r.method + ' ' + r.path);
    }
    if (r.method === 'POST') {
      assert.equal(r.headerToken, TOKEN, r.path);
      assert.match(r.contentType, /^application\/json/, r.path);
    }
  }
  assert.equal(server.apiRequests('/api/state')[0].headerToken, TOKEN);
  assert.equal(server.apiRequests('/api/events')[0].query.token, TOKEN);
});

test('running without a phone: ready hero, consoles and outside texts shown as text only', async () => {
  await open(baseState({
    discoveredHosts: [
      { hostID: 'A1', name: FORGED, ip: '192.168.31.50', kind: 'PS5', state: 'ready', runningAppName: '<b>Astro</b><script>window.__pwned=2</script>' },
      { hostID: 'A2', name: '', ip: '192.168.31.51', kind: 'PS4', state: 'standby' },
      { hostID: 'A3', name: '书房 PS5 🎮', ip: '192.168.31.52', kind: 'PS5', state: 'unknown' },
    ],
    routerDescription: FORGED,
    lastDisconnectedClient: '<i onmouseover=alert(1)>phone</i>',
    lastDisconnectedSec: 65,
    lastConsoleScanSec: 7,
    wolDevices: [{ id: 'w1', name: FORGED, mac: 'AA:BB:CC:DD:EE:FF', ip: '192.168.31.9', broadcastIP: '' }],
  }));
  assert.equal(await textOf('#heroTitle'), '已就绪，出门随时可连');
  assert.equal(await textOf('#heroSubtitle'), '已找到家里 PS5 · Mac已就绪');
  assert.equal(await textOf('#channelPill'), 'IPv6 + UPnP 双通道');
  assert.equal(await page.evaluate(() => document.body.classList.contains('state-ready')), true);

  const names = await page.locator('#hostList .host-name').allTextContents();
  assert.deepEqual(names, [FORGED, 'PS5', '书房 PS5 🎮']);
  const notes = await page.locator('#hostList .host-info .note').allTextContents();
  assert.equal(notes[0], '正在运行：<b>Astro</b><script>window.__pwned=2</script>');
  assert.equal(notes[1], '已自动发现家里主机 · 随时可远程唤醒');
  assert.deepEqual(await page.locator('#hostList .pill').allTextContents(), ['开机', '待机', '在线']);
  assert.equal(await page.locator('#hostList img, #hostList script, #hostList b').count(), 0);
  // When the relay last scanned for consoles, under the list.
  assert.equal(await textOf('#hostsScanned'), '上次扫描：7 秒前');

  await page.click('#btnDrawer');
  assert.equal(await textOf('#rowRouter'), '小米/Redmi · ' + FORGED + ' · http://192.168.31.1');
  assert.equal(await textOf('#rowClient'), '上次：<i onmouseover=alert(1)>phone</i>（00:01:05）');
  assert.equal(await textOf('#rowUptime'), '运行中 · 01:02:05');
  assert.equal(await textOf('#rowHosts'), FORGED + '、PS5、书房 PS5 🎮');
  assert.equal(await page.locator('#rowFirewallRow').isHidden(), true);  // only on Windows
  await shot('02-drawer-status');
  await page.click('#tabSettings');
  assert.equal(await page.locator('#wolList .wol-name').textContent(), FORGED);
  assert.equal(await page.locator('#wolList .note').textContent(), 'AA:BB:CC:DD:EE:FF · 192.168.31.9');
  assert.equal(await page.locator('#paneSettings img, #drawer i').count(), 0);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#drawer').isHidden(), true);

  await page.waitForTimeout(100);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await shot('03-running-consoles');
});

test('running with a phone: playing hero with the client and its time', async () => {
  await open(baseState({ activeClientName: '小明的 iPhone <img src=x>', activeSessionSec: 3900, activeSessionCount: 1 }));
  assert.equal(await textOf('#heroTitle'), '手机正在远程游玩');
  assert.equal(await textOf('#heroSubtitle'), '正在转发家里 PS5 画面 · 保持Mac开启即可');
  assert.equal(await textOf('#playingName'), '小明的 iPhone <img src=x>');
  assert.equal(await textOf('#playingTime'), '已游玩 1 小时 5 分');
  assert.equal(await page.locator('#playingStrip img').count(), 0);
  assert.equal(await page.evaluate(() => document.body.classList.contains('state-playing')), true);
  assert.equal(await page.locator('#channelPill').isHidden(), true);
  await pushAndSettle({ activeSessionSec: 30 });
  assert.equal(await textOf('#playingTime'), '刚刚连入');
  await pushAndSettle({ activeSessionSec: 7200 });
  assert.equal(await textOf('#playingTime'), '已游玩 2 小时');
  await shot('04-playing');
});

test('alert and advisory banners follow the tier and scenario', async () => {
  await open(baseState({
    goos: 'windows', firewallAllowed: false, healthTier: 'actionNeeded', healthHeadline: '还差一步即可使用',
    healthSummary: '需要放行系统网络权限后，出门才能连回家', triageScenario: 'localHostBlocker', triageCode: '#RELAY_HOST_FIREWALL',
  }));
  assert.equal(await textOf('#bannerTitle'), '还差一步：需要放行系统网络权限');
  assert.equal(await page.locator('#bannerFirewall').isVisible(), true);
  await page.click('#bannerFirewall');
  await page.waitForFunction(() => document.getElementById('toast').textContent === '已放行系统网络权限');
  assert.equal(server.apiRequests('/api/firewall').length, 1);

  await pushAndSettle({ goos: 'darwin', firewallAllowed: true, healthTier: 'actionNeeded', healthHeadline: '还没找到家里的 PS5',
    healthSummary: 'PS5 可能未开遥控游玩，或与这台设备不在同一路由器下', triageScenario: 'crossSubnetNoPS5',
    triageCode: '#RELAY_CROSS_SUBNET_NO_PS5', discoveredHosts: [], lastConsoleScanSec: 125 });
  assert.equal(await textOf('#hostsScanned'), '上次扫描：2 分钟前');
  assert.equal(await textOf('#bannerTitle'), '还没找到家里的 PS5');
  assert.equal(await textOf('#bannerGuide'), '排查找不到 PS5');
  assert.equal(await textOf('#hostsEmpty .empty-title'), '还没找到家里的 PS5');
  assert.equal(await page.evaluate(() => document.body.classList.contains('state-alert')), true);

  await pushAndSettle({ lastError: '端口 49295 已被其他程序占用' });
  assert.equal(await textOf('#bannerTitle'), '服务出现异常');
  assert.equal(await textOf('#bannerText'), '端口 49295 已被其他程序占用');
  assert.equal(await page.locator('#bannerGuide').isHidden(), true);
  await shot('05-alert');
});

test('the QR image is fetched once per pairing change, not once per event', async () => {
  await open(baseState());
  await waitFor(() => server.apiRequests('/api/qr.svg').length === 1);
  for (let i = 0; i < 4; i++) await pushAndSettle({ serviceUptimeSec: 3726 + i });
  assert.equal(server.apiRequests('/api/qr.svg').length, 1);
  const first = await page.locator('#qrImg').getAttribute('src');
  assert.match(first, /^\/api\/qr\.svg\?v=\d+&token=/);

  await page.click('#btnDrawer');
  await page.click('#tabSettings');
  await page.click('#btnRegen');
  assert.equal(await textOf('#confirmTitle'), '重新生成配对密钥？');
  await page.click('#btnConfirmRegen');
  await page.waitForFunction(() => document.getElementById('toast').textContent === '已重置配对密钥，请重新扫码配对');
  await waitFor(() => server.apiRequests('/api/qr.svg').length === 2);
  for (let i = 0; i < 3; i++) await pushAndSettle({ serviceUptimeSec: 3800 + i });
  assert.equal(server.apiRequests('/api/qr.svg').length, 2);
  assert.notEqual(await page.locator('#qrImg').getAttribute('src'), first);
  assert.equal(await page.locator('#qrZoomImg').getAttribute('src'), await page.locator('#qrImg').getAttribute('src'));

  // Zoom dialog; Escape closes exactly one layer at a time.
  await page.keyboard.press('Escape');  // drawer
  await page.click('#qrButton');
  assert.equal(await textOf('#qrModalTitle'), 'iPhone 扫码配对');
  await shot('06-qr-zoom');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#qrModal').isHidden(), true);
});

test('a name being typed survives incoming events until it is saved', async () => {
  await open(baseState({ platform: 'linux', goos: 'linux' }));
  await page.click('#btnDrawer');
  await page.click('#tabSettings');
  assert.equal(await textOf('#nameLabel'), '这台Linux 主机的名称');
  assert.equal(await page.inputValue('#nameInput'), '客厅 Mac');
  await page.fill('#nameInput', '  书房的小主机 ');
  for (let i = 0; i < 3; i++) await pushAndSettle({ relayName: '别处改的名字' + i });
  assert.equal(await page.inputValue('#nameInput'), '  书房的小主机 ');
  await page.click('#btnSaveName');
  await page.waitForFunction(() => document.getElementById('toast').textContent === '名称已保存');
  const cfg = server.apiRequests('/api/config');
  assert.equal(cfg.length, 1);
  assert.deepEqual(JSON.parse(cfg[0].body), { name: '书房的小主机', port: 49295, customHost: '', signalURL: '' });
  // Saved: later states fill the field again.
  await pushAndSettle({ relayName: '新名字' });
  assert.equal(await page.inputValue('#nameInput'), '新名字');
});

test('invalid port text gives the port message and sends nothing; valid text is de-duplicated', async () => {
  await open(baseState({ maxConcurrentSessions: 5 }));
  await page.click('#btnDrawer');
  await page.click('#tabSettings');
  // A limit from the core that is not among the options gets one.
  assert.equal(await page.inputValue('#maxSessions'), '5');
  assert.equal(await page.locator('#maxSessions option[value="5"]').textContent(), '5 台同时连接');

  await page.fill('#extraTCP', '22；8080');
  await page.click('#btnSaveServices');
  await page.waitForFunction(() => document.getElementById('toast').textContent === '无效端口号：22；8080（须为 1-65535）');
  await page.fill('#extraTCP', '70000');
  await page.click('#btnSaveServices');
  await page.waitForFunction(() => document.getElementById('toast').textContent === '无效端口号：70000（须为 1-65535）');
  assert.equal(server.apiRequests('/api/services').length, 0);
  await shot('07-port-toast');

  await page.fill('#extraTCP', '22, 22 ,8080');
  await page.fill('#extraUDP', ' ');
  await page.check('#presetChecks input[value="xbox"]');
  await page.check('#presetChecks input[value="moonlight"]');
  await page.selectOption('#maxSessions', '4');
  await page.click('#btnSaveServices');
  await page.waitForFunction(() => document.getElementById('toast').textContent === '已保存通用直连场景与并发配置');
  const reqs = server.apiRequests('/api/services');
  assert.equal(reqs.length, 1);
  assert.deepEqual(JSON.parse(reqs[0].body), {
    servicePresets: ['ps5', 'moonlight', 'xbox'], extraTCPPorts: [22, 8080], extraUDPPorts: [], maxConcurrentSessions: 4,
  });

  // Wake-on-LAN needs a MAC; failures from the core show their text.
  await page.click('#btnSaveWol');
  await page.waitForFunction(() => document.getElementById('toast').textContent === '请输入设备网卡 MAC 地址');
  assert.equal(server.apiRequests('/api/wol/devices').length, 0);
  server.failNext('/api/wol/devices', 400, 'MAC 地址格式无效');
  await page.fill('#wolMac', 'zz');
  await page.click('#btnSaveWol');
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'MAC 地址格式无效');
  assert.equal(await page.inputValue('#wolMac'), 'zz');
});

test('auto-start shows on Linux with the reported state and reverts on failure', async () => {
  await open(baseState({ platform: 'linux', goos: 'linux', autoStart: true }));
  assert.equal(await page.locator('#autoStartCard').isVisible(), true);
  assert.equal(await page.isChecked('#autoStartToggle'), true);
  server.failNext('/api/autostart', 500, '无法写入自启动项');
  await page.click('#autoStartToggle');
  await page.waitForFunction(() => document.getElementById('toast').textContent === '无法写入自启动项');
  assert.equal(await page.isChecked('#autoStartToggle'), true);
  await page.click('#autoStartToggle');
  await page.waitForFunction(() => document.getElementById('toast').textContent === '已关闭开机自启动');
  assert.equal(await page.isChecked('#autoStartToggle'), false);
  const reqs = server.apiRequests('/api/autostart');
  assert.deepEqual(reqs.map((r) => JSON.parse(r.body)), [{ enabled: false }, { enabled: false }]);
  await shot('08-linux-autostart');
});

test('guide dialog: IPv6 steps for the brand, fallback view and back, links only http(s)', async () => {
  await open(baseState({
    globalIPv6s: [], isDoubleNAT: true, routerWANIPv4: '192.168.1.3', healthTier: 'advisory',
    healthHeadline: '本地已就绪，但家里两层路由可能拦住 5G',
    healthSummary: '检测到光猫与路由器双层结构且无公网 IPv6，建议花 2 分钟按指引开启 IPv6',
    triageScenario: 'doubleNATNoIPv6', triageCode: '#RELAY_NO_V6_DOUBLE_NAT',
  }));
  assert.equal(await textOf('#bannerTitle'), '本地已就绪，但家里两层路由可能拦住 5G');
  assert.equal(await textOf('#bannerGuide'), '2 分钟优化指引');
  await page.click('#bannerGuide');
  assert.equal(await textOf('#guideTitle'), '2 分钟开启路由器 IPv6，打通出门 5G 直连');
  assert.equal(await textOf('#guideSubtitle'), '开启 IPv6 后手机 5G 可直接穿回家里（无需公网 IPv4，也不改家里网线）：');
  assert.equal(await textOf('#guidePill'), '本地已就绪，但家里两层路由可能拦住 5G');
  assert.equal(await textOf('#guideBrands .brand-pill.selected'), '小米/Redmi');
  assert.equal(await page.locator('#guideBrands .brand-pill').count(), 7);
  assert.equal(await page.locator('#guideCarrier').isVisible(), true);
  assert.equal(await textOf('#carrierScript'), '你好，请帮我免费开通家里宽带的 IPv6 功能');
  const steps = await page.locator('#guideSteps li').allTextContents();
  assert.equal(steps.length, 4);
  assert.match(steps[0], /有线中继（AP）/);  // the double-NAT wording
  assert.match(steps[3], /我改好了，立即复检/);
  assert.equal(await textOf('#guideAdminURL'), 'http://192.168.31.1');
  const link = page.locator('#guideAdminLink');
  assert.equal(await link.getAttribute('href'), 'http://192.168.31.1/');
  assert.equal(await link.getAttribute('rel'), 'noopener noreferrer');
  assert.equal(await link.getAttribute('target'), '_blank');
  await shot('09-guide');

  await page.click('#guideBrands .brand-pill[data-brand="openwrt"]');
  assert.equal(await textOf('#guideBrands .brand-pill.selected'), 'OpenWrt/软路由');
  assert.match((await page.locator('#guideSteps li').allTextContents())[0], /NDP 代理/);

  await page.click('#btnGuideFallback');
  assert.equal(await textOf('#guideTitle'), '进不去路由器 / 合租校园网？试试这些现成方案');
  assert.equal(await page.locator('#guideBrandBox').isHidden(), true);
  assert.equal(await page.locator('#guideCarrier').isHidden(), true);
  assert.equal(await page.locator('#guideAdminRow').isHidden(), true);
  assert.equal(await page.locator('#guideSteps li').count(), 4);
  assert.equal(await textOf('#btnGuideFallback'), '返回网络设置指引');
  await shot('10-guide-fallback');
  await page.click('#btnGuideFallback');
  assert.equal(await textOf('#guideTitle'), '2 分钟开启路由器 IPv6，打通出门 5G 直连');

  // Re-rendered on every new state while open; a script address is never a link.
  await pushAndSettle({ routerAdminURL: 'javascript:window.__pwned=3' });
  assert.equal(await page.locator('#guideAdminLink').isHidden(), true);
  assert.equal(await page.locator('#guideAdminLink').getAttribute('href'), null);

  await page.click('#btnRecheck');
  await page.waitForFunction(() => document.getElementById('btnRecheck').textContent === '正在刷新检测…');
  await page.waitForFunction(() => document.getElementById('toast').textContent === '已触发网络与主机复检');
  await page.waitForFunction(() => document.getElementById('btnRecheck').textContent === '我改好了，立即复检', null, { timeout: 5000 });
  assert.equal(server.apiRequests('/api/refresh').length, 1);
  await waitFor(() => server.apiRequests('/api/state').length === 2);

  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#guideModal').isHidden(), true);
  const privacy = page.locator('#privacyLink');
  assert.equal(await privacy.getAttribute('rel'), 'noopener noreferrer');
  assert.match(await privacy.getAttribute('href'), /^https:\/\//);
});

test('diagnostic card dialog: masked preview, 280-point copy, layers close in order', async () => {
  // A long card (230 code points), so that a note pushes the copy past 280.
  const head = '[Ombrix诊断] #RELAY_OK\n';
  const longCard = head + '网络:IPv6=1(2408:*)|双层=否|'.repeat(10).slice(0, 230 - head.length);
  assert.equal(Array.from(longCard).length, 230);
  await open(baseState({
    compactDiagnosticText: longCard,
    externalIPv4: '203.0.113.7', natSymmetric: true, clockDriftSec: -3, knocksReceived: 7, knocksDroppedClock: 2, punchesSent: 40,
    discoveredHosts: [{ hostID: 'A1', name: FORGED, ip: '192.168.31.50', kind: 'PS5', state: 'standby' }],
  }));
  await page.click('#btnDiagTop');
  assert.equal(await textOf('#diagTitle'), '诊断求助卡（3 种快速反馈方式）');
  assert.equal(await textOf('#diagCode'), '#RELAY_OK');
  assert.equal(await textOf('#diagHeadline'), '已就绪，出门随时可连');
  const labels = await page.locator('#diagGrid dt').allTextContents();
  const values = await page.locator('#diagGrid dd').allTextContents();
  const card = Object.fromEntries(labels.map((l, i) => [l, values[i]]));
  assert.deepEqual(card, {
    基站: 'Mac v3.2.0 · 在线 01:02:05',
    家里主机: '1 台 (' + FORGED + ')',
    '公网 IPv6': '1 个 (2408:*)',
    '外网 IPv4': '203.0.*.* (对称 NAT)',
    '双层 NAT / UPnP': '否 / 已通',
    路由器: '小米/Redmi · Xiaomi Router AX3000',
    '防火墙 / 代理': '无需 / 关闭',
    打洞与时钟: '收敲门 7（时钟丢 2）· 打洞 40',
  });
  assert.equal(await page.locator('#diagGrid img').count(), 0);
  await shot('11-diag-card');

  // A note that makes the text longer than 280 code points is cut at exactly 280.
  await page.fill('#diagNote', '🎮'.repeat(60));  // 120 UTF-16 units, the field's limit
  await page.click('#btnDiagCopy');
  await page.waitForFunction(() => document.getElementById('toast').textContent === '已复制精简诊断单，可直接粘贴发送');
  const copied = await page.evaluate(() => window.__copied[window.__copied.length - 1]);
  assert.equal(Array.from(copied).length, 280);
  assert.equal(copied, longCard + '\n备注:' + '🎮'.repeat(46));
  assert.ok(!/[\uD800-\uDBFF]$/.test(copied), 'the cut split an emoji');

  // Saving the image draws the card and downloads it.
  const download = page.waitForEvent('download');
  await page.click('#btnDiagPNG');
  const d = await download;
  assert.match(d.suggestedFilename(), /^Ombrix-诊断卡-\d+\.png$/);
  const png = fs.readFileSync(await d.path());
  assert.equal(png.readUInt32BE(16), 800);
  assert.equal(png.readUInt32BE(20), 840);
  fs.writeFileSync(path.join(SHOTS, '12-diag-card-image.png'), png);

  // Guide over card? The card was opened from the top bar; open the drawer
  // behind it and check Escape closes the card first, then the drawer.
  await page.evaluate(() => { document.getElementById('drawer').hidden = false; });
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#diagModal').isHidden(), true);
  assert.equal(await page.locator('#drawer').isVisible(), true);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#drawer').isHidden(), true);

  // The backdrop closes its dialog; the card itself does not.
  await page.click('#btnDiagTop');
  await page.click('#diagTitle');
  assert.equal(await page.locator('#diagModal').isVisible(), true);
  await page.mouse.click(5, 5);
  assert.equal(await page.locator('#diagModal').isHidden(), true);
});

test('first render with 32 consoles and 16 sessions of history (printed, not asserted)', async () => {
  const hosts = [];
  for (let i = 0; i < 32; i++) {
    hosts.push({ hostID: 'H' + i, name: 'PS5-' + i + ' 客厅', ip: '192.168.31.' + (100 + i), kind: i % 2 ? 'PS4' : 'PS5',
      state: ['ready', 'standby', 'unknown'][i % 3], runningAppName: i % 4 === 0 ? 'Astro Bot' : undefined });
  }
  const logs = [];
  for (let s = 0; s < 16; s++) {
    logs.push('10:' + String(s).padStart(2, '0') + ':00 手机 iPhone-' + s + ' 已连接');
    logs.push('10:' + String(s).padStart(2, '0') + ':30 手机 iPhone-' + s + ' 已断开（本次 00:00:30）');
  }
  const wol = [];
  for (let i = 0; i < 8; i++) wol.push({ id: 'w' + i, name: '设备' + i, mac: 'AA:BB:CC:DD:EE:0' + i, ip: '', broadcastIP: '' });
  const st = baseState({ discoveredHosts: hosts, logs, totalSessions: 16, totalConnectedSec: 480,
    lastDisconnectedClient: 'iPhone-15', lastDisconnectedSec: 30, wolDevices: wol });
  const runs = [];
  for (let i = 0; i < 3; i++) {
    await open(st);
    runs.push(await page.evaluate(() => {
      const nav = performance.getEntriesByType('navigation')[0];
      const mark = performance.getEntriesByName('ombrix-first-render')[0];
      return { firstRenderMs: mark.startTime, domContentLoadedMs: nav.domContentLoadedEventEnd };
    }));
    assert.equal(await page.locator('#hostList .host-row').count(), 32);
  }
  await shot('13-32-consoles');
  const fmt = (k) => runs.map((r) => r[k].toFixed(1)).join(' / ');
  console.log('# first render, 32 consoles + 16 sessions of history (ms since navigation, 3 loads): ' + fmt('firstRenderMs') +
    '; DOMContentLoaded: ' + fmt('domContentLoadedMs'));
});

test('tokenless LAN access: no request carries a token and all calls work', async () => {
  await server.close();
  server = new StandInServer({ assetsDir: ASSETS, token: '' });
  await server.start();
  server.setState(baseState({ isRunning: false }));
  await page.goto(server.base + '/');
  await page.waitForFunction(() => document.getElementById('heroTitle').textContent === '家庭直连已暂停');
  await page.click('#btnPower');
  await page.waitForFunction(() => document.getElementById('btnPower').textContent === '暂停直连');
  await waitFor(() => server.apiRequests('/api/events').length > 0 && server.apiRequests('/api/qr.svg').length > 0);
  for (const r of server.requests) {
    assert.equal(r.headerToken, '', r.path);
    assert.equal(r.query.token, undefined, r.path);
  }
});

test('the desktop shell gets the five-field summary once per real change', async () => {
  await context.addInitScript(() => {
    window.__shell = [];
    window.webkit = { messageHandlers: { relayState: { postMessage: (m) => window.__shell.push(m) } } };
  });
  await open(baseState({ autoStart: true }));
  for (let i = 0; i < 3; i++) await pushAndSettle({ serviceUptimeSec: 4000 + i });
  let msgs = await page.evaluate(() => window.__shell);
  assert.deepEqual(msgs, [{ isRunning: true, boundPort: 49295, activeClientName: '', pairingURL: 'lumenwick://relay?d=AAAA', autoStart: true }]);
  await pushAndSettle({ activeClientName: 'iPhone' });
  await pushAndSettle({ serviceUptimeSec: 5000 });
  msgs = await page.evaluate(() => window.__shell);
  assert.equal(msgs.length, 2);
  assert.equal(msgs[1].activeClientName, 'iPhone');
});

test('guide titles and sections follow the triage scenario and code', async () => {
  const cases = [
    { scenario: 'crossSubnetNoPS5', code: '#RELAY_CROSS_SUBNET_NO_PS5', title: '还没找到家里的 PS5（跨网段或未开开关）', brands: true, carrier: false },
    { scenario: 'localHostBlocker', code: '#RELAY_HOST_TUN_PROXY', title: '检测到电脑代理 / 加速器运行中', brands: false, carrier: false },
    { scenario: 'localHostBlocker', code: '#RELAY_CLOCK_DRIFT', title: '电脑系统时间偏差较大', brands: false, carrier: false },
    { scenario: 'localHostBlocker', code: '#RELAY_HOST_FIREWALL', title: '检查本机权限与防休眠设置', brands: false, carrier: false },
    { scenario: 'hasIPv6ButBlocked', code: '#RELAY_OK', title: '家里已有 IPv6，检查防火墙拦截', brands: true, carrier: false },
    { scenario: 'cgnatSymmetricNoIPv6', code: '#RELAY_NO_V6_SYMMETRIC', title: '开启路由器 IPv6，绕开运营商共享内网限制', brands: true, carrier: true },
    { scenario: 'mobileCellularOrSignalingBlocked', code: '#RELAY_SIGNAL_UNSTABLE', title: '2 分钟开启路由器 IPv6，打通出门 5G 直连', brands: true, carrier: true },
  ];
  await open(baseState({ healthTier: 'advisory', healthHeadline: '本地已就绪，建议开启 IPv6 或 UPnP', routerBrand: 'nosuchbrand' }));
  for (const c of cases) {
    await pushAndSettle({ triageScenario: c.scenario, triageCode: c.code });
    await page.click('#bannerGuide');
    assert.equal(await textOf('#guideTitle'), c.title, c.code);
    assert.equal(await page.locator('#guideBrandBox').isVisible(), c.brands, c.code);
    assert.equal(await page.locator('#guideCarrier').isVisible(), c.carrier, c.code);
    const steps = await page.locator('#guideSteps li').allTextContents();
    assert.match(steps[steps.length - 1], /我改好了，立即复检/);
    if (c.brands) assert.equal(await textOf('#guideBrands .brand-pill.selected'), '光猫/其他');
    assert.equal(await textOf('#guidePill'), '本地已就绪，建议开启 IPv6 或 UPnP');
    await page.click('#btnGuideClose');
  }
});
