#!/usr/bin/python3
"""The web UI in a real browser: headless Chromium driven through Selenium
against the qel2 binary (and the test relay server for the instance flows).

Each flow checks what the screen shows and what the API then holds; every
view is photographed at 1280x800 and 390x844 into the screenshot directory.

Usage: ui_test.py --qel2 BIN --test-server BIN --screenshots DIR
Exit codes: 0 passed, 1 failed, 77 skipped (browser packages missing and CI
not set).
"""

import argparse
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.error
import urllib.parse
import urllib.request

SKIP = 77
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
SIZES = [(1280, 800, False), (390, 844, True)]
WAIT_S = 20  # upper bound of every wait for the page; never a pass condition

try:
    from selenium import webdriver
    from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait

    HAVE_SELENIUM = True
except ImportError:  # reported below
    HAVE_SELENIUM = False


# Recorded in every page before its own scripts run: uncaught errors,
# unhandled rejections, console.error calls, any alert(), and whether the
# theme class was set when <body> first appeared (before the first paint).
INSTRUMENT = r"""
window.__problems = [];
window.addEventListener('error', (e) => window.__problems.push('error: ' + (e.message || e.type)));
window.addEventListener('unhandledrejection', (e) =>
  window.__problems.push('unhandledrejection: ' + (e.reason && e.reason.message || e.reason)));
const origError = console.error.bind(console);
console.error = (...args) => { window.__problems.push('console.error: ' + args.join(' ')); origError(...args); };
window.alert = (m) => window.__problems.push('alert: ' + m);
new MutationObserver((records, observer) => {
  if (document.body) {
    window.__darkAtBody = document.documentElement.classList.contains('dark');
    observer.disconnect();
  }
}).observe(document, { childList: true, subtree: true });
"""

XSS = "<img src=x onerror=alert(1)>"

# A desktop host that answers the page's calls itself: canned data with
# hostile names and log lines, one slow route to count requests in flight.
FAKE_HOST = r"""
(() => {
  const XSS = '<img src=x onerror=alert(1)>';
  const LONG = 'a-very-long-configuration-name-without-any-break-'.repeat(6);
  const configs = [];
  for (let i = 0; i < 200; i++) {
    const n = String(i).padStart(3, '0');
    configs.push({ file_name: 'net' + n + '.toml', config_name: '网络 ' + n });
  }
  configs.push({ file_name: 'xss.toml', config_name: XSS });
  const instances = [
    { file_name: 'xss.toml', config_name: XSS, status: 'running' },
    { file_name: 'long.toml', config_name: LONG, status: 'stopped' },
    { file_name: 'net001.toml', config_name: '网络 001', status: 'stopped' },
  ];
  const logs = [
    { level: 'info', message: XSS, time: '09:05:07' },
    { level: 'warn', message: LONG + LONG, time: '09:05:08' },
    { level: 'error', message: '注册失败', time: '09:05:09' },
  ];
  const h = window.__host = { calls: [], inFlight: {}, maxInFlight: {}, statusCalls: 0 };
  const ok = (data) => ({ code: 0, msg: 'success', data: data === undefined ? null : data });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  window.__QEL_DESKTOP__ = {};
  window.__QEL_API_REQUEST__ = async (method, path, body) => {
    const url = new URL(path, 'http://host.invalid');
    const key = method + ' ' + url.pathname;
    h.calls.push({ key, query: url.search, body, t: Date.now() });
    h.inFlight[key] = (h.inFlight[key] || 0) + 1;
    h.maxInFlight[key] = Math.max(h.maxInFlight[key] || 0, h.inFlight[key]);
    try {
      switch (key) {
        case 'GET /api/version': return ok('2.0.11');
        case 'GET /api/runtime': return ok('desktop_web');
        case 'GET /api/instances':
          // Slow enough that a refresh asked for during a round would
          // overlap it if the page did not wait for the answer.
          await sleep(800);
          return ok(instances);
        case 'GET /api/config/list': return ok(configs);
        case 'GET /api/config':
          return ok('# ' + url.searchParams.get('file_name') + '\nnetwork_code = "lab"\nserver = ["tcp://127.0.0.1:1"]\n');
        case 'POST /api/config':
          return { code: -1, msg: 'Invalid TOML format: expected a value, line 3, column 7', data: null };
        case 'GET /api/instance/logs':
          // Slow for one instance, so that an overlapping request would show.
          if (url.searchParams.get('file_name') === 'xss.toml') await sleep(1500);
          return ok(logs);
        case 'GET /api/instance/config': return ok('network_code = "lab"\n');
        case 'POST /api/start': h.statusCalls = 0; return ok();
        case 'POST /api/stop': return ok();
        case 'GET /api/start/status':
          // long.toml never gets past starting: only a cancel ends it.
          if (url.searchParams.get('file_name') === 'long.toml') return ok({ status: 'starting' });
          h.statusCalls += 1;
          // Stopped while log lines exist, but right after the start (well
          // within its first 3 s): the page must keep polling and end on
          // running.
          return ok({ status: h.statusCalls <= 1 ? 'stopped' : 'running' });
        case 'GET /api/routes': return 'not json';
        case 'GET /api/info':
          return ok({ name: XSS, version: '2.0.11', ip: '10.26.0.9', prefix_len: 24, gateway: null,
            device_id: XSS, status: 'running', current_config_name: XSS, current_config_file: 'xss.toml',
            online_client_num: 1, offline_client_num: 0, direct_client_num: 0,
            server_info: [{ server: XSS, connected: true, server_rtt: 12, server_version: XSS }],
            nat_type: null, public_ipv6: null, public_ipv4s: [], network_code: 'lab', mtu: 1380,
            fec: false, compress: false, encrypt: true, rtx: false, allow_ikev2: false,
            allow_wireguard: false, tunnel_listen_addrs: [], input: [XSS], output: [],
            automatic_input: [], config_changed: true });
        default: return { code: -1, msg: 'unknown ' + key, data: null };
      }
    } finally {
      h.inFlight[key] -= 1;
    }
  };
})();
"""


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service_:
    """qel2 in a temporary directory, with a fixed access token."""

    def __init__(self, qel2, workdir, token):
        self.workdir = workdir
        self.token = token
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        env = {k: v for k, v in os.environ.items() if k not in ("QEL_WEB_TOKEN", "NOTIFY_SOCKET")}
        self.log = open(os.path.join(workdir, "qel2.out"), "wb")
        self.proc = subprocess.Popen(
            [qel2, "--addr", f"127.0.0.1:{self.port}", "--token", token],
            cwd=workdir, env=env, stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + WAIT_S
        while True:
            try:
                if self.api("GET", "/api/version")[1]["data"]:
                    break
            except (OSError, ValueError):
                pass
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise Failure("qel2 did not come up: " + self.output())
            time.sleep(0.1)

    def api(self, method, path, body=None, token=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method)
        req.add_header("Authorization", "Bearer " + (self.token if token is None else token))
        if body is not None:
            req.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(req, timeout=15) as res:
                return res.status, json.loads(res.read().decode())
        except urllib.error.HTTPError as e:
            text = e.read().decode(errors="replace")
            try:
                return e.code, json.loads(text)
            except ValueError:
                return e.code, text

    def has_route(self, method, path):
        status, _ = self.api(method, path)
        return status != 404

    def output(self):
        try:
            with open(os.path.join(self.workdir, "qel2.out"), "rb") as f:
                return f.read().decode(errors="replace")[-3000:]
        except OSError:
            return ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


class RelayServer:
    """The test relay and control server on 127.0.0.1 (TLS over TCP only),
    told things over its control socket."""

    def __init__(self, binary, workdir):
        self.log = open(os.path.join(workdir, "relay.err"), "wb")
        self.socket_path = os.path.join(workdir, "relay.sock")
        self.proc = subprocess.Popen([binary, "--listen", "127.0.0.1", "--no-wss", "--control", self.socket_path],
                                     stdout=subprocess.PIPE, stderr=self.log, stdin=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline().split()
        fields = dict(f.split("=", 1) for f in line[1:] if "=" in f)
        if not line or line[0] != "ready" or "tls" not in fields:
            self.stop()
            raise Failure(f"qel-test-server did not start: {line}")
        self.tls_port = int(fields["tls"])
        self.fingerprint = fields["fingerprint"]

    def control(self, command):
        """One command; the text after "ok " of its answer."""
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(self.socket_path)
            s.sendall((command + "\n").encode())
            answer = b""
            while not answer.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
        text = answer.decode().strip()
        check(text == "ok" or text.startswith("ok "), f"{command.split()[0]}: {text}")
        return text[3:]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


class Browser:
    """One headless Chromium with a fresh profile, instrumented before load."""

    def __init__(self, base, profile_dir, shots, extra_script=None):
        self.base = base
        self.shots = shots
        opts = webdriver.ChromeOptions()
        opts.binary_location = CHROMIUM
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                    "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                    "--no-first-run", "--lang=zh-CN", f"--user-data-dir={profile_dir}",
                    "--window-size=1280,800"):
            opts.add_argument(arg)
        opts.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
        self.driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=opts)
        self.cdp("Page.addScriptToEvaluateOnNewDocument", {"source": INSTRUMENT})
        if extra_script:
            self.cdp("Page.addScriptToEvaluateOnNewDocument", {"source": extra_script})
        self.cdp("Emulation.setEmulatedMedia", {"features": [{"name": "prefers-color-scheme", "value": "light"}]})
        self.size(1280, 800, False)
        self.allowed_console = []

    def cdp(self, cmd, params):
        return self.driver.execute_cdp_cmd(cmd, params)

    def size(self, width, height, mobile):
        self.cdp("Emulation.setDeviceMetricsOverride",
                 {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile})

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def open(self, path):
        self.driver.get(self.base + path)
        self.wait(lambda: self.js("return document.readyState") == "complete", "page load")

    def wait(self, cond, what, timeout=WAIT_S):
        try:
            # The page replaces nodes as answers come in: a node found a moment
            # ago may be gone; the condition is then simply asked again.
            return WebDriverWait(self.driver, timeout, poll_frequency=0.1,
                                 ignored_exceptions=[StaleElementReferenceException]).until(lambda d: cond())
        except TimeoutException:
            raise Failure(f"timed out waiting for {what}; page text: {self.text()[:1500]!r}") from None

    def q(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def qs(self, css):
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def visible(self, css):
        return self.js("return Array.from(document.querySelectorAll(arguments[0]))"
                       ".some((e) => e.getClientRects().length > 0)", css)

    def text(self, css="body"):
        return self.js("const e = document.querySelector(arguments[0]); return e ? e.innerText : ''", css)

    def click(self, css):
        """Clicks the element as a user would; a node replaced between the
        lookup and the click is looked up again."""
        for _ in range(5):
            try:
                self.q(css).click()
                return
            except StaleElementReferenceException:
                self.settle()
        raise Failure(f"{css} kept being replaced")

    def wait_text(self, css, needle, what=None):
        self.wait(lambda: needle in self.text(css), what or f"{needle!r} in {css}")

    def button(self, label, within="body"):
        # One round trip: the first shown button of exactly that text.
        found = self.js("""
            for (const root of document.querySelectorAll(arguments[0]))
              for (const b of root.querySelectorAll('button'))
                if (b.textContent.trim() === arguments[1] && b.getClientRects().length) return b;
            return null;""", within, label)
        if found is None:
            raise Failure(f"no button {label!r} in {within}")
        return found

    def settle(self):
        # Two animation frames: layout and paint of what the last step changed.
        self.driver.execute_async_script(
            "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));")

    def no_sideways_scroll(self, where):
        width = self.js("return document.documentElement.scrollWidth")
        client = self.js("return document.documentElement.clientWidth")
        check(width <= client, f"{where}: the page scrolls sideways ({width} > {client})")

    def shoot(self, name, show=None):
        """Screenshots at both sizes; at 390 px nothing may scroll sideways.
        `show` names an element to bring into view first."""
        for width, height, mobile in SIZES:
            self.size(width, height, mobile)
            self.settle()
            if show:
                self.js("arguments[0].scrollIntoView({block: 'center'})", self.q(show))
                self.settle()
            self.no_sideways_scroll(f"{name} at {width} px")
            self.driver.save_screenshot(os.path.join(self.shots, f"{name}-{width}.png"))
        self.size(1280, 800, False)
        self.settle()

    def problems(self):
        found = list(self.js("return window.__problems || []"))
        for entry in self.driver.get_log("browser"):
            if entry.get("level") != "SEVERE":
                continue
            msg = entry.get("message", "")
            if any(a in msg for a in self.allowed_console):
                continue
            found.append("console: " + msg)
        return found

    def api_requests(self):
        return self.js("""return performance.getEntriesByType('resource')
            .map((e) => new URL(e.name)).filter((u) => u.pathname.startsWith('/api/'))
            .map((u) => u.pathname + u.search);""")

    def close(self):
        try:
            self.driver.quit()
        except Exception:  # the browser may already be gone
            pass


class Run:
    def __init__(self, args):
        self.args = args
        self.tmp = tempfile.mkdtemp(prefix="qel-webui-")
        self.token = secrets.token_hex(24)
        self.shots = args.screenshots
        os.makedirs(self.shots, exist_ok=True)
        self.service = None
        self.relay = None
        self.password = "webui-secret-" + secrets.token_hex(4)
        self.browsers = []
        self.results = []

    def browser(self, extra_script=None):
        profile = tempfile.mkdtemp(prefix="profile-", dir=self.tmp)
        b = Browser(self.service.base, profile, self.shots, extra_script)
        if not self.instances:
            # A service without the instance and configuration routes answers
            # them 404 (each shown by the page as an error with a retry).
            b.allowed_console = ["404 (Not Found)"]
        self.browsers.append(b)
        return b

    def finish_browser(self, b):
        problems = b.problems()
        b.close()
        self.browsers.remove(b)
        check(not problems, "JavaScript errors: " + "; ".join(problems))

    # ---- flows ----

    def flow_token_from_address(self):
        """1. /?token=T: token stored, address without it, dashboard."""
        b = self.browser()
        b.open(f"/?token={self.token}")
        check(b.js("return localStorage.getItem('qel-web-access-token')") == self.token, "token not stored")
        b.wait(lambda: b.visible("[data-view='/']"), "dashboard")
        href = b.js("return location.href")
        check("token" not in href and self.token not in href, f"address still holds the token: {href}")
        # Apart from the page's own address, the token travels only in the
        # Authorization header: no other address, no Referer.
        sent = [json.loads(e["message"])["message"] for e in b.driver.get_log("performance")]
        page = f"{self.service.base}/?token={self.token}"
        requests = [m["params"]["request"] for m in sent if m["method"] == "Network.requestWillBeSent"]
        check(sum(r["url"] == page for r in requests) == 1, "page request not recorded once")
        for r in requests:
            if r["url"] == page:
                continue
            check(self.token not in r["url"], f"token in a request address: {r['url']}")
            for k, v in r.get("headers", {}).items():
                if k.lower() != "authorization":
                    check(self.token not in v, f"token in the {k} header of {r['url']}")
        check(any(r.get("headers", {}).get("Authorization") == "Bearer " + self.token for r in requests),
              "no API request with the bearer token")
        if self.instances:
            b.wait(lambda: b.visible(".empty"), "empty instance list")
            check(not b.qs("tbody tr"), "instances listed on a fresh service")
        else:
            # No instance routes in this service: the 404 answer is a visible
            # error with a retry, not a silent failure.
            b.wait(lambda: b.visible(".error-box"), "error for the missing instance route")
            b.button("重试", ".error-box")
        b.shoot("dashboard")
        self.finish_browser(b)

    def flow_wrong_token(self):
        """5. A wrong stored token: 401, prompt, right token, same view."""
        b = self.browser()
        b.allowed_console += ["401 (Unauthorized)"]
        b.open("/#/about")
        b.wait(lambda: b.visible(".token-prompt"), "token prompt without a token")
        # Both places a token comes from: the console's access URL, or the
        # user's own setting, which that URL shows as ***.
        for needle in ("token=", "--token", "QEL_WEB_TOKEN", "***"):
            b.wait_text(".token-prompt", needle)
        b.js("localStorage.setItem('qel-web-access-token', 'wrong-token')")
        b.open("/#/about")
        b.driver.refresh()
        b.wait(lambda: b.visible(".token-prompt"), "token prompt after the 401")
        b.wait_text(".token-prompt", "访问令牌无效或已过期")
        check(b.js("return localStorage.getItem('qel-web-access-token')") is None, "wrong token kept")
        b.shoot("token")
        field = b.q(".token-prompt input[type=password]")
        check(b.js("return document.activeElement === arguments[0]", field), "prompt input not focused")
        field.send_keys(self.token)
        field.send_keys(Keys.ENTER)
        b.wait(lambda: b.visible("[data-view='/about'] code.version"), "about view after the token")
        check(b.js("return location.hash") == "#/about", "not back on the same view")
        check(b.js("return localStorage.getItem('qel-web-access-token')") == self.token, "right token not stored")
        self.finish_browser(b)

    def flow_theme(self):
        """6. Theme toggled and reloaded: kept, class set before <body>."""
        b = self.browser()
        b.open(f"/?token={self.token}#/settings")
        b.wait(lambda: b.visible("fieldset"), "settings view")
        check(not b.js("return document.documentElement.classList.contains('dark')"), "dark before the toggle")
        check(b.text("button.theme-toggle") == "深色主题", "theme button does not offer the dark theme")
        b.shoot("settings")
        dark = [e for e in b.qs("fieldset input[type=radio]") if e.get_attribute("value") == "dark"][0]
        b.js("arguments[0].focus()", dark)
        dark.send_keys(Keys.SPACE)
        b.wait(lambda: b.js("return document.documentElement.classList.contains('dark')"), "dark class")
        check(b.js("return localStorage.getItem('qel-theme')") == "dark", "theme not stored")
        check(b.text("button.theme-toggle") == "浅色主题", "theme button does not offer the light theme")
        b.driver.refresh()
        b.wait(lambda: b.visible("fieldset"), "settings view after reload")
        check(b.js("return window.__darkAtBody") is True, "theme class not set when <body> appeared")
        check(b.js("return document.documentElement.classList.contains('dark')"), "theme lost on reload")
        b.shoot("settings-dark")
        b.js("location.hash = '#/'")
        b.wait(lambda: b.visible("[data-view='/']"), "dashboard")
        b.shoot("dashboard-dark")
        self.finish_browser(b)

    def flow_about(self):
        """7. About shows 2.0.11 and standalone_web."""
        b = self.browser()
        b.open(f"/?token={self.token}#/about")
        b.wait_text("[data-view='/about']", "2.0.11")
        check(b.text("code.version") == "2.0.11", "version")
        check(b.text("code.runtime") == "standalone_web", "runtime kind")
        b.shoot("about")
        # Aliases lead to their views.
        for alias, view in (("/instances", "/"), ("/general", "/"), ("/web-access", "/settings"),
                            ("/nowhere", "/")):
            b.js(f"location.hash = '#{alias}'")
            b.wait(lambda: b.visible(f"[data-view='{view}']"), f"{alias} leading to {view}")
            check(b.js("return location.hash") == f"#{view}", f"address of {alias}")
        self.finish_browser(b)

    def flow_desktop_host(self):
        """9. __QEL_API_REQUEST__ before load: no token, no /api/ request."""
        b = self.browser(FAKE_HOST)
        b.open("/#/about")
        b.wait_text("code.runtime", "desktop_web")
        b.wait_text(".runtime-note", "桌面应用")
        check(not b.qs(".token-prompt"), "token prompt although the host answers")
        # Hostile texts are text: no element made from them, no alert.
        b.js("location.hash = '#/'")
        b.wait(lambda: len(b.qs("table.instances tbody tr")) == 3, "the host's instances")
        check(XSS in b.text("tbody"), "hostile name not shown as text")
        # The running one has a card; its panel shows the hostile texts as text.
        b.wait_text("article.instance-card[data-file='xss.toml']", "配置文件已修改")
        b.click("article.instance-card[data-file='xss.toml'] button[data-action='detail']")
        b.wait_text(".detail-panel", "12 ms")
        check(XSS in b.text(".detail-panel"), "hostile texts of the panel not shown as text")
        b.click(".detail-panel button[data-action='close-detail']")
        check(not b.qs("img[src='x']"), "hostile name became an element")
        # Start follow-up: 'stopped' within the first 3 s is ignored.
        b.click("tr[data-file='net001.toml'] button[data-action='start']")
        b.wait(lambda: b.q(".follow").get_attribute("data-result") != "pending", "end of the start follow-up")
        check(b.q(".follow").get_attribute("data-result") == "running", "start ended before 3 s had passed")
        check(XSS in b.text(".follow .log-list"), "log line not shown as text")
        # Cancelling a start sends the stop request and ends the polling.
        b.click("tr[data-file='long.toml'] button[data-action='start']")
        status_calls = "return window.__host.calls.filter(c => c.key === 'GET /api/start/status').length"
        before = b.js(status_calls)
        b.wait(lambda: b.js(status_calls) >= before + 2, "status polling of long.toml")
        b.button("取消启动", ".follow").click()
        b.wait(lambda: b.js("return window.__host.calls.some(c => c.key === 'POST /api/stop'"
                            " && c.body && c.body.file_name === 'long.toml')"), "stop request of the cancel")
        check(b.q(".follow").get_attribute("data-result") == "cancelled", "follow-up not cancelled")
        # A log panel polls with one request in flight at most, and stops
        # when the view is left.
        b.click("tr[data-file='xss.toml'] button[data-action='logs']")
        b.wait(lambda: b.js("return window.__host.calls.filter(c => c.key === 'GET /api/instance/logs'"
                            " && c.query.includes('xss.toml')).length") >= 3,
               "log polling")
        check(b.js("return window.__host.maxInFlight['GET /api/instance/logs']") == 1, "log requests overlapped")
        check(b.js("return window.__host.maxInFlight['GET /api/start/status']") == 1, "status requests overlapped")
        check(b.js("return window.__host.maxInFlight['GET /api/instances']") == 1, "list requests overlapped")
        check(b.js("return window.__host.maxInFlight['GET /api/info']") == 1, "info requests overlapped")
        b.shoot("dashboard-host")
        b.js("location.hash = '#/settings'")
        b.wait(lambda: b.visible("fieldset"), "settings")
        b.wait(lambda: b.js("return window.__host.inFlight['GET /api/instance/logs']") == 0, "last log answer")
        before = b.js("return window.__host.calls.length")
        status_before = b.js(status_calls)
        time.sleep(2.5)  # longer than every polling interval of the page
        check(b.js("return window.__host.calls.length") == before, "polling went on after the view was left")
        check(b.js(status_calls) == status_before, "start polling went on after the cancel")
        # The editor: 200 configurations, a refused save marks its line.
        b.js("location.hash = '#/config'")
        b.wait(lambda: len(b.qs(".config-list li")) == 201, "201 configurations listed")
        if not self.instances:
            b.shoot("config")
        b.click(".config-list li[data-file='net007.toml'] button")
        b.wait(lambda: "network_code" in b.q("textarea.code").get_attribute("value"), "configuration text")
        b.button("保存").click()
        b.wait(lambda: b.qs(".gutter .ln.marked"), "marked line")
        check(b.text(".gutter .ln.marked") == "3", "wrong line marked")
        b.wait_text(".save-message", "line 3, column 7")
        b.shoot("config-error", show=".editor")
        b.js("arguments[0].value = 'xss'; arguments[0].dispatchEvent(new Event('input'))", b.q("input[type=search]"))
        b.wait(lambda: len(b.qs(".config-list li")) == 1, "filtered list")
        check(XSS in b.text(".config-list"), "hostile configuration name not shown as text")
        check(not b.qs("img[src='x']"), "hostile configuration name became an element")
        check(b.api_requests() == [], "the page sent /api/ requests itself: " + ", ".join(b.api_requests()))
        check(b.js("return localStorage.getItem('qel-web-access-token')") is None, "token stored in host mode")
        self.finish_browser(b)

    def flow_service_gone(self):
        """The service gone: a visible error and a retry, nothing unhandled."""
        b = self.browser()
        b.open(f"/?token={self.token}#/about")
        b.wait_text("code.version", "2.0.11")
        self.service.stop()
        self.service_stopped = True
        b.js("location.hash = '#/config'")
        b.wait(lambda: b.visible(".error-box"), "error after the service went away")
        b.button("重试", ".error-box").click()
        b.wait(lambda: b.visible(".error-box"), "error after the retry")
        b.allowed_console += ["ERR_CONNECTION_REFUSED"]
        self.finish_browser(b)

    # ---- flows on instances and configurations ----

    def lab_config(self, name, extra=""):
        # One server on loopback, no virtual device, no punching (without
        # STUN servers a core asks the built-in public ones) and no device_id
        # (the conflict of flow 4 needs two such configurations).
        return (f'config_name = "{name}"\n'
                f'network_code = "webui-net"\n'
                f'server = ["tcp://127.0.0.1:{self.relay.tls_port}"]\n'
                f'cert_mode = "finger:{self.relay.fingerprint}"\n'
                f'device_mode = "no"\n'
                f'password = "{self.password}"\n'
                f'udp_stun = []\n'
                f'tcp_stun = []\n'
                f'no_punch = true\n' + extra)

    def type_config(self, b, text):
        area = b.q("textarea.code")
        area.click()
        area.send_keys(Keys.CONTROL, "a")
        area.send_keys(Keys.DELETE)
        # Typed as a user would; the editor's own input events follow.
        for line in text.split("\n"):
            area.send_keys(line)
            area.send_keys(Keys.ENTER)

    def api_data(self, method, path, body=None):
        status, answer = self.service.api(method, path, body)
        check(status == 200 and isinstance(answer, dict), f"{method} {path}: HTTP {status} {answer!r}")
        return answer

    def flow_editor(self):
        """2. An error on line 3 marked; fixed and saved as lab."""
        b = self.browser()
        b.open(f"/?token={self.token}#/config")
        b.wait(lambda: b.visible(".config-list"), "configuration view")
        b.button("新建配置").click()
        broken = self.lab_config("lab").split("\n")
        broken[2] = "server = [ = ]"
        self.type_config(b, "\n".join(broken[:-1]))
        b.button("保存").click()
        b.wait(lambda: b.qs(".gutter .ln.marked"), "marked line")
        check(b.text(".gutter .ln.marked") == "3", f"line {b.text('.gutter .ln.marked')} marked, not 3")
        check("line 3" in b.text(".save-message"), "message without the position")
        b.shoot("config-error", show=".editor")
        # Too large for the service (2 MiB): its plain-text 413 is an error.
        b.js("arguments[0].value = 'x'.repeat(2200000); arguments[0].dispatchEvent(new Event('input'))",
             b.q("textarea.code"))
        b.allowed_console += ["413 (Payload Too Large)"]
        b.button("保存").click()
        b.wait_text(".save-message", "413")
        fixed = self.lab_config("lab")
        self.type_config(b, fixed.rstrip("\n"))
        name = b.q("input[name=file_name]")
        name.send_keys("lab")
        b.button("保存").click()
        b.wait_text(".save-message", "lab.toml")
        check(not b.qs(".gutter .ln.marked"), "mark kept after a good save")
        b.wait(lambda: b.qs(".config-list li[data-file='lab.toml']"), "lab.toml listed")
        check("lab" in b.text(".config-list li[data-file='lab.toml']"), "display name not listed")
        stored = self.api_data("GET", "/api/config?file_name=lab.toml")["data"]
        check(stored == b.q("textarea.code").get_attribute("value"), "stored text differs from the editor")
        check("webui-net" in stored, "stored text is not the configuration")
        b.shoot("config")
        self.finish_browser(b)

    def open_follow(self, b, act):
        """Does `act` and waits for the start follow-up it opens. Until the
        page has the answer to the new request, the panel still shows the
        one before it, result included."""
        before = [e.id for e in b.qs(".follow > h2")]
        act()

        def opened():
            now = b.qs(".follow > h2")
            return now and now[0].id not in before
        b.wait(opened, "a new start follow-up", 60)

    def follow_result(self, b, act=None):
        """How the start follow-up ends; the one `act` opens, if given."""
        if act:
            self.open_follow(b, act)
        b.wait(lambda: b.q(".follow").get_attribute("data-result") != "pending", "end of the start follow-up", 60)
        return b.q(".follow").get_attribute("data-result")

    def row_status(self, b, file):
        return b.js("const r = document.querySelector(`tr[data-file='${arguments[0]}']`);"
                    " return r ? r.dataset.status : null", file)

    def flow_instances(self):
        """3 and 4. Start, logs, effective configuration, conflict, restart,
        stop, delete; a second configuration that conflicts ends stopped."""
        self.api_data("POST", "/api/config", {"file_name": "lab2", "config": self.lab_config("lab2")})
        b = self.browser()
        b.open(f"/?token={self.token}#/")
        b.wait(lambda: b.qs("select option[value='lab.toml']"), "lab.toml offered")
        b.js("arguments[0].value = 'lab.toml'", b.q("select"))
        check(self.follow_result(b, lambda: b.button("启动").click()) == "running",
              "lab did not reach running: " + b.text(".follow"))
        check("启动配置: lab.toml" in b.text(".follow .log-list"), "start log lines missing")
        b.wait(lambda: self.row_status(b, "lab.toml") == "running", "lab listed as running")
        b.shoot("dashboard-running")
        # The effective configuration, without the password.
        b.js("location.hash = '#/config?file=lab.toml'")
        b.wait(lambda: b.visible(".effective"), "effective configuration")
        effective = b.text(".effective-text")
        check("webui-net" in effective, "effective configuration missing")
        check(self.password not in effective, "password shown in the effective configuration")
        b.shoot("config-effective", show=".effective")
        # Deleting the configuration of a running instance is refused.
        b.button("删除").click()
        b.wait(lambda: b.visible("dialog[open]"), "confirmation")
        b.button("删除", "dialog").click()
        b.wait_text(".save-message", "此配置已被使用，不能删除")
        check(self.api_data("GET", "/api/config?file_name=lab.toml")["code"] == 0, "file gone after refusal")
        # 4: lab2, same server and network, no device_id: ends stopped.
        b.js("location.hash = '#/'")
        b.wait(lambda: b.qs("select option[value='lab2.toml']"), "lab2.toml offered")
        b.js("arguments[0].value = 'lab2.toml'", b.q("select"))
        check(self.follow_result(b, lambda: b.button("启动").click()) == "stopped", "lab2 did not end stopped")
        check(b.qs(".follow .log-line"), "lab2 ended without its lines")
        b.wait(lambda: self.row_status(b, "lab2.toml") == "stopped", "lab2 listed as stopped")
        b.click("tr[data-file='lab2.toml'] button[data-action='remove']")
        b.wait(lambda: self.row_status(b, "lab2.toml") is None, "lab2 removed")
        check(not any(i["file_name"] == "lab2.toml" for i in self.api_data("GET", "/api/instances")["data"]),
              "lab2 still an instance")
        check(self.row_status(b, "lab.toml") == "running", "lab stopped by lab2")
        # Restart, stop, then delete lab.
        def restart():
            b.click("tr[data-file='lab.toml'] button[data-action='restart']")
        check(self.follow_result(b, restart) == "running", "restart did not reach running")
        b.wait(lambda: self.row_status(b, "lab.toml") == "running", "lab running after the restart")
        b.click("tr[data-file='lab.toml'] button[data-action='stop']")
        # A stopped record may stay listed as stopped or leave the registry.
        b.wait(lambda: self.row_status(b, "lab.toml") in ("stopped", None), "lab stopped", 30)
        check(self.api_data("GET", "/api/start/status?file_name=lab.toml")["data"]["status"] == "stopped",
              "service still runs lab")
        b.js("location.hash = '#/config?file=lab.toml'")
        b.wait(lambda: "webui-net" in b.q("textarea.code").get_attribute("value"), "lab loaded")
        b.button("删除").click()
        b.wait(lambda: b.visible("dialog[open]"), "confirmation")
        b.button("删除", "dialog").click()
        b.wait_text(".save-message", "已删除")
        listed = [c["file_name"] for c in self.api_data("GET", "/api/config/list")["data"]]
        check("lab.toml" not in listed, "lab.toml still listed")
        self.service.api("DELETE", "/api/config?file_name=lab2.toml")
        self.finish_browser(b)

    def flow_start_fails(self):
        """A start that ends stopped: its lines shown, then the instance removed."""
        # A server that is not there: the start ends stopped with its lines,
        # whatever this build can reach.
        cfg = self.lab_config("down").replace(f"127.0.0.1:{self.relay.tls_port}", f"127.0.0.1:{free_port()}")
        self.api_data("POST", "/api/config", {"file_name": "down", "config": cfg})
        b = self.browser()
        b.open(f"/?token={self.token}#/")
        b.wait(lambda: b.qs("tr[data-file]") == [] and b.qs("select option[value='down.toml']"), "down.toml offered")
        b.js("arguments[0].value = 'down.toml'", b.q("select"))
        # On a narrow, short screen the panel opens below the list: it is
        # brought into view.
        b.size(390, 480, True)
        b.settle()
        b.js("window.scrollTo(0, 0)")
        self.open_follow(b, lambda: b.button("启动").click())
        b.settle()
        top = b.js("return document.querySelector('.follow').getBoundingClientRect().top")
        check(0 <= top < b.js("return window.innerHeight"), f"start panel out of view at 390 px (top {top})")
        b.size(1280, 800, False)
        b.settle()
        # While it starts, its card and panel say that its server is being
        # connected, not that none is configured.
        card = "article.instance-card[data-file='down.toml']"
        b.wait(lambda: b.qs(f"{card}[data-status='starting']"), "the starting card of down.toml")
        b.wait_text(f"{card} [data-field=servers]", "连接中")
        b.click(f"{card} button[data-action='detail']")
        b.wait_text(".detail-panel [data-field=no-servers]", "正在连接服务器")
        check("未配置服务器" not in b.text(".detail-panel"), "a starting instance said to have no server")
        b.shoot("instance-starting", show=".detail-panel")
        check(self.follow_result(b) == "stopped", "start of down.toml did not end stopped")
        check("启动配置: down.toml" in b.text(".follow .log-list"), "its lines are not shown")
        # The time-out names what kept the start waiting: the last failed
        # connection to the server.
        logged = b.js("return Array.from(document.querySelectorAll('.follow .log-message'), (e) => e.textContent)")
        retries = [m for m in logged if m.startswith("连接服务器失败，5 秒后重试: ")]
        timed_out = [m for m in logged if m.startswith("启动失败: 启动网络实例超时")]
        check(retries and timed_out, f"no failed connection or no time-out: {logged}")
        check(timed_out[0] == "启动失败: 启动网络实例超时: " + retries[-1].split(": ", 1)[1],
              f"the time-out does not name the last connection error: {timed_out[0]!r}")
        # The last error line stands by the heading, saying why.
        errors = b.js("return Array.from(document.querySelectorAll("
                      "'.follow .log-line.level-error .log-message'), (e) => e.textContent)")
        check(errors, "no error line in the start's log: " + b.js("return document.querySelector('.follow').innerHTML")[:3000])
        check(b.visible(".follow .follow-reason"), "no reason beside the failed start")
        check(b.text(".follow .follow-reason") == errors[-1], "reason is not the last error line")
        b.wait(lambda: self.row_status(b, "down.toml") == "stopped", "down.toml listed as stopped")
        b.shoot("dashboard-start-failed", show=".follow")
        b.click("tr[data-file='down.toml'] button[data-action='remove']")
        b.wait(lambda: self.row_status(b, "down.toml") is None, "down.toml removed")
        check(self.api_data("GET", "/api/instances")["data"] == [], "instance still listed by the service")
        self.api_data("DELETE", "/api/config?file_name=down.toml")
        self.finish_browser(b)

    def instances_reach_running(self):
        """Whether this build's instances register with the relay server."""
        self.api_data("POST", "/api/config", {"file_name": "probe", "config": self.lab_config("probe")})
        self.api_data("POST", "/api/start", {"file_name": "probe.toml"})
        started = time.monotonic()
        status, lines = "starting", []
        while time.monotonic() - started < 60:
            status = self.api_data("GET", "/api/start/status?file_name=probe.toml")["data"]["status"]
            lines = self.api_data("GET", "/api/instance/logs?file_name=probe.toml")["data"]
            if status == "running" or (status == "stopped" and lines and time.monotonic() - started > 3):
                break
            time.sleep(0.5)
        self.service.api("POST", "/api/stop", {"file_name": "probe.toml"})
        self.service.api("DELETE", "/api/instance?file_name=probe.toml")
        self.api_data("DELETE", "/api/config?file_name=probe.toml")
        return status == "running", (lines[-1]["message"] if lines else status)

    def flow_subscription(self):
        """A join link previewed and saved, the instance started, its status
        (local overrides cleared), then detached into a plain file."""
        server_toml = (f'server = ["tcp://127.0.0.1:{self.relay.tls_port}"]\\n'
                       f'cert_mode = "finger:{self.relay.fingerprint}"\\nmtu = 1300\\nno_punch = true\\n'
                       'udp_stun = []\\ntcp_stun = []')
        self.relay.control(f"join-add webui-join webui-managed webui-device {secrets.token_hex(32)} "
                           f"1 10.26.0.9/24 webui-node {server_toml}")
        link = self.relay.control("join-link webui-join")
        b = self.browser()
        b.open(f"/?token={self.token}#/config")
        b.wait(lambda: b.visible(".config-list"), "configuration view")
        b.q("input[name=subscription]").send_keys("  " + link + " ")
        b.button("预览").click()
        b.wait(lambda: b.visible(".subscription-preview"), "preview")
        shown = b.text(".subscription-preview")
        for want in ("webui-managed", "webui-device", "10.26.0.9/24", "webui-node", "mtu = 1300"):
            check(want in shown, f"{want!r} not in the preview: {shown!r}")
        check("preview:0" in self.relay.control("join-events webui-join"), "no preview at the server")
        b.button("用作新配置").click()
        b.wait(lambda: "subscription = " in b.q("textarea.code").get_attribute("value"), "preview in the editor")
        area = b.q("textarea.code")
        area.click()
        area.send_keys(Keys.CONTROL, Keys.END)
        area.send_keys('device_mode = "no"')
        b.q("input[name=file_name]").send_keys("sub")
        b.button("保存").click()
        b.wait_text(".save-message", "sub.toml")
        b.wait(lambda: b.visible(".subscription-managed"), "managed actions of the saved file")
        stored = self.api_data("GET", "/api/config?file_name=sub.toml")["data"]
        check(link in stored and "webui-managed" in stored, f"stored text: {stored!r}")

        self.api_data("POST", "/api/start", {"file_name": "sub.toml"})
        started = time.monotonic()
        while self.api_data("GET", "/api/start/status?file_name=sub.toml")["data"]["status"] != "running":
            check(time.monotonic() - started < 60, "sub.toml did not reach running")
            time.sleep(0.2)
        # The status dialog, once the revision is applied and the server verified.
        def status_shown():
            b.button("订阅状态").click()
            b.wait(lambda: b.visible("dialog.subscription-status[open]"), "status dialog")
            text = b.text("dialog.subscription-status")
            if "已验证在线" in text and "webui-managed" in text:
                return True
            b.button("关闭", "dialog.subscription-status").click()
            return False
        b.wait(status_shown, "applied status with a verified server", 30)
        text = b.text("dialog.subscription-status")
        check("webui-device" in text, f"device id not shown: {text!r}")
        check(b.qs("dialog.subscription-status .overrides li[data-key='device_mode']"),
              f"device_mode not listed as a local override: {text!r}")
        b.shoot("config-subscription", show="dialog.subscription-status")
        b.button("清除本地覆盖", "dialog.subscription-status").click()
        b.wait_text("dialog.subscription-status", "没有本地覆盖")
        stored = self.api_data("GET", "/api/config?file_name=sub.toml")["data"]
        check("device_mode" not in stored and link in stored, f"after clearing: {stored!r}")
        b.button("关闭", "dialog.subscription-status").click()

        self.api_data("POST", "/api/stop", {"file_name": "sub.toml"})
        b.button("解除服务端管理").click()
        b.wait(lambda: b.visible("dialog[open]"), "detach confirmation")
        b.button("解除", "dialog[open]").click()
        b.wait_text(".save-message", "已解除服务端管理")
        plain = b.q("textarea.code").get_attribute("value")
        check("subscription" not in plain and "webui-managed" in plain, f"detached text: {plain!r}")
        check(not b.visible(".subscription-managed"), "managed actions shown for a plain file")
        again = self.service.api("POST", "/api/subscription/detach", {"file_name": "sub.toml"})[1]
        check(again.get("msg") == "配置没有订阅链接", f"second detach: {again!r}")
        self.service.api("DELETE", "/api/instance?file_name=sub.toml")
        self.api_data("DELETE", "/api/config?file_name=sub.toml")
        self.finish_browser(b)

    def tab_to(self, b, predicate_js, what, limit=80):
        for _ in range(limit):
            ActionChains(b.driver).send_keys(Keys.TAB).perform()
            if b.js("const e = document.activeElement; return " + predicate_js):
                style = b.js("const s = getComputedStyle(document.activeElement); return s.outlineStyle;")
                check(style != "none", f"no visible focus on {what}")
                return
        raise Failure(f"{what} not reachable by Tab")

    def flow_keyboard(self):
        """8. Keyboard only: start and stop an instance."""
        self.api_data("POST", "/api/config", {"file_name": "kb", "config": self.lab_config("kb")})
        b = self.browser()
        b.open(f"/?token={self.token}#/")
        b.wait(lambda: b.qs("select option[value='kb.toml']"), "kb.toml offered")
        self.tab_to(b, "e.tagName === 'SELECT'", "the configuration choice")
        ActionChains(b.driver).send_keys("k").perform()  # picks the option that begins with k
        check(b.js("return document.activeElement.value") == "kb.toml", "kb.toml not chosen")
        self.tab_to(b, "e.dataset.action === 'start-selected'", "the start button")
        enter = ActionChains(b.driver).send_keys(Keys.ENTER).perform
        check(self.follow_result(b, enter) == "running", "kb did not reach running")
        b.wait(lambda: self.row_status(b, "kb.toml") == "running", "kb listed as running")
        b.js("document.activeElement.blur(); window.scrollTo(0, 0)")
        self.tab_to(b, "e.dataset.action === 'stop' && e.closest('tr').dataset.file === 'kb.toml'", "the stop button")
        ActionChains(b.driver).send_keys(Keys.ENTER).perform()
        b.wait(lambda: self.row_status(b, "kb.toml") in ("stopped", None), "kb stopped", 30)
        check(self.api_data("GET", "/api/start/status?file_name=kb.toml")["data"]["status"] == "stopped",
              "service still runs kb")
        self.service.api("DELETE", "/api/instance?file_name=kb.toml")
        self.api_data("DELETE", "/api/config?file_name=kb.toml")
        self.finish_browser(b)

    def flow_live_views(self):
        """Two instances of one qel2 that reach each other directly over
        loopback: their cards, the detail panel (a slower relay shows there
        without a reload), the peers and routes views of one of them."""
        pa, pb = free_port(), free_port()
        extra = 'device_id = "{id}"\ntunnel_port = {own}\npeer_address = ["udp://127.0.0.1:{other}"]\n'
        self.api_data("POST", "/api/config", {"file_name": "va", "config": self.lab_config(
            "view-a", extra.format(id="view-a", own=pa, other=pb))})
        self.api_data("POST", "/api/config", {"file_name": "vb", "config": self.lab_config(
            "view-b", extra.format(id="view-b", own=pb, other=pa) + f'device_name = "{XSS}"\n')})
        # A third node that reaches nobody directly: online through the server only.
        self.api_data("POST", "/api/config", {"file_name": "vc", "config": self.lab_config(
            "view-c", 'device_id = "view-c"\n')})
        for f in ("va.toml", "vb.toml", "vc.toml"):
            self.api_data("POST", "/api/start", {"file_name": f})
        b = self.browser()
        b.open(f"/?token={self.token}#/")
        card_a = "article.instance-card[data-file='va.toml']"
        b.wait(lambda: b.qs(card_a) and b.qs("article.instance-card[data-file='vb.toml']"), "two cards", 60)
        b.wait(lambda: "10.26.0." in b.text(f"{card_a} [data-field=ip]"), "virtual IP on the card", 60)
        b.wait_text(f"{card_a} [data-field=servers]", "1/1 已连接")
        info_b = self.api_data("GET", "/api/info?file_name=vb.toml")["data"]
        ip_b = info_b["ip"]
        check(info_b["name"] == XSS, f"name of vb: {info_b['name']!r}")
        b.wait_text(f"{card_a} [data-field=direct]", "直连 1", "a direct route to vb counted")
        b.wait_text(f"{card_a} [data-field=online]", "在线 2")
        # A file unchanged since the start: no mark, and no stray line either.
        for text in b.js("return Array.from(document.querySelectorAll('article.instance-card'), (e) => e.innerText)"):
            check("null" not in text.split("\n"), f"a card shows a 'null' line: {text!r}")
        check(not b.qs(f"{card_a} [data-field=config-changed]"), "unchanged file marked as changed")
        b.click(f"{card_a} button[data-action='detail']")
        b.wait(lambda: b.qs(".detail-panel tr[data-ip]"), "routes in the panel")
        b.wait(lambda: "ms" in b.text(".detail-panel [data-field=server-rtt]"), "server rtt in the panel")
        check("UDP 0.0.0.0:" in b.text(".detail-panel") or "UDP [::]:" in b.text(".detail-panel"),
              "listen addresses missing: " + b.text(".detail-panel"))
        b.shoot("instance-info", show=".detail-panel")
        # The relay answers heartbeats 300 ms late: the panel follows without a reload.
        b.js("window.__samePage = true")
        self.relay.control("pong-delay 300")

        def panel_rtt():
            t = b.text(".detail-panel [data-field=server-rtt]").split(" ")[0]
            return int(t) if t.isdigit() else 0
        b.wait(lambda: panel_rtt() >= 300, "a server rtt of 300 ms or more on the panel", 30)
        check(b.js("return window.__samePage === true"), "the page was reloaded")
        self.relay.control("pong-delay 0")
        # Peers of va: vb direct, measured, its hostile name as text.
        b.js("location.hash = '#/peers?file=va.toml'")
        row = f"[data-view='/peers'] tr[data-ip='{ip_b}']"
        b.wait(lambda: b.qs(row) and b.text(f"{row} [data-field=route-kind]") == "直连", "vb direct in peers", 30)
        b.wait(lambda: "ms" in b.text(f"{row} [data-field=rtt]"), "rtt of vb measured", 30)
        check("%" in b.text(f"{row} [data-field=loss]"), "no loss shown for vb")
        check(b.text(f"{row} [data-field=name]") == XSS, "hostile peer name not shown as text")
        check(not b.qs("img[src='x']"), "hostile peer name became an element")
        check(b.q("[data-view='/peers'] select").get_attribute("value") == "va.toml", "instance not chosen")
        # vc, online without a route, is reached through the server.
        ip_c = self.api_data("GET", "/api/info?file_name=vc.toml")["data"]["ip"]
        crow = f"[data-view='/peers'] tr[data-ip='{ip_c}']"
        b.wait(lambda: b.qs(crow) and "在线" in b.text(crow), "vc online in peers", 30)
        check(b.text(f"{crow} [data-field=route-kind]") == "经服务器中继",
              f"a peer online without a route is not shown relayed: {b.text(crow)!r}")
        # The list holds va itself, which is neither relayed nor direct.
        own = self.api_data("GET", "/api/info?file_name=va.toml")["data"]["ip"]
        orow = f"[data-view='/peers'] tr[data-ip='{own}']"
        b.wait(lambda: b.qs(orow), "va's own entry in its peers", 30)
        check(b.text(f"{orow} [data-field=route-kind]") == "本机", f"own entry: {b.text(orow)!r}")
        b.shoot("peers")
        peers = self.api_data("GET", "/api/peers?file_name=va.toml")["data"]
        mine = [p for p in peers if p["ip"] == ip_b]
        check(mine and mine[0]["route"] and mine[0]["route"]["metric"] == 1, f"peers answer: {peers}")
        # The selector switches to vb, whose peer is va.
        b.js("arguments[0].value = 'vb.toml'; arguments[0].dispatchEvent(new Event('change'))",
             b.q("[data-view='/peers'] select"))
        ip_a = self.api_data("GET", "/api/info?file_name=va.toml")["data"]["ip"]
        b.wait(lambda: b.qs(f"[data-view='/peers'] tr[data-ip='{ip_a}']"), "va in vb's peers")
        check("file=vb.toml" in b.js("return location.hash"), "address does not name vb")
        # Routes of va: one direct UDP route to vb.
        b.js("location.hash = '#/routes?file=va.toml'")
        rrow = f"[data-view='/routes'] tr[data-ip='{ip_b}']"
        b.wait(lambda: b.qs(rrow) and "1（直连）" in b.text(rrow), "direct route to vb", 30)
        check(f"udp://127.0.0.1:{pb}" in b.text("[data-view='/routes']"), "route address missing")
        b.shoot("routes")
        self.finish_browser(b)
        for f in ("va.toml", "vb.toml", "vc.toml"):
            self.service.api("POST", "/api/stop", {"file_name": f})
            self.service.api("DELETE", f"/api/instance?file_name={f}")
            self.service.api("DELETE", f"/api/config?file_name={f}")

    # ---- driver ----

    def run(self):
        self.service = Service_(self.args.qel2, self.tmp, self.token)
        self.service_stopped = False
        self.instances = self.service.has_route("GET", "/api/instances")
        flows = [self.flow_token_from_address, self.flow_wrong_token, self.flow_theme, self.flow_about,
                 self.flow_desktop_host]
        if self.instances:
            self.relay = RelayServer(self.args.test_server, self.tmp)
            flows += [self.flow_editor, self.flow_start_fails]
            running, why = self.instances_reach_running()
            if running:
                flows += [self.flow_instances, self.flow_keyboard, self.flow_subscription, self.flow_live_views]
            else:
                print(f"SKIP instances, keyboard: instances of this build do not reach running ({why})", flush=True)
        else:
            print("SKIP editor, instances, keyboard: this qel2 has no instance routes", flush=True)
        flows.append(self.flow_service_gone)
        failed = 0
        for flow in flows:
            name = flow.__name__[len("flow_"):]
            started = time.monotonic()
            try:
                flow()
                print(f"PASS {name} ({time.monotonic() - started:.1f} s)", flush=True)
            except Exception as e:  # report every flow, then fail
                failed += 1
                print(f"FAIL {name}: {e}", flush=True)
                if not isinstance(e, Failure):
                    traceback.print_exc()
                for b in list(self.browsers):
                    b.close()
                    self.browsers.remove(b)
                self.stop_instances()
        print(f"{len(flows) - failed} passed, {failed} failed", flush=True)
        return 1 if failed else 0

    def stop_instances(self):
        """After a failed flow: what it left running would fail the next
        ones (the same network without a device_id, extra peers)."""
        if not self.instances or self.service_stopped:
            return
        try:
            listed = self.api_data("GET", "/api/instances")["data"] or []
            for i in listed:
                self.service.api("POST", "/api/stop", {"file_name": i["file_name"]})
                self.service.api("DELETE", "/api/instance?file_name=" + urllib.parse.quote(i["file_name"]))
        except Exception as e:  # the next flows will say what is wrong
            print(f"could not stop the instances left: {e}", flush=True)

    def cleanup(self):
        for b in self.browsers:
            b.close()
        if self.relay:
            self.relay.stop()
        if self.service and not self.service_stopped:
            if self.args.verbose:
                print(self.service.output())
            self.service.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--qel2", required=True)
    p.add_argument("--test-server", required=True)
    p.add_argument("--screenshots", required=True)
    p.add_argument("--verbose", action="store_true")
    args = p.parse_args()
    args.qel2 = os.path.abspath(args.qel2)
    args.test_server = os.path.abspath(args.test_server)
    missing = [x for x in (CHROMIUM, CHROMEDRIVER) if not os.path.exists(x)]
    if not HAVE_SELENIUM:
        missing.append("python3-selenium")
    if missing:
        print("missing: " + ", ".join(missing)
              + " (scripts/install-deps.sh test, or make deps-test, installs them)")
        return 1 if os.environ.get("CI") == "true" else SKIP
    # ctest's time-out ends the test with SIGTERM: leave through the clean-up.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    run = Run(args)
    try:
        return run.run()
    finally:
        run.cleanup()


if __name__ == "__main__":
    sys.exit(main())
