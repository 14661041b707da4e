// Console page of the home relay: shows the UIState the core sends (once at
// load, then from the event stream) and calls the console API for every
// action. Everything shown that comes from outside (console names, app
// names, router descriptions, device and phone names, error texts) is put in
// as text, never as markup.
'use strict';

(function () {
  const FEEDBACK_EMAIL = 'feedback@ombrix.app';
  const PRIVACY_URL = 'https://ombrix.app/privacy';
  const CARD_MAX_POINTS = 280;

  // ---------------------------------------------------------------------
  // Page variables

  let urlToken = '';
  let currentState = null;
  let lastQRContent = '';
  let lastNativeBridgeSig = '';
  let formDirty = false;
  let servicesDirty = false;
  let selectedGuideBrand = 'other';
  let forceFallbackGuide = false;
  let toastTimer = null;
  let firstRenderMarked = false;

  const $ = (id) => document.getElementById(id);

  // ---------------------------------------------------------------------
  // Token and requests

  // Reads the token from the address and takes it out of the address bar;
  // the server has set its cookie when it served the page.
  function takeTokenFromAddress() {
    let url;
    try {
      url = new URL(window.location.href);
    } catch (e) {
      return '';
    }
    const token = url.searchParams.get('token') || '';
    if (url.searchParams.has('token')) {
      url.searchParams.delete('token');
      try {
        window.history.replaceState(window.history.state, '', url.pathname + url.search + url.hash);
      } catch (e) { /* an address we may not rewrite stays as it is */ }
    }
    return token;
  }

  // For addresses the browser fetches by itself (event stream, images,
  // downloads), which cannot carry a header.
  function withToken(path) {
    if (!urlToken) return path;
    return path + (path.indexOf('?') >= 0 ? '&' : '?') + 'token=' + encodeURIComponent(urlToken);
  }

  function authHeaders(extra) {
    const h = Object.assign({}, extra || {});
    if (urlToken) h['X-Relay-Token'] = urlToken;
    return h;
  }

  async function apiGet(path) {
    const res = await fetch(path, { method: 'GET', headers: authHeaders(), cache: 'no-store', credentials: 'same-origin' });
    let data = {};
    try { data = await res.json(); } catch (e) { data = {}; }
    if (!res.ok) throw new Error((data && data.error) || '请求失败 (' + res.status + ')');
    return data;
  }

  async function apiPost(path, body) {
    const res = await fetch(path, {
      method: 'POST',
      headers: authHeaders({ 'Content-Type': 'application/json' }),
      body: JSON.stringify(body || {}),
      cache: 'no-store',
      credentials: 'same-origin',
    });
    let data = {};
    try {
      data = await res.json();
      if (!data || typeof data !== 'object') data = {};
    } catch (e) {
      data = {};
    }
    if (!res.ok || data.ok === false) {
      throw new Error((typeof data.error === 'string' && data.error) || '请求失败 (' + res.status + ')');
    }
    return data;
  }

  // Runs one action with its button disabled; shows failures as a toast.
  async function runAction(button, fn) {
    if (button) button.disabled = true;
    try {
      return await fn();
    } catch (e) {
      toast(e && e.message ? e.message : String(e));
      return undefined;
    } finally {
      if (button) button.disabled = false;
      if (currentState) renderButtonsEnabled(currentState);
    }
  }

  // ---------------------------------------------------------------------
  // Small helpers

  function text(node, value) {
    node.textContent = value == null ? '' : String(value);
  }

  function el(tag, className, value) {
    const n = document.createElement(tag);
    if (className) n.className = className;
    if (value != null) n.textContent = String(value);
    return n;
  }

  function show(node, visible) {
    node.hidden = !visible;
  }

  // An http(s) address, or null for anything else (javascript:, data:, …).
  function safeHttpURL(value) {
    if (typeof value !== 'string' || !value.trim()) return null;
    try {
      const u = new URL(value.trim(), window.location.href);
      if (u.protocol === 'http:' || u.protocol === 'https:') return u.href;
    } catch (e) { /* not an address */ }
    return null;
  }

  function setLink(a, href) {
    const safe = safeHttpURL(href);
    if (safe) {
      a.href = safe;
      a.target = '_blank';
      a.rel = 'noopener noreferrer';
      a.hidden = false;
    } else {
      a.removeAttribute('href');
      a.hidden = true;
    }
  }

  function codePoints(s) {
    return Array.from(String(s == null ? '' : s));
  }

  function cutPoints(s, n) {
    const cps = codePoints(s);
    return cps.length > n ? cps.slice(0, n).join('') : cps.join('');
  }

  function num(v) {
    const n = Number(v);
    return Number.isFinite(n) && n > 0 ? Math.floor(n) : 0;
  }

  function pad2(n) {
    return String(n).padStart(2, '0');
  }

  function clockDuration(sec) {
    const s = num(sec);
    const days = Math.floor(s / 86400);
    const h = Math.floor((s % 86400) / 3600);
    const m = Math.floor((s % 3600) / 60);
    const hms = pad2(h) + ':' + pad2(m) + ':' + pad2(s % 60);
    return days > 0 ? days + ' 天 ' + hms : hms;
  }

  function friendlyDuration(sec) {
    const s = num(sec);
    if (s < 60) return '刚刚连入';
    const mins = Math.floor(s / 60);
    if (mins < 60) return '已游玩 ' + mins + ' 分钟';
    const h = Math.floor(mins / 60);
    const remM = mins % 60;
    return remM === 0 ? '已游玩 ' + h + ' 小时' : '已游玩 ' + h + ' 小时 ' + remM + ' 分';
  }

  function devLabelOf(st) {
    switch (st && st.platform) {
      case 'android': return '安卓设备';
      case 'nas': return 'NAS / Docker';
      case 'linux': return 'Linux 主机';
      case 'mac': return 'Mac';
      case 'ios': return 'iPhone';
      case 'box': return '直连盒';
      default: return '电脑';
    }
  }

  const BRAND_NAMES = {
    xiaomi: '小米/Redmi', huawei: '华为/荣耀', zte: '中兴', tplink: 'TP-Link/水星',
    asus: '华硕', openwrt: 'OpenWrt/软路由',
  };
  function brandName(b) {
    return Object.prototype.hasOwnProperty.call(BRAND_NAMES, b) ? BRAND_NAMES[b] : '路由器/光猫';
  }

  function hostsOf(st) {
    return Array.isArray(st && st.discoveredHosts) ? st.discoveredHosts.filter((h) => h && typeof h === 'object') : [];
  }
  function listOf(v) {
    return Array.isArray(v) ? v : [];
  }
  function str(v) {
    return typeof v === 'string' ? v : (v == null ? '' : String(v));
  }

  // ---------------------------------------------------------------------
  // Toast and clipboard

  function toast(message) {
    const t = $('toast');
    text(t, message);
    t.hidden = false;
    if (toastTimer) clearTimeout(toastTimer);
    toastTimer = setTimeout(() => { t.hidden = true; toastTimer = null; }, 2200);
  }

  async function copyText(value, okMessage, promptText) {
    try {
      if (!navigator.clipboard || !navigator.clipboard.writeText) throw new Error('no clipboard');
      await navigator.clipboard.writeText(value);
      toast(okMessage);
    } catch (e) {
      window.prompt(promptText, value);
    }
  }

  // ---------------------------------------------------------------------
  // Render

  function render(st) {
    if (!st || typeof st !== 'object') return;
    currentState = st;
    renderHero(st);
    renderBanner(st);
    renderHosts(st);
    renderDrawer(st);
    renderQR(st);
    renderPairing(st);
    if (!formDirty) $('nameInput').value = str(st.relayName);
    renderServices(st);
    renderWOL(st);
    renderAutoStart(st);
    if (!$('guideModal').hidden) renderGuideModal();
    if (!$('diagModal').hidden) renderDiagCard();
    postToShell(st);
    if (!firstRenderMarked) {
      firstRenderMarked = true;
      try { performance.mark('ombrix-first-render'); } catch (e) { /* old browser */ }
    }
  }

  function needsFirewallOf(st) {
    return !!st.isRunning && st.goos === 'windows' && !st.firewallAllowed;
  }

  function tierOf(st) {
    if (st.healthTier) return str(st.healthTier);
    if (!st.isRunning) return 'blocked';
    return needsFirewallOf(st) ? 'actionNeeded' : 'great';
  }

  function modeOf(st) {
    const tier = tierOf(st);
    if (!st.isRunning) return 'off';
    if (str(st.activeClientName)) return 'playing';
    if (str(st.lastError) || tier === 'blocked' || tier === 'actionNeeded') return 'alert';
    if (tier === 'advisory') return 'advisory';
    return 'ready';
  }

  function channelText(st) {
    const v6 = listOf(st.globalIPv6s).length > 0;
    if (v6) return st.upnpIPv4Mapped ? 'IPv6 + UPnP 双通道' : 'IPv6 直连通道';
    return st.upnpIPv4Mapped ? 'UPnP 直连通道' : '直连通道';
  }

  function renderHero(st) {
    const mode = modeOf(st);
    const dev = devLabelOf(st);
    const hosts = hostsOf(st);
    const running = !!st.isRunning;
    let title = '';
    let sub = '';
    switch (mode) {
      case 'playing':
        title = '手机正在远程游玩';
        sub = '正在转发家里 PS5 画面 · 保持' + dev + '开启即可';
        break;
      case 'off':
        title = '家庭直连已暂停';
        sub = '开启后，出门用手机流量也能连回家玩 PS5';
        break;
      case 'alert':
        title = str(st.healthHeadline) || (needsFirewallOf(st) ? '还差一步即可使用' : '连接遇到一点问题');
        sub = str(st.healthSummary) || '可点击下方指引或右上角诊断求助查看详情';
        break;
      case 'advisory':
        title = str(st.healthHeadline) || '本地已就绪，但家里网络可能拦住 5G';
        sub = str(st.healthSummary) || '建议花 2 分钟按下方指引开启 IPv6，出门更稳';
        break;
      default:
        title = str(st.healthHeadline) || '已就绪，出门随时可连';
        sub = hosts.length > 0 ? '已找到家里 PS5 · ' + dev + '已就绪' : '正在等待发现家里 PS5 · ' + dev + '已就绪';
    }
    text($('heroTitle'), title);
    text($('heroSubtitle'), sub);

    const modes = ['off', 'playing', 'alert', 'advisory', 'ready'];
    for (const m of modes) document.body.classList.remove('state-' + m);
    document.body.classList.add('state-' + mode);
    const orb = $('heroOrb');
    orb.className = 'orb ' + mode;
    const light = $('heroLight');
    light.className = 'light-line';
    if (mode === 'playing') light.classList.add('full');
    else if (mode === 'advisory') light.classList.add('alert');
    else if (mode !== 'ready') light.classList.add(mode);

    const strip = $('playingStrip');
    show(strip, mode === 'playing');
    if (mode === 'playing') {
      text($('playingName'), str(st.activeClientName));
      text($('playingTime'), friendlyDuration(st.activeSessionSec));
    }
    const pill = $('channelPill');
    show(pill, mode === 'ready');
    if (mode === 'ready') text(pill, channelText(st));

    const power = $('btnPower');
    text(power, running ? '暂停直连' : '开启直连');
    power.className = 'btn ' + (running ? 'btn-secondary' : 'btn-primary');
    for (const id of ['consoleCard', 'pairCard']) $(id).classList.toggle('dimmed', !running);
    renderButtonsEnabled(st);
  }

  function renderButtonsEnabled(st) {
    $('btnRefresh').disabled = !st.isRunning;
  }

  function renderBanner(st) {
    const banner = $('actionBanner');
    const running = !!st.isRunning;
    const tier = tierOf(st);
    const fw = $('bannerFirewall');
    const guide = $('bannerGuide');
    const diag = $('bannerDiag');
    let row = null;
    if (str(st.lastError)) {
      row = { title: '服务出现异常', text: str(st.lastError), diag: true };
    } else if (needsFirewallOf(st)) {
      row = { title: '还差一步：需要放行系统网络权限', text: '放行后，手机出门用 4G/5G 才能顺利连回家。', firewall: true };
    } else if (running && tier === 'actionNeeded' && st.triageScenario === 'crossSubnetNoPS5') {
      row = { title: '还没找到家里的 PS5', text: str(st.healthSummary) || '确认 PS5 已开机/待机且和这台设备连在同一台路由器下。', guide: '排查找不到 PS5', diag: true };
    } else if (running && tier === 'advisory') {
      row = { title: str(st.healthHeadline) || '家里网络建议优化', text: str(st.healthSummary) || '按 2 分钟指引打开 IPv6 后，出门 5G 连接成功率会高很多。', guide: '2 分钟优化指引', diag: true, info: !!st.tunProxyActive };
    } else if (running && tier === 'blocked') {
      row = { title: str(st.healthHeadline) || '外网连接受阻', text: str(st.healthSummary) || '请检查网络或打开诊断求助卡排查。', guide: '查看排查指引', diag: true };
    } else if (running && st.tunProxyActive) {
      row = { title: '检测到代理软件运行中', text: '若手机出门连不上，请在代理软件中开启「绕过局域网」或允许游戏 UDP 端口。', diag: true, info: true };
    }
    show(banner, !!row);
    if (!row) return;
    banner.classList.toggle('info', !!row.info);
    text($('bannerTitle'), row.title);
    text($('bannerText'), row.text);
    show(fw, !!row.firewall);
    show(guide, !!row.guide);
    if (row.guide) text(guide, row.guide);
    show(diag, !!row.diag);
  }

  function hostStatePill(state) {
    if (state === 'ready') return el('span', 'pill pill-ok', '开机');
    if (state === 'standby') return el('span', 'pill pill-standby', '待机');
    return el('span', 'pill pill-muted', '在线');
  }

  // "上次扫描：…" from the seconds since the relay's last console scan
  // (negative or missing before the first: nothing shown).
  function lastScanText(sec) {
    if (typeof sec !== 'number' || !isFinite(sec) || sec < 0) return '';
    if (sec < 5) return '上次扫描：刚刚';
    if (sec < 60) return '上次扫描：' + Math.floor(sec) + ' 秒前';
    if (sec < 3600) return '上次扫描：' + Math.floor(sec / 60) + ' 分钟前';
    return '上次扫描：' + Math.floor(sec / 3600) + ' 小时前';
  }

  function renderHosts(st) {
    const scanned = lastScanText(st.lastConsoleScanSec);
    text($('hostsScanned'), scanned);
    show($('hostsScanned'), !!scanned);
    const hosts = hostsOf(st);
    const list = $('hostList');
    show($('hostsEmpty'), hosts.length === 0);
    const frag = document.createDocumentFragment();
    for (const h of hosts) {
      const li = el('li', 'host-row');
      const info = el('div', 'host-info');
      info.appendChild(el('div', 'host-name', str(h.name) || 'PS5'));
      const app = str(h.runningAppName);
      info.appendChild(el('div', 'note', app ? '正在运行：' + app : '已自动发现家里主机 · 随时可远程唤醒'));
      li.appendChild(info);
      li.appendChild(hostStatePill(h.state));
      frag.appendChild(li);
    }
    list.replaceChildren(frag);
  }

  function renderQR(st) {
    const content = str(st.qrPairingURL).trim() ? str(st.qrPairingURL) : str(st.pairingURL);
    const img = $('qrImg');
    show(img, !!content);
    show($('qrPlaceholder'), !content);
    if (content && content !== lastQRContent) {
      lastQRContent = content;
      const src = withToken('/api/qr.svg?v=' + Date.now());
      img.src = src;
      $('qrZoomImg').src = src;
    }
  }

  function renderPairing(st) {
    const dev = devLabelOf(st);
    text($('pairStep1'), '保持这台' + dev + '开启并挂在后台');
    text($('nameLabel'), '这台' + dev + '的名称');
  }

  function colored(node, value, cls) {
    node.replaceChildren(el('span', cls, value));
  }

  function renderDrawer(st) {
    const running = !!st.isRunning;
    text($('rowUptime'), running ? '运行中 · ' + clockDuration(st.serviceUptimeSec) : '未开启');
    let client = '等待连入';
    if (str(st.activeClientName)) {
      client = str(st.activeClientName) + '（' + friendlyDuration(st.activeSessionSec) + '）';
    } else if (str(st.lastDisconnectedClient) && num(st.lastDisconnectedSec) > 0) {
      client = '上次：' + str(st.lastDisconnectedClient) + '（' + clockDuration(st.lastDisconnectedSec) + '）';
    }
    text($('rowClient'), client);
    const tier = tierOf(st);
    const net = $('rowNet');
    if (!running) text(net, '未开启');
    else if (tier === 'great') colored(net, str(st.healthSummary) || '状态良好（可远程连接）', 'c-ok');
    else if (tier === 'advisory' || tier === 'actionNeeded') colored(net, str(st.healthHeadline) || '可能受限，建议按指引优化', 'c-warn');
    else colored(net, str(st.healthHeadline) || '受阻，请点击诊断求助', 'c-danger');
    const router = [brandName(st.routerBrand), str(st.routerDescription), str(st.routerAdminURL)].filter((s) => s);
    text($('rowRouter'), router.join(' · '));
    const hosts = hostsOf(st);
    text($('rowHosts'), hosts.length ? hosts.map((h) => str(h.name) || 'PS5').join('、') : '暂未找到 PS5');
    const isWindows = st.goos === 'windows';
    show($('rowFirewallRow'), isWindows);
    if (isWindows) {
      const fw = $('rowFirewall');
      if (st.firewallAllowed) colored(fw, '已允许', 'c-ok');
      else colored(fw, '需要放行后才能远程连接', 'c-warn');
      show($('btnFirewallDrawer'), !st.firewallAllowed);
    }
  }

  const PRESETS = ['moonlight', 'xbox', 'lan_web'];
  const SESSION_OPTIONS = [1, 2, 3, 4, 6, 8];

  function renderServices(st) {
    if (servicesDirty) return;
    const presets = Array.isArray(st.servicePresets) ? st.servicePresets.map(str) : ['ps5'];
    for (const box of $('presetChecks').querySelectorAll('input[type=checkbox]')) {
      box.checked = box.value === 'ps5' ? true : presets.indexOf(box.value) >= 0;
    }
    $('extraTCP').value = listOf(st.extraTCPPorts).join(', ');
    $('extraUDP').value = listOf(st.extraUDPPorts).join(', ');
    const sel = $('maxSessions');
    const n = num(st.maxConcurrentSessions) || 1;
    if (!Array.from(sel.options).some((o) => Number(o.value) === n)) {
      const opt = el('option', null, n + ' 台同时连接');
      opt.value = String(n);
      const before = Array.from(sel.options).find((o) => Number(o.value) > n);
      sel.insertBefore(opt, before || null);
    }
    sel.value = String(n);
  }

  function renderWOL(st) {
    const list = $('wolList');
    const devices = listOf(st.wolDevices).filter((d) => d && typeof d === 'object');
    if (devices.length === 0) {
      list.replaceChildren(el('li', 'note', '尚未添加 WOL 设备；添加电脑或 NAS 的 MAC 后，出门也能一键开机。'));
      return;
    }
    const frag = document.createDocumentFragment();
    for (const d of devices) {
      const li = el('li', 'wol-row');
      const info = el('div', 'wol-info');
      const name = str(d.name) || str(d.mac);
      info.appendChild(el('div', 'wol-name', name));
      info.appendChild(el('div', 'note', str(d.ip) ? str(d.mac) + ' · ' + str(d.ip) : str(d.mac)));
      li.appendChild(info);
      const wake = el('button', 'btn btn-secondary btn-xs', '唤醒');
      wake.type = 'button';
      wake.addEventListener('click', () => runAction(wake, async () => {
        const r = await apiPost('/api/wol/wake', { id: str(d.id) });
        render(r.state);
        toast('已发送远程开机信号：' + name);
      }));
      const del = el('button', 'btn btn-ghost btn-xs', '删除');
      del.type = 'button';
      del.addEventListener('click', () => runAction(del, async () => {
        const r = await apiPost('/api/wol/delete', { id: str(d.id) });
        render(r.state);
        toast('已删除 WOL 设备');
      }));
      const btns = el('div', 'wol-buttons');
      btns.appendChild(wake);
      btns.appendChild(del);
      li.appendChild(btns);
      frag.appendChild(li);
    }
    list.replaceChildren(frag);
  }

  function renderAutoStart(st) {
    // Shown wherever the core manages a login agent, Linux included.
    const supported = st.goos === 'windows' || st.goos === 'darwin' || st.goos === 'linux';
    show($('autoStartCard'), supported);
    $('autoStartToggle').checked = !!st.autoStart;
    text($('autoStartNote'), st.goos === 'darwin'
      ? '关闭此窗口不会中断连接，可从顶部菜单栏图标随时打开'
      : '关闭此窗口不会中断连接，可从右下角托盘图标随时打开');
  }

  function postToShell(st) {
    let handler = null;
    try {
      handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.relayState;
    } catch (e) { handler = null; }
    if (!handler) return;
    const msg = {
      isRunning: !!st.isRunning,
      boundPort: typeof st.boundPort === 'number' ? st.boundPort : null,
      activeClientName: str(st.activeClientName),
      pairingURL: str(st.pairingURL),
      autoStart: !!st.autoStart,
    };
    const sig = JSON.stringify(msg);
    if (sig === lastNativeBridgeSig) return;
    lastNativeBridgeSig = sig;
    try { handler.postMessage(msg); } catch (e) { /* the shell may be gone */ }
  }

  // ---------------------------------------------------------------------
  // Port lists

  function parsePortCsv(value) {
    const t = String(value == null ? '' : value).trim();
    if (!t) return { ports: [] };
    const out = [];
    for (const piece of t.split(/[\s,;]+/)) {
      if (!piece) continue;
      if (!/^[0-9]+$/.test(piece) || Number(piece) < 1 || Number(piece) > 65535) {
        return { error: '无效端口号：' + piece + '（须为 1-65535）' };
      }
      const n = Number(piece);
      if (out.indexOf(n) < 0) out.push(n);
    }
    return { ports: out };
  }

  // ---------------------------------------------------------------------
  // Dialogs

  const LAYERS = ['diagModal', 'guideModal', 'qrModal', 'confirmModal', 'drawer'];

  function openLayer(id) {
    $(id).hidden = false;
  }
  function closeLayer(id) {
    $(id).hidden = true;
  }

  // Network guide

  const GUIDE_BRANDS = [
    ['xiaomi', '小米/Redmi'], ['huawei', '华为/荣耀'], ['zte', '中兴'], ['tplink', 'TP-Link/水星'],
    ['asus', '华硕'], ['openwrt', 'OpenWrt/软路由'], ['other', '光猫/其他'],
  ];
  const RECHECK_STEP = '全部改好后，点击下方「我改好了，立即复检」';

  function brandIPv6Steps(brand, scenario) {
    const dbl = scenario === 'doubleNATNoIPv6';
    switch (brand) {
      case 'zte':
        return [
          dbl ? '进入路由器后台「IPv6 设置」，把 LAN 侧 IPv6 设为「透传 / 桥接」，或把这台路由器改成 AP（有线中继）模式'
              : '进入路由器后台「IPv6 设置」，确认 WAN 与 LAN 的 IPv6 均已开启；接在光猫后面时，LAN 侧选择 IPv6 透传（桥接）模式',
          '在「安全」或「防火墙」中关闭 IPv6 防火墙',
          '保存后断开并重新连接电脑的网络，然后复检',
        ];
      case 'xiaomi':
        return [
          dbl ? '在「上网设置」中开启 IPv6，优先选择「Native」模式；若拿不到地址，把路由器切换为「有线中继（AP）」模式'
              : '在「上网设置」中开启 IPv6，模式选择「Native」（不要选 NAT6）',
          '在「高级设置」中关闭 IPv6 防火墙，并打开 UPnP',
          '保存设置，然后复检',
        ];
      case 'huawei':
        return [
          dbl ? '在「更多功能 → 网络设置」中开启 IPv6（自动或桥接），或把上网方式改为「桥接（AP）」'
              : '在「更多功能 → 网络设置」中开启 IPv6，并打开 UPnP',
          '在「安全设置」中关闭 IPv6 防火墙 / SPI 防火墙',
          '保存设置，然后复检',
        ];
      case 'tplink':
        return [
          dbl ? '在「IPv6 设置」中优先选择「桥接」模式；若由这台路由器拨号，选择 PPPoEv6 并勾选「复用 IPv4 拨号链路」'
              : '在「IPv6 设置」中开启 IPv6：路由器拨号时选 PPPoEv6 并复用 IPv4 拨号链路；光猫拨号时选 DHCPv6 或桥接模式',
          '保存设置；若仍拿不到地址，重启路由器或改用 AP 模式',
          '完成后复检',
        ];
      case 'asus':
        return [
          dbl ? '在「IPv6」页把连接类型设为「Passthrough（透传）」，或改用 AP 模式'
              : '在「IPv6」页把连接类型设为「Native」，并关闭 IPv6 防火墙',
          '在「外部网络 (WAN)」中确认 UPnP 已开启',
          '点击「应用本页面设置」，然后复检',
        ];
      case 'openwrt':
        return [
          '在「网络 → 接口 → LAN → DHCP 服务器 → IPv6 设置」中，把路由通告、DHCPv6 与 NDP 代理设为「混合」或「中继」模式',
          '在「网络 → 防火墙」中允许（或不再丢弃）发往目标设备的入站 IPv6',
          '保存并应用，然后复检',
        ];
      default:
        return [
          dbl ? '在 IPv6 设置中选择「桥接 / 中继 / 透传」（不要选 NAT6），或把这台路由器切换为 AP（有线中继）模式'
              : '打开路由器的 IPv6 设置：光猫拨号时选「桥接」或「中继」，路由器拨号时选 PPPoEv6 或「Native」，并打开 UPnP',
          '页面中若有 IPv6 防火墙，请关闭它',
          '保存设置，然后复检',
        ];
    }
  }

  function buildGuideModel(st) {
    const scenario = forceFallbackGuide ? 'routerUnsupportedFallback' : str(st.triageScenario);
    const code = str(st.triageCode);
    let m;
    if (scenario === 'routerUnsupportedFallback') {
      m = { title: '进不去路由器 / 合租校园网？试试这些现成方案', subtitle: '不用动光猫或路由器，直接换下面任意一种方式连回家：', showBrand: false, showCarrier: false,
        steps: [
          '在手机 App 中改用「PlayStation 账号远程游玩」通道，无需改动家里网络',
          '在家里的电脑或 Apple TV 上安装 Tailscale 等组网 VPN 工具，并在 App 中选择「远程组网」通道',
          '若是电脑防火墙或代理软件拦截，可先临时关闭它测试，或把诊断求助卡发给开发者',
        ] };
    } else if (scenario === 'crossSubnetNoPS5') {
      m = { title: '还没找到家里的 PS5（跨网段或未开开关）', subtitle: '通常是因为电脑和 PS5 插在不同路由器上（一个在光猫，一个在无线路由）：', showBrand: true, showCarrier: false,
        steps: [
          '在 PS5「设置 → 系统 → 遥控游玩」中开启遥控游玩，并保持开机或进入待机',
          '把二级路由器改成 AP（桥接）模式，让所有网口在同一个网段',
          '或者把电脑和 PS5 都接到同一台主路由器上，然后重新检测',
        ] };
    } else if (scenario === 'localHostBlocker' && code === '#RELAY_HOST_TUN_PROXY') {
      m = { title: '检测到电脑代理 / 加速器运行中', subtitle: '部分代理的 TUN/虚拟网卡模式会接管 UDP 流量，导致手机 5G 打洞无回应：', showBrand: false, showCarrier: false,
        steps: [
          '在代理或加速器中开启「绕过局域网 / 绕过大陆」，或关闭 TUN（虚拟网卡）模式',
          '确认安全软件没有拦截家庭直连使用的 UDP 端口 49295',
          '改好后重新检测',
        ] };
    } else if (scenario === 'localHostBlocker' && code === '#RELAY_CLOCK_DRIFT') {
      m = { title: '电脑系统时间偏差较大', subtitle: '时间偏差过大会影响加密打洞签名校验，请花 10 秒同步时间：', showBrand: false, showCarrier: false,
        steps: [
          'Windows：设置 → 时间和语言 → 日期和时间 → 立即同步；Mac / Linux：打开「自动设置日期与时间」',
          '同步完成后重新检测',
        ] };
    } else if (scenario === 'localHostBlocker') {
      m = { title: '检查本机权限与防休眠设置', subtitle: '确认以下几项已就绪，手机出门才能随时连回家：', showBrand: false, showCarrier: false,
        steps: [
          'Windows 上点击「一键放行」允许网络访问；笔记本请接通电源并关闭自动休眠',
          '暂时关闭安全软件或代理工具测试是否恢复',
          '改好后重新检测',
        ] };
    } else if (scenario === 'hasIPv6ButBlocked') {
      m = { title: '家里已有 IPv6，检查防火墙拦截', subtitle: '基站已拿到公网 IPv6，若手机 5G 仍连不上通常是路由器「IPv6 防火墙」挡住了：', showBrand: true, showCarrier: false,
        steps: [
          '进入路由器后台，关闭「IPv6 防火墙」或允许入站 IPv6',
          '确认电脑防火墙允许家庭直连，且没有软件拦截 UDP',
          '改好后重新检测',
        ] };
    } else {
      m = {
        title: scenario === 'cgnatSymmetricNoIPv6' ? '开启路由器 IPv6，绕开运营商共享内网限制' : '2 分钟开启路由器 IPv6，打通出门 5G 直连',
        subtitle: '开启 IPv6 后手机 5G 可直接穿回家里（无需公网 IPv4，也不改家里网线）：',
        showBrand: true, showCarrier: true,
        steps: brandIPv6Steps(selectedGuideBrand, scenario),
      };
    }
    m.steps = m.steps.concat([RECHECK_STEP]);
    return m;
  }

  function openGuideModal(fallback) {
    if (!currentState) return;
    forceFallbackGuide = !!fallback;
    const b = str(currentState.routerBrand);
    selectedGuideBrand = GUIDE_BRANDS.some((g) => g[0] === b) ? b : 'other';
    renderGuideModal();
    openLayer('guideModal');
  }

  function renderGuideModal() {
    const st = currentState;
    if (!st) return;
    const m = buildGuideModel(st);
    const tier = str(st.healthTier) || 'advisory';
    const pill = $('guidePill');
    pill.className = 'pill ' + (tier === 'great' ? 'pill-ok' : tier === 'blocked' ? 'pill-muted' : 'pill-warn');
    text(pill, tier === 'great' ? (str(st.healthHeadline) || '已就绪，出门随时可连') : (str(st.healthHeadline) || '建议优化'));
    text($('guideTitle'), m.title);
    text($('guideSubtitle'), m.subtitle);

    const admin = str(st.routerAdminURL);
    show($('guideAdminRow'), m.showBrand && !!admin);
    if (m.showBrand && admin) {
      text($('guideAdminURL'), admin);
      setLink($('guideAdminLink'), admin);
    }
    show($('guideBrandBox'), m.showBrand);
    if (m.showBrand) {
      const box = $('guideBrands');
      const frag = document.createDocumentFragment();
      for (const [key, label] of GUIDE_BRANDS) {
        const b = el('button', 'brand-pill' + (key === selectedGuideBrand ? ' selected' : ''), label);
        b.type = 'button';
        b.dataset.brand = key;
        b.setAttribute('aria-pressed', key === selectedGuideBrand ? 'true' : 'false');
        b.addEventListener('click', () => { selectedGuideBrand = key; renderGuideModal(); });
        frag.appendChild(b);
      }
      box.replaceChildren(frag);
    }
    const steps = $('guideSteps');
    const frag = document.createDocumentFragment();
    for (const s of m.steps) frag.appendChild(el('li', null, s));
    steps.replaceChildren(frag);
    show($('guideCarrier'), m.showCarrier);
    text($('btnGuideFallback'), forceFallbackGuide ? '返回网络设置指引' : '进不去路由器 / 合租网？');
  }

  async function recheck() {
    const btn = $('btnRecheck');
    if (btn.disabled) return;
    const old = btn.textContent;
    btn.disabled = true;
    text(btn, '正在刷新检测…');
    try {
      await apiPost('/api/refresh', {});
      toast('已触发网络与主机复检');
      setTimeout(() => {
        apiGet('/api/state').then(render).catch(() => {});
      }, 1800);
    } catch (e) {
      toast(e && e.message ? e.message : String(e));
    }
    setTimeout(() => { btn.disabled = false; text(btn, old); }, 1800);
  }

  // Diagnostic card

  function maskIPv4(ip) {
    const parts = str(ip).trim().split('.');
    if (parts.length !== 4) return '无';
    const a = Number(parts[0]);
    const b = Number(parts[1]);
    const priv = a === 10 || (a === 192 && b === 168) || (a === 172 && b >= 16 && b <= 31);
    return priv ? parts.slice(0, 3).join('.') + '.*' : parts.slice(0, 2).join('.') + '.*.*';
  }

  function signalingStateLabel(st) {
    const code = st.health && typeof st.health === 'object' ? str(st.health.sigState) : '';
    const byCode = { ready: '就绪', reconnecting: '重连中', rateLimited: '限流退避', unreachable: '不可达', disabled: '已关闭' };
    if (Object.prototype.hasOwnProperty.call(byCode, code)) return byCode[code];
    const s = str(st.signalingStatus);
    if (s.indexOf('不可达') >= 0) return '不可达';
    if (s.indexOf('限流') >= 0) return '限流退避';
    if (s.indexOf('重连') >= 0) return '重连中';
    if (s.indexOf('关闭') >= 0 || s.indexOf('未配置') >= 0) return '已关闭';
    return s ? '就绪' : '未知';
  }

  function diagCardData(st) {
    const code = str(st.triageCode) || '#RELAY_OK';
    const headline = str(st.healthHeadline) || '状态正常';
    const hosts = hostsOf(st);
    const v6 = listOf(st.globalIPv6s).map(str);
    const ext = str(st.externalIPv4);
    const drift = st.clockDriftSec;
    const hasDrift = typeof drift === 'number' && Number.isFinite(drift);
    const n = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0);
    const routerDesc = str(st.routerDescription);
    return {
      code,
      headline,
      platLine: devLabelOf(st) + ' v' + (str(st.appVersion) || '3.1') + ' · 在线 ' + clockDuration(st.serviceUptimeSec),
      hostText: hosts.length ? hosts.length + ' 台 (' + (str(hosts[0].name) || 'PS5') + ')' : '0 台（未发现）',
      v6Text: v6.length ? v6.length + ' 个 (' + v6[0].split(':')[0] + ':*)' : '0 个（未检测到）',
      v4Text: ext ? maskIPv4(ext) + (st.natSymmetric ? ' (对称 NAT)' : '') : '未检测到',
      doubleNATText: st.isDoubleNAT ? '是' : '否',
      upnpText: st.upnpIPv4Mapped ? '已通' : '未通',
      routerText: brandName(st.routerBrand) + (routerDesc ? ' · ' + routerDesc : ''),
      fwText: st.goos === 'windows' ? (st.firewallAllowed ? '已放行' : '未放行') : '无需',
      proxyText: st.tunProxyActive ? '运行中' : '关闭',
      sigText: signalingStateLabel(st) + ' · 时钟差 ' + (hasDrift ? (drift >= 0 ? '+' : '') + drift + 's' : '未校准'),
      knockText: '收敲门 ' + n(st.knocksReceived) + '（时钟丢 ' + n(st.knocksDroppedClock) + '）· 打洞 ' + n(st.punchesSent),
      compactText: str(st.compactDiagnosticText) || '[Ombrix诊断] ' + code + ' ' + headline,
    };
  }

  function diagNote() {
    return cutPoints($('diagNote').value.trim(), 120);
  }

  function openDiagCardModal() {
    if (!currentState) return;
    renderDiagCard();
    openLayer('diagModal');
  }

  function renderDiagCard() {
    if (!currentState) return;
    const d = diagCardData(currentState);
    text($('diagHeadline'), d.headline);
    text($('diagCode'), d.code);
    const rows = [
      ['基站', d.platLine], ['家里主机', d.hostText], ['公网 IPv6', d.v6Text], ['外网 IPv4', d.v4Text],
      ['双层 NAT / UPnP', d.doubleNATText + ' / ' + d.upnpText], ['路由器', d.routerText],
      ['防火墙 / 代理', d.fwText + ' / ' + d.proxyText], ['打洞与时钟', d.knockText],
    ];
    const frag = document.createDocumentFragment();
    for (const [k, v] of rows) {
      frag.appendChild(el('dt', null, k));
      frag.appendChild(el('dd', null, v));
    }
    $('diagGrid').replaceChildren(frag);
    text($('diagMailAddr'), FEEDBACK_EMAIL);
  }

  function compactCopyText() {
    const d = diagCardData(currentState);
    const note = diagNote();
    const t = note ? d.compactText + '\n备注:' + note : d.compactText;
    return cutPoints(t, CARD_MAX_POINTS);
  }

  function wrapCanvasLines(ctx, value, maxWidth) {
    const lines = [];
    let line = '';
    for (const ch of codePoints(value)) {
      if (ch === '\n') { lines.push(line); line = ''; continue; }
      if (line && ctx.measureText(line + ch).width > maxWidth) { lines.push(line); line = ch; continue; }
      line += ch;
    }
    lines.push(line);
    return lines;
  }

  function roundRect(ctx, x, y, w, h, r) {
    ctx.beginPath();
    ctx.moveTo(x + r, y);
    ctx.arcTo(x + w, y, x + w, y + h, r);
    ctx.arcTo(x + w, y + h, x, y + h, r);
    ctx.arcTo(x, y + h, x, y, r);
    ctx.arcTo(x, y, x + w, y, r);
    ctx.closePath();
  }

  function downloadDiagnosticPNG() {
    if (!currentState) return;
    const d = diagCardData(currentState);
    const note = diagNote();
    const canvas = document.createElement('canvas');
    const scale = 2;
    canvas.width = 400 * scale;
    canvas.height = 420 * scale;
    const ctx = canvas.getContext && canvas.getContext('2d');
    if (!ctx) { toast('当前浏览器不支持生成诊断图，请改用复制文字'); return; }
    ctx.scale(scale, scale);
    ctx.fillStyle = '#060b16';
    ctx.fillRect(0, 0, 400, 420);
    const grad = ctx.createLinearGradient(14, 14, 386, 406);
    grad.addColorStop(0, '#0c1b36');
    grad.addColorStop(1, '#091020');
    roundRect(ctx, 14, 14, 372, 392, 18);
    ctx.fillStyle = grad;
    ctx.fill();
    ctx.strokeStyle = 'rgba(90, 171, 255, 0.36)';
    ctx.lineWidth = 1.5;
    ctx.stroke();
    ctx.fillStyle = '#ffffff';
    ctx.font = 'bold 16px sans-serif';
    ctx.fillText('Ombrix 网络诊断求助卡', 28, 44);
    ctx.fillStyle = '#5aabff';
    ctx.font = 'bold 11px monospace';
    ctx.fillText(d.code + ' · 已自动隐私脱敏（无二维码/密钥）', 28, 63);
    ctx.fillStyle = 'rgba(255, 255, 255, 0.12)';
    ctx.fillRect(28, 75, 344, 1);
    ctx.fillStyle = '#ffd08a';
    ctx.font = 'bold 13px sans-serif';
    let y = 96;
    for (const line of wrapCanvasLines(ctx, d.headline, 344).slice(0, 2)) {
      ctx.fillText(line, 28, y);
      y += 18;
    }
    y += 6;
    const rows = [
      ['基站环境', d.platLine], ['家里主机', d.hostText], ['公网 IPv6', d.v6Text], ['外网 IPv4', d.v4Text],
      ['双层 NAT / UPnP', d.doubleNATText + ' / ' + d.upnpText], ['路由器识别', d.routerText],
      ['防火墙 / 代理', d.fwText + ' / ' + d.proxyText], ['信令与时钟', d.sigText], ['打洞计数', d.knockText],
    ];
    if (note) rows.push(['用户补充', note]);
    ctx.font = '11.5px sans-serif';
    for (const [label, value] of rows) {
      ctx.fillStyle = 'rgba(255, 255, 255, 0.55)';
      ctx.fillText(label, 28, y);
      ctx.fillStyle = '#ffffff';
      ctx.fillText(value ? wrapCanvasLines(ctx, value, 255)[0] : '-', 126, y);
      y += 22;
    }
    ctx.fillStyle = 'rgba(255, 255, 255, 0.42)';
    ctx.font = '10.5px sans-serif';
    ctx.fillText('导出时间：' + new Date().toLocaleString('zh-CN'), 28, 392);
    const a = document.createElement('a');
    a.href = canvas.toDataURL('image/png');
    a.download = 'Ombrix-诊断卡-' + Date.now() + '.png';
    document.body.appendChild(a);
    a.click();
    a.remove();
    toast('已保存诊断图，直接发私信或微信即可');
  }

  function writeMail() {
    if (!currentState) return;
    const d = diagCardData(currentState);
    const note = diagNote();
    const subject = 'Ombrix 诊断反馈 [' + d.code + ']';
    const body = '遇到的问题或补充说明：\n' + (note || '（请补充具体现象或路由器型号）') + '\n\n' + d.compactText +
      '\n\n（如方便，请在诊断卡中点「下载 .txt」，把完整日志作为附件一起发送）';
    window.location.href = 'mailto:' + FEEDBACK_EMAIL + '?subject=' + encodeURIComponent(subject) + '&body=' + encodeURIComponent(body);
  }

  function exportLogs() {
    window.location.href = withToken('/api/logs/export');
  }

  // ---------------------------------------------------------------------
  // Wiring

  function refreshAction(button) {
    return runAction(button, async () => {
      await apiPost('/api/refresh', {});
      toast('正在刷新家里主机与网络状态…');
    });
  }

  function firewallAction(button) {
    return runAction(button, async () => {
      const r = await apiPost('/api/firewall', {});
      render(r.state);
      toast('已放行系统网络权限');
    });
  }

  function wire() {
    setLink($('privacyLink'), PRIVACY_URL);
    const contact = $('contactLink');
    contact.href = 'mailto:' + FEEDBACK_EMAIL;
    text(contact, FEEDBACK_EMAIL);

    $('btnPower').addEventListener('click', (ev) => runAction(ev.currentTarget, async () => {
      const enabled = !(currentState && currentState.isRunning);
      const r = await apiPost('/api/toggle', { enabled });
      render(r.state);
    }));
    $('btnRefresh').addEventListener('click', (ev) => refreshAction(ev.currentTarget));
    $('btnRescan').addEventListener('click', (ev) => refreshAction(ev.currentTarget));
    $('bannerFirewall').addEventListener('click', (ev) => firewallAction(ev.currentTarget));
    $('btnFirewallDrawer').addEventListener('click', (ev) => firewallAction(ev.currentTarget));
    $('bannerGuide').addEventListener('click', () => openGuideModal(false));
    $('bannerDiag').addEventListener('click', openDiagCardModal);
    $('btnDiagTop').addEventListener('click', openDiagCardModal);
    $('btnDrawer').addEventListener('click', () => openLayer('drawer'));
    $('btnDrawerClose').addEventListener('click', () => closeLayer('drawer'));
    $('btnDrawerDiag').addEventListener('click', () => { closeLayer('drawer'); openDiagCardModal(); });
    $('btnExport').addEventListener('click', exportLogs);

    for (const tab of document.querySelectorAll('.tab')) {
      tab.addEventListener('click', () => {
        for (const t of document.querySelectorAll('.tab')) {
          t.classList.toggle('active', t === tab);
          $(t.dataset.pane).hidden = t !== tab;
        }
      });
    }

    $('btnCopyLink').addEventListener('click', () => {
      const link = currentState ? str(currentState.pairingURL) : '';
      if (!link) return;
      copyText(link, '已复制配对链接，发到手机打开即可', '复制以下配对链接到手机打开：');
    });
    $('qrButton').addEventListener('click', () => {
      if (lastQRContent && !$('qrImg').hidden) openLayer('qrModal');
    });
    $('btnQrClose').addEventListener('click', () => closeLayer('qrModal'));

    $('nameInput').addEventListener('input', () => { formDirty = true; });
    $('btnSaveName').addEventListener('click', (ev) => runAction(ev.currentTarget, async () => {
      const st = currentState || {};
      const r = await apiPost('/api/config', {
        name: $('nameInput').value.trim(),
        port: num(st.boundPort) || 49295,
        customHost: str(st.customHost),
        signalURL: str(st.signalURL),
      });
      formDirty = false;
      render(r.state);
      toast('名称已保存');
    }));

    for (const id of ['extraTCP', 'extraUDP']) $(id).addEventListener('input', () => { servicesDirty = true; });
    $('maxSessions').addEventListener('change', () => { servicesDirty = true; });
    for (const box of $('presetChecks').querySelectorAll('input')) box.addEventListener('change', () => { servicesDirty = true; });
    $('btnSaveServices').addEventListener('click', (ev) => {
      const presets = ['ps5'];
      for (const p of PRESETS) {
        const box = $('presetChecks').querySelector('input[value="' + p + '"]');
        if (box && box.checked) presets.push(p);
      }
      const tcp = parsePortCsv($('extraTCP').value);
      if (tcp.error) { toast(tcp.error); return; }
      const udp = parsePortCsv($('extraUDP').value);
      if (udp.error) { toast(udp.error); return; }
      const limit = num($('maxSessions').value) || 1;
      runAction(ev.currentTarget, async () => {
        const r = await apiPost('/api/services', {
          servicePresets: presets, extraTCPPorts: tcp.ports, extraUDPPorts: udp.ports, maxConcurrentSessions: limit,
        });
        servicesDirty = false;
        render(r.state);
        toast('已保存通用直连场景与并发配置');
      });
    });

    $('btnSaveWol').addEventListener('click', (ev) => {
      const name = $('wolName').value.trim();
      const mac = $('wolMac').value.trim();
      const ip = $('wolIP').value.trim();
      if (!mac) { toast('请输入设备网卡 MAC 地址'); return; }
      runAction(ev.currentTarget, async () => {
        const r = await apiPost('/api/wol/devices', { name, mac, ip });
        $('wolName').value = '';
        $('wolMac').value = '';
        $('wolIP').value = '';
        render(r.state);
        toast('已保存唤醒设备');
      });
    });

    const toggle = $('autoStartToggle');
    toggle.addEventListener('change', () => {
      const enabled = toggle.checked;
      toggle.disabled = true;
      apiPost('/api/autostart', { enabled }).then((r) => {
        render(r.state);
        toast(enabled ? '已开启开机自启动' : '已关闭开机自启动');
      }).catch((e) => {
        toggle.checked = !enabled;
        toast(e && e.message ? e.message : String(e));
      }).finally(() => { toggle.disabled = false; });
    });

    $('btnRegen').addEventListener('click', () => openLayer('confirmModal'));
    $('btnConfirmCancel').addEventListener('click', () => closeLayer('confirmModal'));
    $('btnConfirmRegen').addEventListener('click', (ev) => runAction(ev.currentTarget, async () => {
      const r = await apiPost('/api/regenerate-secret', {});
      closeLayer('confirmModal');
      render(r.state);
      toast('已重置配对密钥，请重新扫码配对');
    }));

    $('btnGuideClose').addEventListener('click', () => closeLayer('guideModal'));
    $('btnGuideFallback').addEventListener('click', () => { forceFallbackGuide = !forceFallbackGuide; renderGuideModal(); });
    $('btnRecheck').addEventListener('click', recheck);
    $('btnCopyAdmin').addEventListener('click', () => {
      const u = currentState ? str(currentState.routerAdminURL) : '';
      if (u) copyText(u, '已复制路由器后台地址', '路由器后台地址：');
    });
    $('btnCopyScript').addEventListener('click', () => {
      copyText($('carrierScript').textContent, '已复制客服话术', '复制客服话术：');
    });

    $('btnDiagClose').addEventListener('click', () => closeLayer('diagModal'));
    $('btnDiagPNG').addEventListener('click', downloadDiagnosticPNG);
    $('btnDiagCopy').addEventListener('click', () => {
      if (!currentState) return;
      copyText(compactCopyText(), '已复制精简诊断单，可直接粘贴发送', '复制以下诊断单：');
    });
    $('btnDiagMail').addEventListener('click', writeMail);
    $('btnDiagCopyMail').addEventListener('click', () => copyText(FEEDBACK_EMAIL, '已复制反馈邮箱 ' + FEEDBACK_EMAIL, '反馈邮箱：'));
    $('btnDiagTxt').addEventListener('click', exportLogs);

    // A click on the backdrop (outside the card) closes that layer.
    for (const id of LAYERS) {
      $(id).addEventListener('click', (ev) => { if (ev.target === ev.currentTarget) closeLayer(id); });
    }
    document.addEventListener('keydown', (ev) => {
      if (ev.key !== 'Escape') return;
      for (const id of LAYERS) {
        if (!$(id).hidden) { closeLayer(id); ev.preventDefault(); return; }
      }
    });
  }

  function connectEvents() {
    if (typeof EventSource === 'undefined') return;
    const es = new EventSource(withToken('/api/events'));
    es.addEventListener('state', (ev) => {
      let st;
      try { st = JSON.parse(ev.data); } catch (e) { return; }
      render(st);
    });
  }

  function start() {
    urlToken = takeTokenFromAddress();
    wire();
    apiGet('/api/state').then(render).catch(() => {}).finally(connectEvents);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
