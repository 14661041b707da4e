// A small stand-in for the core's console server: serves the real page
// assets and answers the console API in the core's formats (UIState on
// /api/state, "event: state" pushes on /api/events, {ok, error, state}
// action answers), with the state scripted by the test. Every request is
// recorded so tests can check what the page sent.
'use strict';

const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const { URL } = require('node:url');

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
};

// The core writes <, > and & inside strings as \u escapes.
function encodeJSON(value) {
  return JSON.stringify(value).replace(/</g, '\\u003c').replace(/>/g, '\\u003e').replace(/&/g, '\\u0026');
}

// A complete UIState of a running relay without a phone; tests override fields.
function baseState(overrides) {
  const st = {
    isRunning: true,
    platform: 'mac',
    startedAtUnix: 1766121600,
    serviceUptimeSec: 3725,
    boundPort: 49295,
    relayId: 'r-3f9a2c',
    relayName: '客厅 Mac',
    customHost: '',
    signalURL: '',
    effectiveSignalURL: 'https://push.example.net',
    signalingStatus: '跨平台信令已连接',
    punchesSent: 12,
    boundInterface: 'en0',
    lanIPv4: '192.168.31.20',
    globalIPv6s: ['2408:8207:1234:5678::20'],
    externalIPv4: '203.0.113.7',
    stunExternalPort: 49295,
    routerWANIPv4: '203.0.113.7',
    natSymmetric: false,
    isDoubleNAT: false,
    upnpIPv4Mapped: true,
    upnpIPv6Pinhole: false,
    tunProxyActive: false,
    discoveredHosts: [
      { hostID: 'A1', name: '客厅 PS5', ip: '192.168.31.50', kind: 'PS5', state: 'ready' },
    ],
    activeClientDescription: '',
    activeClientName: '',
    activeClientAddress: '',
    activeClientViaIPv6: false,
    activeSessionStartedAt: 0,
    activeSessionSec: 0,
    packetsForwarded: 0,
    bytesForwarded: 0,
    currentBytesPerSecond: 0,
    nackRetransmits: 0,
    fecPacketsSent: 0,
    clientFECRecovered: 0,
    uplinkDuplicatesDropped: 0,
    migrations: 0,
    totalSessions: 0,
    totalConnectedSec: 0,
    lastDisconnectedClient: '',
    lastDisconnectedSec: 0,
    lastError: '',
    pairingURL: 'lumenwick://relay?d=AAAA',
    qrPairingURL: 'lumenwick://relay?d=AAAA',
    firewallHint: 'Ombrix UDP 49295',
    activeSessionCount: 0,
    servicePresets: ['ps5'],
    extraTCPPorts: [],
    extraUDPPorts: [],
    allowedTCPPorts: [],
    allowedUDPPorts: [9295, 9296, 9297, 9302, 9303],
    wolDevices: [],
    maxConcurrentSessions: 1,
    lowMemMode: false,
    routerDescription: 'Xiaomi Router AX3000',
    routerBrand: 'xiaomi',
    routerAdminURL: 'http://192.168.31.1',
    clockDriftSec: 0,
    knocksReceived: 3,
    knocksDroppedClock: 0,
    health: { v: 1, plat: 'mac', ver: '3.2.0', v6Count: 1, v6Prefix: '2408', nat: 'open', doubleNAT: false,
      wanKind: 'public', upnpV4: true, upnpV6: false, lanSubnet: '192.168.31', routerBrand: 'xiaomi',
      tunActive: false, clockDriftSec: 0, sigState: 'ready', knocksRecv: 3, knocksDroppedClock: 0,
      punchesSent: 12, ps5Count: 1, ps5States: ['ready'] },
    healthTier: 'great',
    healthHeadline: '已就绪，出门随时可连',
    healthSummary: 'IPv6 + UPnP 双通道 · 已找到 1 台 PS5',
    triageCode: '#RELAY_OK',
    compactDiagnosticText: '[Ombrix诊断] #RELAY_OK\n结论:已就绪，出门随时可连\n基站:Mac 3.2.0|在线01:02:05|PS5:1台(开机)|防火墙:正常|代理:关',
    logs: ['09:05:31 家庭直连已启动'],
    autoStart: false,
    firewallAllowed: true,
    appVersion: '3.2.0',
    goos: 'darwin',
    lanMode: false,
  };
  return Object.assign(st, overrides || {});
}

class StandInServer {
  constructor({ assetsDir, token = '', tickMs = 0 }) {
    this.assetsDir = assetsDir;
    this.token = token;
    this.tickMs = tickMs;
    this.state = baseState();
    this.requests = [];
    this.streams = new Set();
    this.failures = new Map();  // path -> {status, error}
    this.server = http.createServer((req, res) => this.handle(req, res));
  }

  async start() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.port = this.server.address().port;
    this.base = 'http://127.0.0.1:' + this.port;
    return this.base;
  }

  async close() {
    for (const s of this.streams) s.end();
    this.streams.clear();
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
  }

  setState(overrides) {
    this.state = baseState(overrides);
  }

  update(fields) {
    Object.assign(this.state, fields);
  }

  // One "state" event to every open stream, as a change notification does.
  push() {
    for (const res of this.streams) res.write('event: state\ndata: ' + encodeJSON(this.state) + '\n\n');
  }

  failNext(pathname, status, error) {
    this.failures.set(pathname, { status, error });
  }

  apiRequests(pathname) {
    return this.requests.filter((r) => r.path === pathname);
  }

  authorized(url, req) {
    if (!this.token) return true;
    if (url.searchParams.get('token') === this.token) return true;
    if (req.headers['x-relay-token'] === this.token) return true;
    const cookie = req.headers.cookie || '';
    const m = cookie.split(/;\s*/).find((c) => c.startsWith('ombrix_token='));
    return !!m && m.slice('ombrix_token='.length) === this.token;
  }

  handle(req, res) {
    const url = new URL(req.url, 'http://127.0.0.1');
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      const rec = {
        method: req.method,
        path: url.pathname,
        query: Object.fromEntries(url.searchParams),
        headerToken: req.headers['x-relay-token'] || '',
        cookie: req.headers.cookie || '',
        contentType: req.headers['content-type'] || '',
        body,
        authorized: this.authorized(url, req),
      };
      this.requests.push(rec);
      this.route(url, req, res, rec);
    });
  }

  sendJSON(res, status, value) {
    res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end(encodeJSON(value) + '\n');
  }

  sendText(res, status, text) {
    res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8' });
    res.end(text + '\n');
  }

  serveAsset(res, name, extraHeaders) {
    const file = path.join(this.assetsDir, path.normalize('/' + name).slice(1));
    if (!file.startsWith(this.assetsDir) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      this.sendText(res, 404, '404 page not found');
      return;
    }
    res.writeHead(200, Object.assign({
      'Content-Type': CONTENT_TYPES[path.extname(file)] || 'application/octet-stream',
      'Cache-Control': 'no-store',
    }, extraHeaders || {}));
    res.end(fs.readFileSync(file));
  }

  route(url, req, res, rec) {
    const p = url.pathname;
    if (!rec.authorized) {
      this.sendText(res, 401, 'unauthorized');
      return;
    }
    if (!p.startsWith('/api/')) {
      if (p === '/') {
        const headers = {};
        if (this.token && url.searchParams.get('token') === this.token) {
          headers['Set-Cookie'] = 'ombrix_token=' + this.token + '; Path=/; HttpOnly; SameSite=Strict';
        }
        this.serveAsset(res, 'index.html', headers);
        return;
      }
      this.serveAsset(res, p.startsWith('/assets/') ? p.slice('/assets'.length) : p);
      return;
    }
    if (p === '/api/state') return this.sendJSON(res, 200, this.state);
    if (p === '/api/events') return this.openStream(req, res);
    if (p === '/api/qr.svg') {
      res.writeHead(200, { 'Content-Type': 'image/svg+xml; charset=utf-8', 'Cache-Control': 'no-store' });
      res.end('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 29 29" shape-rendering="crispEdges">' +
        '<rect width="29" height="29" fill="#ffffff"/><path fill="#000000" d="M4,4h7v7h-7zM18,4h7v7h-7zM4,18h7v7h-7zM14,14h2v2h-2z"/></svg>');
      return;
    }
    if (p === '/api/logs/export') {
      res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8',
        'Content-Disposition': 'attachment; filename="Ombrix-Mac-20261219-052000.txt"' });
      res.end('Ombrix Mac 日志\n');
      return;
    }
    const actions = ['/api/toggle', '/api/refresh', '/api/config', '/api/services', '/api/wol/devices',
      '/api/wol/delete', '/api/wol/wake', '/api/regenerate-secret', '/api/autostart', '/api/firewall'];
    if (!actions.includes(p)) return this.sendText(res, 404, '404 page not found');
    if (req.method !== 'POST') return this.sendText(res, 405, 'method not allowed');
    const fail = this.failures.get(p);
    if (fail) {
      this.failures.delete(p);
      return this.sendJSON(res, fail.status, { ok: false, error: fail.error });
    }
    let body;
    try {
      body = rec.body ? JSON.parse(rec.body) : {};
    } catch (e) {
      return this.sendText(res, 400, 'invalid character in request body');
    }
    const st = this.state;
    switch (p) {
      case '/api/toggle':
        st.isRunning = !!body.enabled;
        if (!st.isRunning) {
          st.serviceUptimeSec = 0;
          Object.assign(st, { healthTier: 'blocked', healthHeadline: '家庭直连已暂停',
            healthSummary: '开启后，出门用手机流量也能连回家玩 PS5', triageScenario: 'localHostBlocker', triageCode: '#RELAY_STOPPED' });
        } else {
          Object.assign(st, { healthTier: 'great', healthHeadline: '已就绪，出门随时可连',
            healthSummary: 'IPv6 + UPnP 双通道 · 已找到 1 台 PS5', triageCode: '#RELAY_OK' });
          delete st.triageScenario;
        }
        break;
      case '/api/refresh':
        return this.sendJSON(res, 200, { ok: true });
      case '/api/config': {
        const port = body.port || st.boundPort || 49295;
        if (port < 1 || port > 65535) return this.sendJSON(res, 400, { ok: false, error: 'UDP 端口必须在 1 到 65535 之间' });
        st.relayName = String(body.name || '');
        st.boundPort = port;
        break;
      }
      case '/api/services':
        st.servicePresets = body.servicePresets || ['ps5'];
        st.extraTCPPorts = body.extraTCPPorts || [];
        st.extraUDPPorts = body.extraUDPPorts || [];
        if (body.maxConcurrentSessions) st.maxConcurrentSessions = Math.min(8, Math.max(1, body.maxConcurrentSessions));
        break;
      case '/api/wol/devices': {
        const dev = { id: 'w' + (st.wolDevices.length + 1), name: body.name || '', mac: body.mac || '', ip: body.ip || '', broadcastIP: '' };
        st.wolDevices = st.wolDevices.concat([dev]);
        this.sendJSON(res, 200, { ok: true, device: dev, state: st });
        this.push();
        return;
      }
      case '/api/wol/delete':
        st.wolDevices = st.wolDevices.filter((d) => d.id !== body.id);
        break;
      case '/api/regenerate-secret':
        st.pairingURL = 'lumenwick://relay?d=R' + Date.now();
        st.qrPairingURL = st.pairingURL;
        break;
      case '/api/autostart':
        st.autoStart = !!body.enabled;
        break;
      default:
        break;
    }
    this.sendJSON(res, 200, { ok: true, state: st });
    this.push();
  }

  openStream(req, res) {
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache', Connection: 'keep-alive' });
    res.write('event: state\ndata: ' + encodeJSON(this.state) + '\n\n');
    this.streams.add(res);
    let timer = null;
    if (this.tickMs > 0) timer = setInterval(() => res.write('event: state\ndata: ' + encodeJSON(this.state) + '\n\n'), this.tickMs);
    // The response closes when the page goes away (the request itself closes
    // as soon as its empty body has been read).
    res.on('close', () => {
      if (timer) clearInterval(timer);
      this.streams.delete(res);
    });
  }
}

module.exports = { StandInServer, baseState, encodeJSON };

// Run alone to look at the page by hand: node stand_in_server.js [assets dir]
if (require.main === module) {
  const dir = path.resolve(process.argv[2] || path.join(__dirname, '../../src/webui/assets'));
  const s = new StandInServer({ assetsDir: dir, token: 'localtoken', tickMs: 1000 });
  s.start().then((base) => console.log('console page at ' + base + '/?token=localtoken'));
}
