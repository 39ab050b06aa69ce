#!/usr/bin/python3
"""The browser page in a real browser, against the real service.

Starts the service program on loopback with a data folder of its own (with
the default port 8123 held by this test, so that the page is reached on the
port the service really took), plants alerts and a process whose texts hold
markup, and drives headless Chromium over the DevTools protocol: the first-run
form (its refusal in words, its fields against the service's limit), then
every view. Fails on any console error, uncaught exception or
dialog, any failed or refused request, a request answered with the wrong kind
of document, service text rendered as markup, and on each of the page's
promises broken: settings that do not take effect, stale figures and lists
shown as live, sensor readings the service says are old shown without their
age, a verdict while the engine learns, a dashboard card left empty, a
failed update check shown as none, a refused install, the alert list's
order, badge (after Acknowledge, Dismiss and Suppress), units and actions,
the keyboard (focus and selection through updates, on every view), every
word in Greek on every view and the names of views and cards against their
Greek by hand, contrast below 4.5:1 with every opacity composed, of text,
style-sheet words and lists with their choices (live, old figures, stream
lost, first-run page, phone width, both themes), the reflow
of a window narrowed after load, the tabs that share the service's one
streamed view, and an older answer of the configuration arriving after a
save. Writes a screenshot of each view, light and dark, and of the phone
width into the folder given with --shots.

A few answers are made by the test itself, through the browser's request
interception: the update check and install (failing and working), the
service's status, a push of known figures (its members checked against the
service's own push and snapshot) from which every figure, row and chart
point shown is compared with the value sent, in both units and date
formats after a reload, temperatures at, below and above each threshold,
sensor readings said to be old, advice holding markup, and the engine's
acceptance of feedback on a planted alert. They test what the page does
with an answer, whatever this machine's sensors and feed give.

Every wait polls a condition with a generous deadline; nothing sleeps for a
fixed time in the hope that something has happened.
"""

import argparse
import base64
import ctypes
import datetime
import fcntl
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

import websocket

DASH = "\u2013"
WAIT = 90  # seconds: a busy two-core machine collects slowly
PLANTED_PROCESS = "<i>planted"
PLANTED_TITLE = "<b>planted title</b>"
DEFAULT_PORT = 8123
HOLD = "hold"
PAGE_TIMEOUT = 10  # seconds the page waits for an answer before it gives up


class Failure(Exception):
    pass


# Tabs whose paused requests are answered while the test waits on anything:
# a request the test intercepts must never wait for the test to look at the
# tab (the page gives up on a request after 10 s).
PUMPED = []


def wait_for(what, probe, timeout=WAIT, interval=0.2):
    """Polls probe() until it returns something true; fails after timeout."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        for tab in PUMPED:
            tab.drain()
        last = probe()
        if last:
            return last
        time.sleep(interval)
    raise Failure("timed out waiting for " + what + " (last: " + repr(last) + ")")


def expect(condition, message):
    if not condition:
        raise Failure(message)


def ended(pid):
    """Whether the process is gone, or only waits to be reaped: its first
    thread waits so while the others still end, holding its sockets, so all
    of them have ended."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[-1].split()[0] == "Z" and len(os.listdir("/proc/%d/task" % pid)) <= 1
    except OSError:
        return True


class Service:
    def __init__(self, program, root):
        self.program = program
        self.root = root
        self.env = dict(os.environ)
        self.env["ProgramData"] = root
        self.env["BRENMOOR_RUN_DIR"] = os.path.join(root, "run")
        self.env.pop("DEV_VERBOSE_CONSOLE", None)
        self.data = os.path.join(root, "Brenmoor")
        self.pid = None
        self.url = None
        os.makedirs(os.path.join(self.data, "config"), exist_ok=True)
        with open(self.config_path(), "w") as f:
            f.write("LOG_LEVEL=INFO\n")

    def start(self):
        # Run by hand, the program starts the service in the background,
        # prints its pid and page and returns.
        # A start that fails or times out may still have left a service
        # running: stop() finds it by its data folder.
        try:
            done = subprocess.run([self.program], env=self.env, capture_output=True, text=True, timeout=120)
        except subprocess.TimeoutExpired:
            raise Failure("the service's start by hand did not end in 120 s")
        printed = done.stdout
        pid = re.search(r"\(pid (\d+)\)", printed)
        if done.returncode != 0 or not pid:
            raise Failure("the service did not start: " + printed + done.stderr)
        self.pid = int(pid.group(1))
        # The port the service took is the one it wrote back to its
        # configuration once it listened there. What it printed may be
        # earlier than that write, and is only reported when it differs.
        printed_page = re.search(r"Page:\s+(http://127\.0\.0\.1:(\d+)/)", printed)

        def written_port():
            found = re.search(r"^HTTP_PORT=(\d+)$", self.config(), re.M)
            if found and self.get_at(int(found.group(1)), "/health")[0] == 200:
                return int(found.group(1))
            return None

        port = wait_for("the port the service took, in its configuration", written_port)
        if not printed_page or int(printed_page.group(2)) != port:
            print("note: the service took port %d and printed %s" % (
                port, printed_page.group(1) if printed_page else "no page"), file=sys.stderr)
        self.url = "http://127.0.0.1:%d/" % port

    def config_path(self):
        return os.path.join(self.data, "config", "brenmoor.conf")

    def config(self):
        try:
            with open(self.config_path()) as f:
                return f.read()
        except OSError:
            return ""

    def database_path(self):
        return os.path.join(self.data, "database", "brenmoor.db")

    def get_at(self, port, path):
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=10) as answer:
                return answer.status, answer.read().decode("utf-8", "replace")
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode("utf-8", "replace")
        except OSError:
            return 0, ""

    def get(self, path):
        return self.get_at(int(re.search(r":(\d+)/", self.url).group(1)), path)

    def ours(self):
        """The processes started with this test's data folder: the service,
        whatever its start printed."""
        mark = ("\0ProgramData=" + self.root + "\0").encode()
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                with open("/proc/%s/environ" % entry, "rb") as f:
                    if mark in b"\0" + f.read():
                        found.append(int(entry))
            except OSError:
                pass
        return found

    def stop(self):
        for pid in ([self.pid] if self.pid is not None else []) + [p for p in self.ours() if p != self.pid]:
            try:
                os.kill(pid, signal.SIGCONT)
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                continue
            try:
                wait_for("the service to stop", lambda: ended(pid), timeout=60)
            except Failure:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.pid = None


class Tab:
    """One page of the browser, driven over its DevTools socket."""

    def __init__(self, debugger_url):
        self.socket = websocket.create_connection(debugger_url, timeout=WAIT)
        self.next_id = 0
        self.events = []
        self.dialogs = []
        # URL part -> (status, body[, type]), or a function of the request
        # giving one, None (the service answers) or HOLD: answers the test
        # makes itself.
        self.answers = {}
        # Requests held back, by URL: answered when the test says.
        self.held = []

    def _handle(self, message):
        method = message.get("method")
        params = message.get("params", {})
        if method == "Fetch.requestPaused":
            url = params["request"]["url"]
            answer = next((a for part, a in self.answers.items() if part in url), None)
            if callable(answer):
                answer = answer(params["request"])
            if answer == HOLD:
                self.held.append((url, params["requestId"], params["request"]))
                return
            self.next_id += 1
            if answer is None:
                self.socket.send(json.dumps({"id": self.next_id, "method": "Fetch.continueRequest",
                                             "params": {"requestId": params["requestId"]}}))
            else:
                status, body = answer[:2]
                kind = answer[2] if len(answer) > 2 else "application/json"
                text = body if isinstance(body, str) else json.dumps(body)
                self.socket.send(json.dumps({"id": self.next_id, "method": "Fetch.fulfillRequest", "params": {
                    "requestId": params["requestId"], "responseCode": status,
                    "responseHeaders": [{"name": "Content-Type", "value": kind}],
                    "body": base64.b64encode(text.encode()).decode()}}))
            return
        if method == "Page.javascriptDialogOpening":
            # A dialog blocks the page: noted as a fault, and closed.
            self.dialogs.append(params.get("message", ""))
            self.next_id += 1
            self.socket.send(json.dumps({"id": self.next_id, "method": "Page.handleJavaScriptDialog",
                                         "params": {"accept": True}}))
        if method:
            self.events.append(message)

    def fulfil(self, request_id, status, body, kind="application/json"):
        """Answers a held request."""
        text = body if isinstance(body, str) else json.dumps(body)
        self.next_id += 1
        self.socket.send(json.dumps({"id": self.next_id, "method": "Fetch.fulfillRequest", "params": {
            "requestId": request_id, "responseCode": status,
            "responseHeaders": [{"name": "Content-Type", "value": kind}],
            "body": base64.b64encode(text.encode()).decode()}}))

    def release(self, request_id):
        """Lets a held request go on to the service."""
        self.next_id += 1
        self.socket.send(json.dumps({"id": self.next_id, "method": "Fetch.continueRequest",
                                     "params": {"requestId": request_id}}))

    def send(self, method, **params):
        self.next_id += 1
        ask = self.next_id
        self.socket.send(json.dumps({"id": ask, "method": method, "params": params}))
        while True:
            message = json.loads(self.socket.recv())
            if message.get("id") == ask:
                if "error" in message:
                    raise Failure(method + ": " + json.dumps(message["error"]))
                return message.get("result", {})
            self._handle(message)

    def drain(self):
        """Takes the events that arrived while nothing was asked."""
        self.socket.settimeout(0.05)
        try:
            while True:
                self._handle(json.loads(self.socket.recv()))
        except (websocket.WebSocketTimeoutException, TimeoutError):
            pass
        finally:
            self.socket.settimeout(WAIT)

    def eval(self, expression):
        result = self.send("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in result:
            raise Failure("script failed: " + expression[:80] + ": " + json.dumps(result["exceptionDetails"])[:400])
        return result.get("result", {}).get("value")

    def screenshot(self, path):
        data = self.send("Page.captureScreenshot", format="png", captureBeyondViewport=True)["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def scheme(self, name):
        self.send("Emulation.setEmulatedMedia", features=[{"name": "prefers-color-scheme", "value": name}])
        wait_for("the " + name + " colours", lambda: self.eval(
            "matchMedia('(prefers-color-scheme: dark)').matches === %s" % ("true" if name == "dark" else "false")))

    def close(self):
        try:
            self.socket.close()
        except Exception:
            pass


class Browser:
    def __init__(self, chromium, profile):
        # A browser that ends before it opens its debugging port (seen on a
        # machine loaded far beyond its cores) is started again: that is no
        # fault of the page.
        said = []
        for attempt in range(3):
            self.process = subprocess.Popen(
                [chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--no-default-browser-check", "--disable-extensions", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=%s-%d" % (profile, attempt),
                 "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
                 "--window-size=1366,900", "about:blank"],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            endpoint = None
            while endpoint is None:
                line = self.process.stderr.readline()
                if not line:
                    break
                said.append(line.strip())
                found = re.search(r"DevTools listening on (ws://\S+)", line)
                if found:
                    endpoint = found.group(1)
            if endpoint is not None:
                break
            self.process.kill()
            self.process.wait()
        if endpoint is None:
            raise Failure("chromium did not open its debugging port: " + " | ".join(said[-10:]))
        self.port = re.search(r":(\d+)/", endpoint).group(1)
        with urllib.request.urlopen("http://127.0.0.1:" + self.port + "/json/list", timeout=WAIT) as answer:
            targets = json.loads(answer.read())
        page = next(t for t in targets if t.get("type") == "page")
        self.tab = Tab(page["webSocketDebuggerUrl"])

    def new_tab(self):
        ask = urllib.request.Request("http://127.0.0.1:" + self.port + "/json/new?about:blank", method="PUT")
        with urllib.request.urlopen(ask, timeout=WAIT) as answer:
            target = json.loads(answer.read())
        return Tab(target["webSocketDebuggerUrl"]), target["id"]

    def close_tab(self, target_id):
        with urllib.request.urlopen("http://127.0.0.1:" + self.port + "/json/close/" + target_id, timeout=WAIT):
            pass

    def close(self):
        self.tab.close()
        self.process.terminate()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()


class Check:
    """Collects what went wrong from a tab's events."""

    def __init__(self, tab, service):
        self.tab = tab
        self.service = service
        self.problems = []
        self.seen = 0
        self.refusals = []
        self.pages_for_images = []  # image paths the test expects a page for
        self.requests = []  # every URL asked for, in order
        self.urls = {}  # request id -> URL
        self.started = {}  # request id -> when it was sent
        self.timed_out = []  # URLs the page gave up on after its time-out
        self.events_pushed = []  # the names of the messages of the page's event streams, in order
        # request id -> the status of the answer to a claim of the streamed
        # view (None while unanswered, 0 when it failed), in the order sent
        self.claims = {}
        # While the test has the service stopped, requests fail as they must.
        self.service_down = False
        # Process list key -> the scan time (seconds since the epoch) of the
        # newest list of that kind pushed, and how many have come.
        self.scans = {}
        self.lists_pushed = {}

        # The process list each push of figures carried ("" for none), in order.
        self.pushed_lists = []

    def note_scan(self, data):
        if not data.startswith('{"sensors"'):
            return
        carried = ""
        if "Processes" in data:
            try:
                doc = json.loads(data)
            except ValueError:
                doc = {}
            for key in ("cpuProcesses", "memoryProcesses", "gpuProcesses", "networkProcesses"):
                if isinstance(doc, dict) and isinstance(doc.get(key), dict):
                    carried = key
                    self.lists_pushed[key] = self.lists_pushed.get(key, 0) + 1
                    scanned = doc[key].get("timestampMs")
                    self.scans[key] = int(scanned) / 1000 if scanned not in (None, "") else None
        self.pushed_lists.append(carried)

    def expect_refusal(self, status, path):
        """The next answer of `status` for `path` is the one the test asked for."""
        self.refusals.append((status, path))

    def expect_page_for_image(self, path):
        """The next image request for `path` is answered with a page, as the test asked."""
        self.pages_for_images.append(path)

    def scan(self):
        self.tab.drain()
        origin = self.service.url.rstrip("/")
        for message in self.tab.dialogs:
            self.problems.append("a dialog opened: " + message)
        self.tab.dialogs.clear()
        for event in self.tab.events[self.seen:]:
            method = event["method"]
            params = event.get("params", {})
            if method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
                texts = [str(a.get("value", a.get("description", ""))) for a in params.get("args", [])]
                self.problems.append("console error: " + " ".join(texts))
            elif method == "Runtime.exceptionThrown":
                details = params.get("exceptionDetails", {})
                self.problems.append("uncaught: " + str(details.get("exception", {}).get("description", details.get("text"))))
            elif (method == "Log.entryAdded" and params.get("entry", {}).get("level") == "error"
                  and params["entry"].get("source") != "network"):  # requests are judged below
                entry = params["entry"]
                self.problems.append("browser error: " + entry.get("text", "") + " " + entry.get("url", ""))
            elif method == "Network.eventSourceMessageReceived":
                self.events_pushed.append(params.get("eventName", ""))
                self.note_scan(params.get("data", ""))
            elif method == "Network.requestWillBeSent":
                if params.get("request", {}).get("url", "").endswith("/api/set-view"):
                    self.claims[params.get("requestId")] = None
                self.requests.append((params.get("request", {}).get("url", ""), params.get("timestamp", 0.0)))
                self.urls[params.get("requestId")] = params.get("request", {}).get("url", "")
                self.started[params.get("requestId")] = params.get("timestamp", 0.0)
            elif (method == "Network.loadingFailed" and params.get("errorText") == "net::ERR_ABORTED" and
                  params.get("timestamp", 0.0) - self.started.get(params.get("requestId"), 0.0) >= PAGE_TIMEOUT - 0.5):
                # The page gave up on an answer that did not come in time, as
                # it must: what that request fed says how old it is.
                self.timed_out.append(self.urls.get(params.get("requestId"), ""))
            elif method == "Network.loadingFailed" and not self.service_down:
                self.problems.append("request failed: " + params.get("errorText", "") + " " + params.get("type", "") +
                                     " " + self.urls.get(params.get("requestId"), "(address not seen)"))
            elif method == "Network.responseReceived":
                response = params.get("response", {})
                url = response.get("url", "")
                path = url[len(origin):] if url.startswith(origin) else url
                expected = (response.get("status"), path)
                if expected in self.refusals:
                    self.refusals.remove(expected)
                elif response.get("status", 200) >= 400:
                    self.problems.append("request refused: " + str(response.get("status")) + " " + url)
                if not url.startswith((origin, "data:")):
                    self.problems.append("request outside the service: " + url)
                # An image, script or style answered with a page is the wrong document.
                if params.get("type") in ("Image", "Script", "Stylesheet") and response.get("mimeType") == "text/html":
                    if params["type"] == "Image" and path in self.pages_for_images:
                        self.pages_for_images.remove(path)
                    else:
                        self.problems.append("a " + params["type"].lower() + " answered with a page: " + url)
            if method in ("Network.responseReceived", "Network.loadingFailed") and params.get("requestId") in self.claims:
                self.claims[params["requestId"]] = params.get("response", {}).get("status", 0)
        self.seen = len(self.tab.events)
        if self.problems:
            raise Failure("; ".join(self.problems))

    def claims_settled(self):
        """The newest claim of the streamed view answered and taken: this tab
        makes none again until it is shown or focused anew."""
        self.scan()
        answers = list(self.claims.values())
        return bool(answers) and answers[-1] == 200

    def asked(self, part):
        """The times (in seconds) at which the page asked for `part`."""
        self.scan()
        return [at for url, at in self.requests if part in url]


# In the page: every figure with a value, by id; a figure once shown must
# never fall back to a dash while the service is running.
FIGURES_JS = """(() => {
  const out = {};
  document.querySelectorAll('#live dd[id]').forEach(d => { out[d.id] = d.firstChild ? d.firstChild.textContent : ''; });
  return out;
})()"""

# Every text the page shows against what lies behind it, as WCAG computes
# it, with the opacity of the element and of every element around it
# composed in (a faded card fades its text and its background alike): those
# under 4.5:1, or 3:1 for large text. Disabled controls are not exempt.
CONTRAST_JS = r"""(() => {
  const rgba = text => { const v = (text.match(/[\d.]+/g) || []).map(Number); return v.length === 3 ? v.concat([1]) : v; };
  const over = (top, alpha, bottom) => top.slice(0, 3).map((c, i) => c * alpha + bottom[i] * (1 - alpha));
  const lum = c => { const v = c.map(x => { x /= 255; return x <= 0.03928 ? x / 12.92 : Math.pow((x + 0.055) / 1.055, 2.4); });
    return 0.2126 * v[0] + 0.7152 * v[1] + 0.0722 * v[2]; };
  const seen = e => { for (let x = e; x; x = x.parentElement) {
      const s = getComputedStyle(x);
      if (s.display === 'none' || s.visibility === 'hidden' || x.classList.contains('visually-hidden')) return false; }
    return e.getClientRects().length > 0; };
  const low = [];
  let checked = 0;
  const name = e => e.id ? '#' + e.id : e.tagName.toLowerCase() + (e.className ? '.' + String(e.className).split(' ').join('.') : '');
  // The text in style over what lies behind it: the backgrounds given
  // (innermost last) laid over the element's own surroundings.
  const judge = (e, style, backgrounds, what) => {
    const chain = [];
    for (let x = e; x; x = x.parentElement) chain.unshift(x);
    let behind = [255, 255, 255];
    const groups = [];
    chain.forEach(x => {
      const s = getComputedStyle(x);
      const opacity = Number(s.opacity);
      if (opacity < 1) groups.push([opacity, behind]);
      const b = rgba(s.backgroundColor);
      if (b.length === 4 && b[3] > 0) behind = over(b, b[3], behind);
    });
    backgrounds.forEach(text => { const b = rgba(text); if (b.length === 4 && b[3] > 0) behind = over(b, b[3], behind); });
    const c = rgba(style.color);
    let text = over(c, c.length === 4 ? c[3] : 1, behind);
    let back = behind;
    groups.reverse().forEach(([opacity, under]) => { text = over(text, opacity, under); back = over(back, opacity, under); });
    checked++;
    const a = lum(text), b = lum(back);
    const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
    const size = parseFloat(style.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
    if (ratio < (large ? 3 : 4.5)) low.push(name(e) + ' "' + what.trim().slice(0, 30) + '" ' + ratio.toFixed(2));
  };
  document.querySelectorAll('body *').forEach(e => {
    if (['SCRIPT', 'STYLE', 'OPTION'].includes(e.tagName) || !seen(e)) return;
    const own = [...e.childNodes].filter(n => n.nodeType === 3 && n.textContent.trim() !== '');
    if (own.length > 0) judge(e, getComputedStyle(e), [], own.map(n => n.textContent).join(' '));
    // Words and marks the style sheet puts in, in their own colour.
    ['::before', '::after'].forEach(p => {
      const s = getComputedStyle(e, p);
      const quoted = /^"(.*)"$/s.exec(s.content);
      const attr = /^attr\(([\w-]+)\)$/.exec(s.content);
      const shown = quoted ? quoted[1] : attr ? e.getAttribute(attr[1]) : null;
      if (shown && shown.trim() && s.display !== 'none') judge(e, s, [s.backgroundColor], p + ' ' + shown);
    });
    // A list shows its chosen item in its own colours, and its choices, when
    // opened, in theirs over the list's.
    if (e.tagName === 'SELECT') {
      if (e.selectedIndex >= 0) judge(e, getComputedStyle(e), [], e.options[e.selectedIndex].textContent);
      [...e.options].forEach(o => { const s = getComputedStyle(o); judge(e, s, [s.backgroundColor], 'option ' + o.textContent); });
    }
  });
  return {checked: checked, low: low};
})()"""


def check_contrast(tab, where):
    for scheme in ("light", "dark"):
        tab.scheme(scheme)
        found = tab.eval(CONTRAST_JS)
        expect(found["checked"] > 0, "no text was checked for contrast in " + where)
        expect(not found["low"], "contrast below 4.5:1 in %s, %s: %s" % (where, scheme, "; ".join(found["low"][:20])))
    tab.scheme("light")


def check_figures(tab, shown):
    # A page loaded again starts without figures.
    loaded = tab.eval("performance.timeOrigin")
    if shown.get("__loaded") != loaded:
        shown.clear()
        shown["__loaded"] = loaded
    figures = tab.eval(FIGURES_JS)
    for figure, text in figures.items():
        if text != DASH:
            shown[figure] = text
        elif figure in shown:
            raise Failure("figure " + figure + " showed " + shown[figure] + " and now shows a dash")


def markup_elements(tab, selector, tags):
    return tab.eval("document.querySelectorAll(%s).length" % json.dumps(
        ", ".join(selector + " " + tag for tag in tags)))


def click_view(tab, view):
    tab.eval("document.querySelector('#views button[data-view=%s]').click()" % view)


def text_of(tab, element_id):
    return tab.eval("(() => { const e = document.getElementById(%s); return e ? e.textContent : null; })()"
                    % json.dumps(element_id))


def shown(tab, element_id):
    return tab.eval("(() => { const e = document.getElementById(%s); return !!e && !e.hidden && !!e.offsetParent; })()"
                    % json.dumps(element_id))


def with_database(service, action, what):
    def attempt():
        try:
            with sqlite3.connect(service.database_path(), timeout=30) as db:
                result = action(db)
            return result if result is not None else True
        except sqlite3.OperationalError:
            return False  # the service makes its tables at its start, and holds the file for moments

    return wait_for(what, attempt)


def plant_alert(service, title, severity="warning", description="", action="", age_seconds=0,
                current=None, threshold=None, details=""):
    wait_for("the database", lambda: os.path.exists(service.database_path()))
    with_database(service, lambda db: db.execute(
        "INSERT INTO alerts (component_type, component_id, alert_type, severity, title, description,"
        " recommended_action, timestamp, current_value, threshold_value, technical_details)"
        " VALUES (?, ?, ?, ?, ?, ?, ?, strftime('%s', 'now') - ?, ?, ?, ?)",
        ("CPU", "cpu0", "threshold", severity, title, description, action, age_seconds, current, threshold, details)),
        "the alert " + title)


def alert_exists(service, title):
    return with_database(service, lambda db: ["gone", "there"][
        db.execute("SELECT COUNT(*) FROM alerts WHERE title = ?", (title,)).fetchone()[0] > 0], "the alerts table")


def rename_alerts(service, old, new):
    with_database(service, lambda db: db.execute("ALTER TABLE %s RENAME TO %s" % (old, new)),
                  "the alerts table renamed to " + new)


def plant_process(root):
    # A copy of the interpreter under a name that is markup; busy for a fifth
    # of the time so that it ranks among the processes using the CPU.
    path = os.path.join(root, PLANTED_PROCESS.replace("/", ""))
    shutil.copy(os.path.realpath(sys.executable), path)
    code = ("import time\nwhile True:\n t=time.monotonic()\n while time.monotonic()-t<0.02: pass\n"
            " time.sleep(0.08)\n")
    return subprocess.Popen([path, "-c", code])


def hold_default_port():
    """Takes 8123 when it is free, so that the service must take another."""
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        holder.bind(("127.0.0.1", DEFAULT_PORT))
        holder.listen(1)
        return holder
    except OSError:
        holder.close()
        return None  # taken already, which serves as well


def planted_item(title):
    return ("[...document.querySelectorAll('#alerts li')]"
            ".find(l => l.querySelector('.title').textContent === %s)" % json.dumps(title))


def alert_titles(tab):
    return tab.eval("[...document.querySelectorAll('#alerts li .title')].map(e => e.textContent)")


def local_date(seconds, form):
    moment = datetime.datetime.fromtimestamp(seconds)
    return moment.strftime({"dmy": "%d/%m/%Y %H:%M:%S", "mdy": "%m/%d/%Y %H:%M:%S", "ymd": "%Y-%m-%d %H:%M:%S"}[form])


def config_saves_answered(tab, since, keys):
    """How many saves of the configuration sent after event `since`, each of
    some of `keys` only (the language's own save is another), have their
    answer."""
    tab.drain()
    sent = set()
    answered = 0
    for event in tab.events[since:]:
        params = event.get("params", {})
        request = params.get("request", {})
        if (event["method"] == "Network.requestWillBeSent" and request.get("method") == "POST"
                and request.get("url", "").endswith("/api/config")):
            try:
                saved = set(json.loads(request.get("postData", "{}")))
            except ValueError:
                saved = set()
            if saved and saved <= set(keys):
                sent.add(params.get("requestId"))
        elif event["method"] == "Network.loadingFinished" and params.get("requestId") in sent:
            answered += 1
    return answered


def save_settings(tab, changes):
    """Sets the fields, saves, and waits for this save's answer and its note
    (an earlier save's note, said again when another answer redraws the
    page, is not this one's)."""
    tab.drain()
    since = len(tab.events)
    tab.eval("""((changes) => {
      Object.entries(changes).forEach(([key, value]) => {
        const input = document.getElementById('setting-' + key);
        if (input.type === 'checkbox') input.checked = value; else input.value = value;
      });
      document.getElementById('settings-form').requestSubmit();
    })(%s)""" % json.dumps(changes))
    wait_for("the save's answer", lambda: config_saves_answered(tab, since, changes) > 0)
    wait_for("the saved note", lambda: tab.eval(
        "document.getElementById('settings-note').textContent.startsWith('Saved')"))


REOPENED = [0.0]  # when the test last opened a view again to have it read anew


def reopen_if_given_up(tab):
    """A read the page gave up on (a service too busy to answer in time) is
    said on the view as an error, and the view opened again reads anew, as
    a user would open it: done once per time the page waits for an answer,
    so that a read under way is not asked for again."""
    view = tab.eval("document.body.dataset.view")
    failed = tab.eval("[...document.querySelectorAll('#processes-error, #alerts-error, #engine-error, #settings-error,"
                      " #updates-error')].some(e => !e.hidden && !!e.offsetParent && e.textContent.trim() !== '')")
    if failed and time.monotonic() - REOPENED[0] > PAGE_TIMEOUT + 2:
        REOPENED[0] = time.monotonic()
        click_view(tab, view)


def settings_ready(tab, field):
    """Whether the settings form shows `field`."""
    if tab.eval("!!document.getElementById(%s)" % json.dumps(field)):
        return True
    reopen_if_given_up(tab)
    return False


def view_ready(tab, view, ready):
    if view == "settings":
        return settings_ready(tab, "setting-CPU_TEMP_THRESHOLD")
    if tab.eval("(() => " + ready[view] + ")()"):
        return True
    reopen_if_given_up(tab)
    return False


def choose_language(tab, service, language):
    tab.eval("""(() => { const s = document.getElementById('language'); s.value = %s;
      s.dispatchEvent(new Event('change')); })()""" % json.dumps(language))
    wait_for("the language in the configuration", lambda: config_holds(service, "LANGUAGE=" + language))


def config_holds(service, line):
    return re.search("^" + re.escape(line) + "$", service.config(), re.M) is not None


# ---- the parts of the run ----------------------------------------------------

def first_run(tab, check, service, shots):
    # Behind the closed first-run gate the logo requests get the setup page
    # itself, which no image decodes: the page hides the logo.
    check.expect_page_for_image("/Brenmoor.png")
    check.expect_page_for_image("/logo.png")
    tab.send("Page.navigate", url=service.url)
    wait_for("the first-run form", lambda: tab.eval("!!document.getElementById('company_name')"))
    # The logo the service does not have is hidden, never a broken image.
    wait_for("the missing logo hidden", lambda: tab.eval(
        "getComputedStyle(document.getElementById('logo')).display === 'none'"))
    rule = text_of(tab, "rule")
    expect("punctuation" in rule and "control" in rule and "Only letters" not in rule,
           "the first-run page states a rule the service does not enforce: " + rule)
    tab.screenshot(os.path.join(shots, "first-run.png"))
    # Light or dark as the browser asks, readable in both.
    backgrounds = []
    for scheme in ("light", "dark"):
        tab.scheme(scheme)
        backgrounds.append(tab.eval("getComputedStyle(document.querySelector('.card')).backgroundColor"))
        tab.screenshot(os.path.join(shots, "first-run-%s.png" % scheme))
    expect(backgrounds[0] != backgrounds[1], "the first-run page looks the same in light and dark: %s" % backgrounds)
    check_contrast(tab, "the first-run page")
    # A damaged database kept under a long data-folder path, which has no
    # place to break: the note wraps it, whole, and the form keeps inside
    # the card.
    kept = ("/var/lib/containers/storage/overlay/3f9a1c0d5e7b2a4c6e8f0a1b3c5d7e9f1a3b5c7d9e1f3a5b/merged/var/lib/"
            "Brenmoor/database/brenmoor.db.corrupted_1765000000")
    fits = tab.eval("""((kept) => {
      const note = document.createElement('p');
      note.className = 'problem'; note.id = 'set-aside';
      note.textContent = 'The database was damaged: it was set aside as ' + kept + ' and a new one was made.';
      document.querySelector('.welcome').after(note);
      const card = document.querySelector('.card').getBoundingClientRect();
      const inside = ['set-aside', 'company_name', 'user_full_name'].every(
        (id) => document.getElementById(id).getBoundingClientRect().right <= card.right);
      const whole = note.scrollWidth <= note.clientWidth;
      note.remove();
      return inside && whole;
    })(%s)""" % json.dumps(kept))
    expect(fits, "a long kept-file path in the set-aside note is cut off, or pushes the form past the card")
    # A name the service refuses: the reason in words, on the page.
    check.expect_refusal(400, "/first-run")
    tab.eval("""(() => {
      document.getElementById('company_name').value = 'Bad\\u202Ename';
      document.getElementById('user_full_name').value = 'Jane Doe';
      document.getElementById('setup').requestSubmit();
    })()""")
    wait_for("the refusal in words", lambda: check.scan() or shown(tab, "problem"))
    problem = text_of(tab, "problem")
    expect(problem == "Not saved: A name holds a control or invisible formatting character. Remove it and try again.",
           "the first-run refusal reads " + repr(problem))
    check.scan()
    # The fields take what the service takes: 200 characters, an emoji
    # counted as two. Typed past it, a field keeps the first 200, and the
    # service then takes the name as the field holds it.
    expect("200 characters" in rule, "the first-run page does not state the service's limit: " + rule)
    longest = "O'" + "N" * 196 + "\U0001F600"
    tab.eval("document.getElementById('user_full_name').value = ''; document.getElementById('user_full_name').focus()")
    tab.send("Input.insertText", text=longest + "XYZ")
    typed = tab.eval("document.getElementById('user_full_name').value")
    expect(typed == longest, "typed past the limit, the name field holds %d characters: %r" % (len(typed), typed[-5:]))
    tab.eval("""(() => {
      document.getElementById('company_name').value = 'Northwind <b>Traders</b>, Ltd.';
      document.getElementById('setup').requestSubmit();
    })()""")
    after = wait_for("the page after the first run", lambda: tab.eval("""(() => {
      const problem = document.getElementById('problem');
      if (problem && !problem.hidden && problem.textContent) return 'refused: ' + problem.textContent;
      return !!document.getElementById('views') && document.readyState === 'complete' && 'page';
    })()"""))
    expect(after == "page", "the first run was " + after)
    check.scan()


DASHBOARD_READY = ("document.getElementById('status').textContent === 'live' &&"
                   " document.getElementById('cpu-load').textContent !== '\u2013' &&"
                   " document.getElementById('ram-total').textContent !== '\u2013' &&"
                   " document.querySelectorAll('#adapters tbody tr').length > 0")


def chart_points(tab, name):
    return tab.eval("""(() => { const c = Object.values(Chart.instances).find(c => c.canvas.id === 'chart-%s');
      return c ? Math.max(0, ...c.data.datasets.map(d => d.data.length)) : -1; })()""" % name)


def chart_drawn_until(tab, name):
    return tab.eval("""(() => { const c = Object.values(Chart.instances).find(c => c.canvas.id === 'chart-%s');
      return c && c.scales && c.scales.x ? c.scales.x.max : 0; })()""" % name)


def dashboard(tab, check):
    wait_for("the dashboard", lambda: check.scan() or tab.eval("(() => " + DASHBOARD_READY + ")()"))
    # Filled on the dashboard itself: per-core loads, the drives' rates and
    # the disk chart.
    wait_for("per-core loads on the dashboard", lambda: tab.eval(
        "document.querySelectorAll('#cores .core').length > 0 && document.getElementById('cores-hint').hidden"))
    wait_for("the drives' rates on the dashboard", lambda: tab.eval(
        "[...document.querySelectorAll('#drives tbody tr')].some(tr => /MB\\/s$/.test(tr.children[2].textContent))"))
    wait_for("points in the disk chart", lambda: chart_points(tab, "disk") > 1)
    # The charts are drawn again as time goes on, and the figures move.
    drawn = chart_drawn_until(tab, "load")
    wait_for("the load chart drawn again", lambda: chart_drawn_until(tab, "load") > drawn + 1500)
    # (The memory's figures with the CPU's: a machine busy on every core
    # reads 100.0 % for minutes.)
    loads = set()
    wait_for("the load figures changing", lambda: loads.add(tuple(text_of(tab, f) for f in ("cpu-load", "ram-load", "ram-available")))
             or len(loads) >= 3)
    # Each chart says in words what it shows.
    # (Waited for: a stream that stalls on a busy machine makes the newest
    # figures old, which the words then say.)
    described = ("[...document.querySelectorAll('#charts-card figure:not(.no-data) canvas')]"
                 ".every(c => /now \\d/.test(c.getAttribute('aria-label') || '') && c.getAttribute('role') === 'img')")
    try:
        wait_for("the charts' words", lambda: tab.eval(described))
    except Failure:
        raise Failure("a chart has no text alternative with its figures: %s" % tab.eval(
            "[...document.querySelectorAll('#charts-card canvas')].map(c => c.getAttribute('aria-label'))"))
    # The time axis counts back from now: each label against the clock, at
    # the moment it is read (whole seconds, or minutes past two).
    # (Waited for: the axis is labelled when the chart is drawn, and a
    # stream that stalls on a busy machine draws it late.)
    last = {}

    def axis_right():
        ticks = tab.eval("""(() => { const c = Object.values(Chart.instances).find(c => c.canvas.id === 'chart-load');
          return c.scales.x.ticks.map(t => [(Date.now() - t.value) / 1000, String(t.label)]); })()""")
        last["ticks"] = ticks
        for back, label in ticks:
            found = re.fullmatch(r"-(\d+) (s|min)", label)
            wrong = ((label != "now" or back > 1.5) if not found else
                     abs(int(found.group(1)) * (60 if found.group(2) == "min" else 1) - back) > (31 if found.group(2) == "min" else 2))
            if wrong:
                return False
        return len(ticks) > 1

    try:
        wait_for("the load chart's time axis", axis_right)
    except Failure:
        raise Failure("the load chart's time axis does not count back from now: %s" % last.get("ticks"))
    # The connection's state is announced as it changes.
    status = tab.eval("[document.getElementById('status').getAttribute('role'), document.getElementById('status').getAttribute('aria-live')]")
    expect(status == ["status", "polite"], "the connection's state is not announced: role, aria-live = %s" % status)
    check.scan()


def learning(tab, check):
    # A fresh service's engine is learning: never "Good" while it does.
    wait_for("the verdict", lambda: text_of(tab, "health-verdict") != DASH)
    verdict = text_of(tab, "health-verdict")
    expect(verdict == "Checking", "the verdict while the engine learns is " + repr(verdict))
    expect(shown(tab, "health-learning") and "%" in text_of(tab, "health-learning"),
           "the learning progress is not shown beside the verdict: " + repr(text_of(tab, "health-learning")))


# The first text of an element that holds one: what is selected.
FIRST_TEXT_JS = """(() => { const element = document.querySelector(%s);
  if (!element) return null;
  const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) if (n.data.trim()) return n;
  return null; })()"""


def keyboard(tab, selection_cell, focus_control, until=None, attempts=5):
    """Updates leave a focused control and a selected text alone: the text
    selected keeps its node and the selection. A text that rightly changed
    meanwhile (a figure of the machine, an age) is no test of that, and is
    selected again."""
    for attempt in range(attempts):
        tab.eval("""(() => {
          const node = %s;
          const range = document.createRange();
          range.selectNodeContents(node);
          getSelection().removeAllRanges();
          getSelection().addRange(range);
          window.__node = node;
          window.__selected = node.data;
          document.querySelector(%s).focus();
          window.__focused = document.activeElement;
        })()""" % (FIRST_TEXT_JS % json.dumps(selection_cell), json.dumps(focus_control)))
        wait_updates(tab, 3)
        if until:
            wait_for("the view drawn again", until)
        changed = tab.eval("""(() => { const now = %s;
          return (now ? now.data : null) !== window.__selected; })()""" % (FIRST_TEXT_JS % json.dumps(selection_cell)))
        if changed and attempt + 1 < attempts:
            continue  # the text itself changed meanwhile: tried again
        break
    kept = tab.eval("""(() => {
      const s = getSelection();
      return [document.activeElement === window.__focused && window.__focused.isConnected,
              s.rangeCount > 0 && s.anchorNode === window.__node && s.focusNode === window.__node &&
              window.__node.isConnected && s.toString() === window.__selected,
              window.__selected];
    })()""")
    expect(kept[0], "a focused control lost its focus to an update: " + focus_control)
    expect(kept[1], "a selected text was lost to an update: %s (%r)" % (selection_cell, kept[2]))
    tab.eval("getSelection().removeAllRanges()")


def wait_text(tab, element_id, expected, timeout=WAIT):
    """Waits for an element's text; a failure says what it showed instead."""
    last = [None]

    def probe():
        last[0] = text_of(tab, element_id)
        return last[0] == expected

    try:
        wait_for(element_id + " to read " + repr(expected), probe, timeout=timeout)
    except Failure:
        raise Failure("%s reads %r, not %r" % (element_id, last[0], expected))


def said_since(tab, what, element_id, pattern, stopped, seen_update):
    """Waits for an age said as `pattern` to lie between the time since the
    service stopped and the time since the last update the test saw."""
    last = {}

    def follows():
        before_read = time.monotonic()
        said = text_of(tab, element_id)
        after_read = time.monotonic()
        last.update(said=said, stopped=before_read - stopped, seen=after_read - seen_update)
        age = re.fullmatch(pattern, said or "")
        if not age:
            return False
        minutes = age.group(2) == "min"
        seconds, slack = int(age.group(1)) * (60 if minutes else 1), 30 if minutes else 0
        return before_read - stopped - 2 - slack <= seconds <= after_read - seen_update + 3 + slack

    try:
        wait_for(what + "'s age", follows, timeout=30)
    except Failure:
        raise Failure("%s reads %r %.0f s after the service stopped and %.0f s after the update seen"
                      % (what, last.get("said"), last.get("stopped", 0), last.get("seen", 0)))


def said_clock(seconds_ago, clock):
    """Whether `clock` (HH:MM:SS, local) is the moment `seconds_ago` before
    the text was drawn: the moment drawn is at most now and, read while the
    page draws once a second, at most three seconds before (whole seconds
    on both sides)."""
    now = datetime.datetime.now()
    said = datetime.datetime.combine(now.date(), datetime.datetime.strptime(clock, "%H:%M:%S").time())
    if said > now + datetime.timedelta(hours=12):
        said -= datetime.timedelta(days=1)
    drawn_before_now = (now - said).total_seconds() - seconds_ago
    return -1.5 <= drawn_before_now <= 3


def list_age_follows(tab, check, stopped):
    """The CPU process list's age, once the service is frozen, lies between
    the time since the stop and the age of the newest list's own scan, and
    its clock is the moment that age names."""
    last = {}

    def follows():
        check.scan()
        scanned = check.scans.get("cpuProcesses")
        before_read = time.monotonic()
        said = text_of(tab, "processes-age")
        after_wall = time.time()
        last.update(said=said, stopped=before_read - stopped,
                    scan=after_wall - scanned if scanned is not None else None)
        age = re.fullmatch(r"As of (\d+) (s|min) ago \((\d\d:\d\d:\d\d)\)\.", said or "")
        if not age or scanned is None:
            return False
        minutes = age.group(2) == "min"
        seconds, slack = int(age.group(1)) * (60 if minutes else 1), 30 if minutes else 0
        # (The clock is read against the age in seconds only: minutes are rounded.)
        return (before_read - stopped - 2 - slack <= seconds <= after_wall - scanned + 3 + slack and
                (minutes or said_clock(seconds, age.group(3))))

    try:
        wait_for("the process list's age", follows, timeout=30)
    except Failure:
        raise Failure("the process list reads %r %.0f s after the service stopped, its scan %s s old"
                      % (last.get("said"), last.get("stopped", 0),
                         "%.0f" % last["scan"] if last.get("scan") is not None else "not sent"))


def wait_updates(tab, count):
    """Waits for `count` more updates of the stream (about one a second)."""
    for _ in range(count):
        before = text_of(tab, "updated")
        wait_for("an update", lambda: text_of(tab, "updated") != before)


def sorting(tab):
    # PID: a number, first descending, then ascending.
    tab.eval("[...document.querySelectorAll('#processes th button.sort')].find(b => b.textContent === 'PID').click()")
    pids = lambda: tab.eval("[...document.querySelectorAll('#processes tbody tr')].map(tr => Number(tr.children[1].textContent))")
    first = pids()
    expect(len(first) > 1 and first == sorted(first, reverse=True), "sorting by PID did not sort descending: %s" % first)
    tab.eval("[...document.querySelectorAll('#processes th button.sort')].find(b => b.textContent === 'PID').click()")
    second = pids()
    expect(second == sorted(second), "sorting by PID again did not sort ascending: %s" % second)
    wait_updates(tab, 3)
    third = pids()
    expect(len(third) > 1 and third == sorted(third), "the PID order did not hold across pushes: %s" % third)
    tab.eval("[...document.querySelectorAll('#processes th button.sort')].find(b => b.textContent === 'CPU').click()")


def stale_and_restart(tab, check, service, shots):
    """A service that stops answering: ages shown; one that restarts: live again."""
    check.scan()
    # The page gives up on a request the frozen service does not answer.
    check.service_down = True
    wait_updates(tab, 1)
    seen_update = time.monotonic()
    os.kill(service.pid, signal.SIGSTOP)
    stopped = time.monotonic()
    try:
        wait_for("the figures' ages", lambda: tab.eval(
            "document.querySelectorAll('#cpu-card dd small.age').length > 0"), timeout=30)
        wait_for("the process list's age", lambda: shown(tab, "processes-age") and
                 text_of(tab, "processes-age").startswith("As of "), timeout=30)
        status = text_of(tab, "status")
        expect(status.startswith("no update for"), "a silent stream is shown as " + repr(status))
        # The alert list, pushed every few seconds, says its age as well.
        wait_for("the alert list's age", lambda: text_of(tab, "alerts-age").startswith("List as of ") and
                 tab.eval("!document.getElementById('alerts-age').hidden"), timeout=60)
        check_contrast(tab, "the CPU view with old figures")
        tab.screenshot(os.path.join(shots, "cpu-stale.png"))
        expect(shown(tab, "cores-hint") and text_of(tab, "cores-hint").startswith("Per-core loads as of "),
               "old per-core loads are not marked: " + repr(text_of(tab, "cores-hint")))
        # The age said is the clock's: the loads came before the service
        # stopped and no earlier than the update the test saw (the page says
        # ages once a second, in whole seconds; a busy machine may run that
        # second late, so the age is read until it follows the clock).
        said_since(tab, "per-core loads", "cores-hint", r"Per-core loads as of (\d+) (s|min) ago\.", stopped, seen_update)
        # The process list likewise, but dated from its own scan: a scan that
        # lagged (a busy machine) makes a list older than the update that
        # carried it, never younger than the service's stop.
        list_age_follows(tab, check, stopped)
        # The dashboard's lists: every drive and adapter says how old it is.
        click_view(tab, "dashboard")
        wait_for("the drives and adapters marked old", timeout=60, probe=lambda: tab.eval(
            "[...document.querySelectorAll('#drives tbody tr, #adapters tbody tr')].every(tr => / \\(as of \\d+ s ago\\)$/.test(tr.children[0].textContent))"
            " && document.querySelectorAll('#drives tbody tr, #adapters tbody tr').length > 1"))
        wait_for("the dashboard's figures marked old", lambda: tab.eval(
            "[...document.querySelectorAll('#live .card:not(#health-card) dd')].filter(d => d.textContent !== '\u2013' && d.offsetParent)"
            ".every(d => d.classList.contains('stale'))"))
        check_contrast(tab, "the dashboard with old figures")
        tab.screenshot(os.path.join(shots, "dashboard-stale.png"))
        click_view(tab, "cpu")
    finally:
        os.kill(service.pid, signal.SIGCONT)
    wait_for("the process list live again", lambda: not shown(tab, "processes-age"))
    # The time the service was frozen is a gap in the charts, never a line.
    wait_for("the gap in the load chart", lambda: tab.eval(
        """(() => { const c = Object.values(Chart.instances).find(c => c.canvas.id === 'chart-load');
          return c.options.spanGaps !== true && c.data.datasets[0].data.some(p => p.y === null)
            && c.data.datasets[0].data[c.data.datasets[0].data.length - 1].y !== null; })()"""))
    check.scan()
    check.service_down = False
    # A restart: the new service streams its default view until the page
    # claims its own again.
    check.scan()
    check.service_down = True
    service.stop()
    wait_for("the page to see the service gone", lambda: text_of(tab, "status") != "live", timeout=60)
    wait_for("the stream marked lost", lambda: tab.eval("document.body.classList.contains('stream-lost')"), timeout=60)
    # The note after the heading of every card shown (null where a card has none).
    lost_notes = ("[...document.querySelectorAll('#live .card h2')].filter(h => h.offsetParent).map(h => {"
                  " const n = h.querySelector('.lost-note'); return n && n.offsetParent ? n.textContent : null; })")
    notes = tab.eval(lost_notes)
    expect(notes and all(n == " \u2013 last known" for n in notes), "the lost stream's figures are marked %s" % notes)
    check_contrast(tab, "the CPU view with the stream lost")
    tab.screenshot(os.path.join(shots, "cpu-stream-lost.png"))
    # Greek chosen while the service is gone: the save fails and says so in
    # Greek, and every word of the page's own is Greek, the marks included.
    tab.eval("""(() => { const s = document.getElementById('language'); s.value = 'el'; s.dispatchEvent(new Event('change')); })()""")
    wait_for("the failed language save", lambda: shown(tab, "language-error"))
    expect(text_of(tab, "language-error").startswith("Η γλώσσα δεν αποθηκεύτηκε: "),
           "a failed language save reads " + repr(text_of(tab, "language-error")))
    notes = tab.eval(lost_notes)
    expect(notes and all(n == " \u2013 τελευταίες γνωστές τιμές" for n in notes),
           "the lost stream's figures are marked in Greek as %s" % notes)
    english = english_words(tab.eval(OWN_WORDS_JS))
    expect(not english, "English on the CPU view in Greek with the stream lost: %s" % english)
    tab.eval("""(() => { const s = document.getElementById('language'); s.value = 'en'; s.dispatchEvent(new Event('change')); })()""")
    seen = {}

    def english_notes():
        seen["notes"] = tab.eval(lost_notes)
        return bool(seen["notes"]) and all(n == " \u2013 last known" for n in seen["notes"])

    try:
        wait_for("the lost stream's figures marked in English again", english_notes)
    except Failure:
        raise Failure("the lost stream's figures are marked %s in English, %s in Greek" % (seen.get("notes"), notes))
    check.scan()
    restarted = len(check.pushed_lists)
    service.start()
    # The new service streams its default view, the dashboard's, whose pushes
    # carry no process list, until the page claims its own view again: a CPU
    # list pushed is the claim taken. (Whether the list says an age is no
    # sign of it: a list whose scan lagged rightly says how old it is.)
    wait_for("the CPU process list after the restart", lambda: tab.eval(
        "document.getElementById('status').textContent === 'live' &&"
        " document.getElementById('processes-title').textContent === 'Processes by CPU'") and
        (check.scan() or "cpuProcesses" in check.pushed_lists[restarted:]), timeout=WAIT)
    check.service_down = False
    claimed = len(check.pushed_lists)
    # Longer than a list takes to show its age: the service streams the CPU
    # view on, which it does only when the page claimed its view from the
    # new service.
    wait_updates(tab, 8)
    check.scan()
    since = check.pushed_lists[claimed:]
    expect(since and all(carried == "cpuProcesses" for carried in since) and not shown(tab, "paused"),
           "the CPU view is not streamed after a restart: the pushes since its claim carried %s, paused: %s"
           % (since, shown(tab, "paused")))


def sensor_status(tab, check, shots):
    """Sensor readings that are old are said over every view; fresh ones say nothing."""
    # This machine's readings, as the service streams them, are fresh.
    expect(not shown(tab, "sensor-status"),
           "fresh sensor readings are said to be old: " + repr(text_of(tab, "sensor-status")))
    old = "LibreHardwareMonitor not answering; last readings 12 s old"
    update = {"sensors": {"cpu": {"utilizationPercent": 12.5}, "ram": {"utilizationPercent": 30},
                          "sensorStatus": old}}
    # A stream of one update, which the page opens again and again.
    tab.answers["/api/stream"] = (200, "retry: 300\ndata: " + json.dumps(update) + "\n\n", "text/event-stream")
    tab.send("Page.reload")
    wait_for("the page loaded again", lambda: tab.eval(
        "document.readyState === 'complete' && !!document.getElementById('views')"))
    wait_for("the old readings said", lambda: shown(tab, "sensor-status"))
    expect(text_of(tab, "sensor-status") == old, "the old readings are said as " + repr(text_of(tab, "sensor-status")))
    check_contrast(tab, "the note on old sensor readings")
    tab.screenshot(os.path.join(shots, "sensors-old.png"))
    # The readings fresh again: the note goes at the next update.
    del update["sensors"]["sensorStatus"]
    tab.answers["/api/stream"] = (200, "retry: 300\ndata: " + json.dumps(update) + "\n\n", "text/event-stream")
    wait_for("the note gone with fresh readings", lambda: not shown(tab, "sensor-status"))
    del tab.answers["/api/stream"]
    tab.send("Page.reload")
    wait_for("the page with the service's stream", lambda: tab.eval(
        "document.readyState === 'complete' && !!document.getElementById('views')"))
    check.scan()


def two_tabs(browser, tab, check, service):
    """The tab in front holds the view; the other says its lists are paused."""
    other, target = browser.new_tab()
    try:
        other.send("Page.enable")
        other.send("Page.navigate", url=service.url + "#memory")
        wait_for("the second tab's memory list", lambda: other.eval(
            "document.getElementById('processes-title') !== null &&"
            " document.getElementById('processes-title').textContent === 'Processes by memory' &&"
            " document.querySelectorAll('#processes tbody tr').length > 0 && document.getElementById('status').textContent === 'live'"))
        wait_for("the first tab paused", lambda: shown(tab, "paused"))
        expect(not other.eval("!document.getElementById('paused').hidden"), "the tab in front says it is paused")
        # Back to the first tab: it claims the view again when shown.
        tab.send("Page.bringToFront")
        wait_for("the first tab live again", lambda: not shown(tab, "paused"))
        wait_for("the second tab paused", lambda: other.eval("!document.getElementById('paused').hidden"))
        # And the second by its button, once the first has made its claims:
        # shown and focused, it claims on each, and a claim that got no
        # answer in time (a busy machine) is made again.
        wait_for("the first tab shown and focused", lambda: tab.eval(
            "document.visibilityState === 'visible' && document.hasFocus()"))
        try:
            wait_for("the first tab's claims answered", check.claims_settled)
        except Failure:
            raise Failure("the first tab's claims of the view were answered %s" % list(check.claims.values())[-10:])
        other.eval("document.getElementById('resume').click()")
        wait_for("the second tab live by its button", lambda: other.eval("document.getElementById('paused').hidden"))
        wait_for("the first tab paused again", lambda: shown(tab, "paused"))
    finally:
        other.close()
        browser.close_tab(target)
    tab.send("Page.bringToFront")
    tab.eval("document.getElementById('resume').click()")
    wait_for("the first tab live once more", lambda: not shown(tab, "paused"))
    check.scan()


def alerts_view(tab, check, service, shots):
    item = tab.eval("""(() => {
      const li = %s;
      return li ? [...li.querySelectorAll("*")].filter(e => e.children.length === 0).map(e => e.textContent).join(" | ") :
        document.getElementById('alerts').textContent;
    })()""" % planted_item(PLANTED_TITLE))
    for expected in ("Why it matters", "Why <i>it</i> matters", "How to fix it", "Fix <u>it</u>",
                     "Recommended action", "Act <b>now</b>", "Load <img src=x> is high",
                     "Measured 91.5 \u00b0C \u00b7 threshold 80.0 \u00b0C", "warning"):
        expect(expected in item, "the planted alert does not show " + repr(expected) + ": " + item)
    expect(markup_elements(tab, "#alerts", ["b", "i", "u", "img"]) == 0, "an alert text was rendered as markup")
    # The default date format, day/month/year, read from the route's time.
    status, body = service.get("/api/alerts")
    planted = next(a for a in json.loads(body)["alerts"] if a["title"] == PLANTED_TITLE)
    when = tab.eval("%s.querySelector('time').textContent" % planted_item(PLANTED_TITLE))
    expect(when == local_date(planted["timestamp"], "dmy"),
           "the alert's time reads %r, not day/month/year %r" % (when, local_date(planted["timestamp"], "dmy")))
    # Most severe first, then the newest.
    titles = alert_titles(tab)
    order = [t for t in titles if t in ("critical older", "critical newer", PLANTED_TITLE, "info newest")]
    expect(order == ["critical newer", "critical older", PLANTED_TITLE, "info newest"],
           "the alerts are not by severity, then time: %s" % titles)
    # The badge counts those not acknowledged.
    count = lambda: tab.eval("Number(document.getElementById('alerts-count').textContent)")
    expect(count() == len(titles), "the badge shows %s for %d open alerts" % (count(), len(titles)))
    expect(tab.eval("document.getElementById('alerts-count').getAttribute('aria-live')") == "polite",
           "the badge is not announced")
    check_contrast(tab, "the alerts view")

    # The Greek selector is the language setting, and the page's own words follow.
    tab.eval("""(() => {
      const select = document.getElementById('language');
      select.value = 'el';
      select.dispatchEvent(new Event('change'));
    })()""")
    wait_for("the Greek texts", lambda: tab.eval(
        "document.getElementById('alerts').textContent.includes('Ενεργήστε <b>τώρα</b>')"))
    greek = tab.eval("document.getElementById('alerts').textContent")
    expect("Το φορτίο είναι υψηλό" in greek and "Act <b>now</b>" not in greek,
           "the Greek texts are not the ones shown: " + greek)
    words = tab.eval("""[document.querySelector('#views button[data-view=alerts] span').textContent,
      document.querySelector('#alerts-page h2').textContent,
      [...%s.querySelectorAll('button')].map(b => b.textContent).join('|')]""" % planted_item(PLANTED_TITLE))
    expect(words[0] == "Ειδοποιήσεις" and words[1] == "Ειδοποιήσεις" and "Επιβεβαίωση" in words[2],
           "the page's own words stay English in Greek: %s" % words)
    wait_for("the language in the configuration", lambda: config_holds(service, "LANGUAGE=el"))
    tab.screenshot(os.path.join(shots, "alerts-greek.png"))
    tab.eval("""(() => {
      const select = document.getElementById('language');
      select.value = 'en';
      select.dispatchEvent(new Event('change'));
    })()""")
    wait_for("English again", lambda: config_holds(service, "LANGUAGE=en") and
             tab.eval("document.querySelector('#alerts-page h2').textContent") == "Alerts")

    # Acknowledged in the database, the alert comes back marked so, and the
    # badge counts one less.
    before = count()
    tab.eval("(() => [...%s.querySelectorAll('button')].find(b => b.textContent === 'Acknowledge').click())()"
             % planted_item(PLANTED_TITLE))
    wait_for("the acknowledged alert", lambda: tab.eval(
        "(() => { const li = %s; return !!li && [...li.querySelectorAll('button')]"
        ".some(b => b.textContent === 'Acknowledged' && b.disabled); })()" % planted_item(PLANTED_TITLE)))
    wait_for("the badge one less", lambda: count() == before - 1)

    # Feedback: once, and still given after the page is loaded again.
    tab.answers["/api/che/anomaly-feedback"] = (200, {"status": "accepted"})
    tab.eval("(() => [...%s.querySelectorAll('button')].find(b => b.textContent === 'Useful').click())()"
             % planted_item("critical older"))
    feedback_state = ("(() => { const li = %s; if (!li) return null; const b = [...li.querySelectorAll('button.feedback')];"
                      " return b.length === 2 && b.every(x => x.disabled) && li.querySelector('.action-note').textContent"
                      ".startsWith('Feedback given: Useful'); })()" % planted_item("critical older"))
    wait_for("the feedback given", lambda: tab.eval(feedback_state))
    del tab.answers["/api/che/anomaly-feedback"]
    tab.send("Page.reload")
    wait_for("the alerts after a reload", lambda: tab.eval(
        "document.readyState === 'complete' && !!document.querySelector('#alerts li')"))
    wait_for("the feedback still given after a reload", lambda: tab.eval(feedback_state))

    # Dismiss says it removes the alert, and does.
    dismiss = tab.eval("[...%s.querySelectorAll('button')].find(b => b.dataset.action === 'dismiss').textContent"
                       % planted_item("info newest"))
    expect("remove" in dismiss, "Dismiss does not say that it removes the alert: " + repr(dismiss))
    tab.eval("[...%s.querySelectorAll('button')].find(b => b.dataset.action === 'dismiss').click()"
             % planted_item("info newest"))
    wait_for("the dismissed alert gone", lambda: "info newest" not in alert_titles(tab))
    expect(alert_exists(service, "info newest") == "gone", "a dismissed alert is still in the database")
    wait_for("the badge one less after Dismiss", lambda: count() == before - 2)
    # A new alert's notice goes with its alert.
    plant_alert(service, "noticed alert", "warning")
    wait_for("the new alert's notice", lambda: shown(tab, "alert-notice") and "noticed alert" in text_of(tab, "alert-notice"))
    expect(count() == before - 1, "the badge does not count the new alert: %s" % count())
    tab.eval("[...%s.querySelectorAll('button')].find(b => b.dataset.action === 'dismiss').click()"
             % planted_item("noticed alert"))
    wait_for("the notice gone with its dismissed alert", lambda: not shown(tab, "alert-notice"))
    wait_for("the badge after the second Dismiss", lambda: count() == before - 2)
    check.scan()

    # Suppress does what it says: the alert stays in the database, hidden
    # from the list and the badge for seven days from the press.
    plant_alert(service, "suppressed alert", "warning")
    wait_for("the alert to suppress", lambda: "suppressed alert" in alert_titles(tab) and count() == before - 1)
    button = "[...%s.querySelectorAll('button')].find(b => b.dataset.action === 'suppress')" % planted_item("suppressed alert")
    expect(tab.eval(button + ".textContent") == "Suppress 7 days",
           "the alert's Suppress reads " + repr(tab.eval(button + ".textContent")))
    pressed = int(time.time())
    tab.eval(button + ".click()")
    wait_for("the suppressed alert gone from the list", lambda: "suppressed alert" not in alert_titles(tab))
    wait_for("the badge after Suppress", lambda: count() == before - 2)
    row = with_database(service, lambda db: db.execute(
        "SELECT status, suppressed_until FROM alerts WHERE title = 'suppressed alert'").fetchone() or "gone",
        "the suppressed alert")
    expect(row != "gone", "Suppress 7 days removed the alert from the database")
    status, until = row
    week = 7 * 86400
    expect(status == "suppressed" and pressed + week - 1 <= until <= int(time.time()) + week + 1,
           "Suppress 7 days stored %s until %s, pressed at %d" % (status, until, pressed))
    wait_for("the notice gone with its suppressed alert", lambda: not shown(tab, "alert-notice"))
    check.scan()

    # A list the service cannot read is an error on the page, never "No alerts".
    rename_alerts(service, "alerts", "alerts_away")
    wait_for("the alert list's error", lambda: tab.eval("!document.getElementById('alerts-error').hidden"))
    expect(tab.eval("document.getElementById('alerts-empty').hidden") is True, "a failed alert list shows as no alerts")
    tab.screenshot(os.path.join(shots, "alerts-failed.png"))
    rename_alerts(service, "alerts_away", "alerts")
    wait_for("the alert list back", lambda: tab.eval(
        "document.getElementById('alerts-error').hidden && %s !== undefined" % planted_item(PLANTED_TITLE)))
    check.scan()


def engine_view(tab, check):
    verdict = text_of(tab, "engine-verdict")
    expect(verdict == "Checking", "the engine's verdict while it learns is " + repr(verdict))
    # The engine computes the health lost as a rate per day.
    terms = tab.eval("Object.fromEntries([...document.querySelectorAll('#engine-degradation dt')]"
                     ".map(dt => [dt.textContent, dt.nextElementSibling.textContent]))")
    expect(re.fullmatch(r"\d+ % of full health a day", terms.get("Health lost", "")),
           "the health lost reads %r, not a rate per day" % terms.get("Health lost"))
    # Advice holding markup is shown as text.
    expect(markup_elements(tab, "#engine-page", ["b", "i", "img"]) == 0, "engine advice was rendered as markup")
    recommendations = text_of(tab, "engine-recommendations")
    expect("Close <b>it</b>" in recommendations, "the planted recommendation is not shown: " + recommendations)
    # The bottleneck makes the engine analyse: asked no more often than the
    # engine's own analysis runs (every 20 samples, a sample a second here),
    # however often the page is opened.
    for _ in range(3):
        click_view(tab, "dashboard")
        click_view(tab, "engine")
        wait_for("the engine page", lambda: text_of(tab, "engine-verdict") != DASH)
    tab.eval("new Promise(r => setTimeout(r, 500))")
    times = check.asked("/api/bottleneck")
    expect(len(times) > 0, "the engine page never asked for the bottleneck")
    gaps = [b - a for a, b in zip(times, times[1:])]
    expect(all(gap >= 19.5 for gap in gaps),
           "the page asked for the bottleneck again after %s s" % ", ".join("%.1f" % g for g in gaps))


def settings_view(tab, check, service, shots):
    fields = tab.eval("[...document.querySelectorAll('#settings-form [name]')].map(e => e.name)")
    for absent in ("START_WITH_WINDOWS", "SHOW_TRAY_ICON", "MINIMIZE_TO_TRAY", "SHOW_TOOLTIPS", "LANGUAGE"):
        expect(absent not in fields, "the settings offer " + absent)
    for present in ("TEMP_UNIT", "DATE_FORMAT", "ENABLE_ALERTS", "CPU_TEMP_THRESHOLD", "GPU_TEMP_THRESHOLD",
                    "HARDWARE_POLL_MS"):
        expect(present in fields, "the settings do not offer " + present)
    hint = text_of(tab, "setting-HARDWARE_POLL_MS-hint")
    expect("next starts" in hint, "the reading interval does not say it applies after a restart: " + repr(hint))

    # A CPU at 95 °C, over the default threshold of 80 °C: a stream of one
    # update, which the page opens again and again.
    update = {"sensors": {"cpu": {"utilizationPercent": 12.5, "temperatureCelsius": 95},
                          "ram": {"utilizationPercent": 30}}}
    tab.answers["/api/stream"] = (200, "retry: 300\ndata: " + json.dumps(update) + "\n\n", "text/event-stream")
    tab.send("Page.reload")
    wait_for("the page loaded again", lambda: tab.eval(
        "document.readyState === 'complete' && !!document.getElementById('views')"))
    click_view(tab, "dashboard")
    wait_for("the temperature warning", lambda: shown(tab, "threshold-warning"))
    warning = text_of(tab, "threshold-warning")
    expect(warning == "CPU temperature 95.0 \u00b0C is at or above its alert threshold of 80 \u00b0C.",
           "the warning reads " + repr(warning))
    expect(tab.eval("document.getElementById('cpu-temp').classList.contains('over')"), "the CPU temperature is not marked")
    tab.screenshot(os.path.join(shots, "dashboard-hot.png"))
    # Seen on every view, the settings included.
    click_view(tab, "settings")
    wait_for("the settings", lambda: settings_ready(tab, "setting-TEMP_UNIT"))
    expect(shown(tab, "threshold-warning"), "the temperature warning is not shown on the settings view")

    # Fahrenheit, year-month-day, no alerts, the threshold entered in °F.
    label = tab.eval("document.querySelector('label[for=setting-CPU_TEMP_THRESHOLD]').textContent")
    expect(label.endswith("(\u00b0C)"), "the threshold label reads " + repr(label))
    # Each threshold's default in the unit shown: 80 and 85 \u00b0C are 176 and 185 \u00b0F.
    default_hints = lambda: [text_of(tab, "setting-%s_TEMP_THRESHOLD-hint" % part) for part in ("CPU", "GPU")]
    expect(default_hints() == ["Default: 80 \u00b0C", "Default: 85 \u00b0C"],
           "the thresholds' defaults in Celsius read %s" % default_hints())
    save_settings(tab, {"TEMP_UNIT": "f", "DATE_FORMAT": "ymd", "ENABLE_ALERTS": False})
    for line in ("TEMP_UNIT=f", "DATE_FORMAT=ymd", "ENABLE_ALERTS=false"):
        expect(config_holds(service, line), "the configuration file does not hold " + line + ":\n" + service.config())
    expect(default_hints() == ["Default: 176 \u00b0F", "Default: 185 \u00b0F"],
           "the thresholds' defaults in Fahrenheit read %s" % default_hints())
    label = tab.eval("document.querySelector('label[for=setting-CPU_TEMP_THRESHOLD]').textContent")
    value = tab.eval("document.getElementById('setting-CPU_TEMP_THRESHOLD').value")
    expect(label.endswith("(\u00b0F)") and value == "176", "the threshold in Fahrenheit reads %r = %r" % (label, value))
    expect(not shown(tab, "threshold-warning"), "the temperature warning stays with alerts off")
    save_settings(tab, {"CPU_TEMP_THRESHOLD": "212"})
    expect(config_holds(service, "CPU_TEMP_THRESHOLD=100"), "212 \u00b0F was not stored as 100 \u00b0C:\n" + service.config())
    # 212 °F is 100 °C exactly: nothing was rounded, and nothing is said of it.
    wait_text(tab, "settings-note", "Saved: CPU temperature alert.")
    click_view(tab, "dashboard")
    wait_text(tab, "cpu-temp", "203.0 \u00b0F")
    expect(not tab.eval("document.getElementById('cpu-temp').classList.contains('over')"),
           "95 \u00b0C is marked over a threshold of 100 \u00b0C")
    caption = tab.eval("document.querySelector('[data-chart=temperature] figcaption').textContent")
    expect(caption == "Temperatures (\u00b0F)", "the temperature chart reads " + repr(caption))
    # A value in Fahrenheit that is no whole degree Celsius: 101 °F is
    # 38.3 °C, stored as 38 °C, which reads back as 100.4, so 100 °F. The
    # note says what was stored, and says it again in a language chosen after.
    click_view(tab, "settings")
    wait_for("the settings", lambda: settings_ready(tab, "setting-TEMP_UNIT"))
    save_settings(tab, {"CPU_TEMP_THRESHOLD": "101"})
    expect(config_holds(service, "CPU_TEMP_THRESHOLD=38"), "101 \u00b0F was not stored as 38 \u00b0C:\n" + service.config())
    wait_for("the stored threshold shown back", lambda: tab.eval(
        "document.getElementById('setting-CPU_TEMP_THRESHOLD').value") == "100")
    note = text_of(tab, "settings-note")
    expect(note == "Saved: CPU temperature alert. CPU temperature alert: kept in whole degrees Celsius, 38 \u00b0C,"
                   " shown as 100 \u00b0F.", "the note after 101 \u00b0F reads " + repr(note))
    choose_language(tab, service, "el")
    wait_text(tab, "settings-note", "Αποθηκεύτηκε: Όριο θερμοκρασίας επεξεργαστή. Όριο θερμοκρασίας"
              " επεξεργαστή: αποθηκεύεται σε ακέραιους βαθμούς Κελσίου, 38 \u00b0C, και εμφανίζεται ως 100 \u00b0F.")
    choose_language(tab, service, "en")
    # The threshold back to 80 °C (176 °F): marked, but with alerts off no warning.
    click_view(tab, "settings")
    wait_for("the settings", lambda: settings_ready(tab, "setting-TEMP_UNIT"))
    # (The note of the save before is said again when the language's own
    # save answers, which a busy machine may hold past this save's start:
    # the note and the file are waited for.)
    save_settings(tab, {"CPU_TEMP_THRESHOLD": "176"})
    wait_for("176 \u00b0F stored as 80 \u00b0C", lambda: config_holds(service, "CPU_TEMP_THRESHOLD=80"))
    wait_text(tab, "settings-note", "Saved: CPU temperature alert.")
    click_view(tab, "dashboard")
    wait_for("the CPU temperature marked", lambda: tab.eval(
        "(() => { const e = document.getElementById('cpu-temp'); return e.classList.contains('over') || e.className + ' ' + e.textContent; })()")
        is True)
    expect(not shown(tab, "threshold-warning"), "a temperature warning with alerts off")
    # A new alert with alerts off: listed, but no notification and no badge.
    plant_alert(service, "quiet alert", "critical")
    click_view(tab, "alerts")
    wait_for("the quiet alert listed", lambda: "quiet alert" in alert_titles(tab))
    expect(not shown(tab, "alert-notice") and not shown(tab, "alerts-count"),
           "a new alert notified with alerts off")
    when = tab.eval("%s.querySelector('time').textContent" % planted_item("quiet alert"))
    expect(re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", when), "the date format ymd reads " + repr(when))
    # Alerts on again: the warning and a new alert's notice come back.
    click_view(tab, "settings")
    wait_for("the settings", lambda: settings_ready(tab, "setting-TEMP_UNIT"))
    save_settings(tab, {"ENABLE_ALERTS": True})
    wait_text(tab, "threshold-warning", "CPU temperature 203.0 \u00b0F is at or above its alert threshold of 176 \u00b0F.")
    save_settings(tab, {"TEMP_UNIT": "c"})
    wait_for("the warning with alerts on", lambda: shown(tab, "threshold-warning"))
    plant_alert(service, "loud alert", "warning")
    wait_for("the new alert's notice", lambda: shown(tab, "alert-notice") and "loud alert" in text_of(tab, "alert-notice"))
    expect(tab.eval("document.getElementById('alert-notice').getAttribute('aria-live')") == "polite",
           "new alerts are not announced")
    expect(text_of(tab, "alert-notice") == "New alert: loud alert (warning)",
           "the new alert's notice reads " + repr(text_of(tab, "alert-notice")))
    # Shown before Greek was chosen, the notice follows the language.
    choose_language(tab, service, "el")
    wait_text(tab, "alert-notice", "Νέα ειδοποίηση: loud alert (προειδοποίηση)")
    choose_language(tab, service, "en")
    # The notice, pressed, shows the alerts, the new one among them, and goes.
    expect(tab.eval("document.getElementById('alert-notice').tagName") == "BUTTON", "the new alert's notice is no button")
    tab.eval("document.getElementById('alert-notice').click()")
    wait_for("the alerts shown from the notice", lambda: tab.eval(
        "document.body.dataset.view === 'alerts' && document.querySelector('#views button[aria-current=page]').dataset.view === 'alerts'")
        and shown(tab, "alerts") and "loud alert" in alert_titles(tab) and not shown(tab, "alert-notice"), timeout=30)
    click_view(tab, "settings")
    del tab.answers["/api/stream"]
    tab.send("Page.reload")
    wait_for("the settings with the service's stream", lambda: tab.eval("document.readyState === 'complete'") and
             settings_ready(tab, "setting-HARDWARE_POLL_MS"))
    check.scan()

    # A value the service refuses: the refusal is shown and the file keeps what it held.
    check.expect_refusal(400, "/api/config")
    tab.eval("""(() => {
      document.getElementById('setting-HARDWARE_POLL_MS').value = '-5';
      document.getElementById('settings-form').requestSubmit();
    })()""")
    wait_for("the refusal", lambda: tab.eval(
        "document.getElementById('settings-note').textContent.startsWith('Not saved: ')"))
    expect(not config_holds(service, "HARDWARE_POLL_MS=-5"), "a refused value reached the configuration file")
    check.scan()


UPDATE_EVENTS = "".join("retry: 1000\nevent: update\ndata: %s\n\n" % json.dumps(e) for e in (
    {"stage": "checking", "message": "Checking for updates", "progress": 0, "terminal": False,
     "timestamp": "2026-01-01T00:00:00Z"},
    {"stage": "failed", "message": "Update check failed: the feed refused the connection", "progress": 0,
     "terminal": True, "timestamp": "2026-01-01T00:00:01Z"}))


def updates_view(tab, check, shots):
    # The service's events of a check that failed: a check's own, which the
    # install's progress never shows.
    check.scan()
    pushed = check.events_pushed.count("update")
    tab.answers["/api/update/events"] = (200, UPDATE_EVENTS, "text/event-stream")
    reload(tab, "document.querySelectorAll('#versions tbody tr').length > 0")
    wait_for("the failed check's events", lambda: check.scan() or check.events_pushed.count("update") >= pushed + 2)
    states = lambda: tab.eval("Object.fromEntries([...document.querySelectorAll('#versions tbody tr')]"
                              ".map(tr => [tr.children[0].textContent, [tr.children[1].textContent, tr.children[2].textContent]]))")
    expect(not shown(tab, "update-plan-empty"), "'No update available' is shown before any check")
    before = states()
    expect(all(state != "up to date" for _, state in before.values()),
           "parts are 'up to date' before any check: %s" % before)
    # A check that fails: failed, with its reason; nothing claimed up to date.
    tab.answers["/api/update/check"] = (502, {"error": "Failed to load update manifest",
                                             "reason": "the feed refused the connection"})
    check.expect_refusal(502, "/api/update/check")
    tab.eval("document.getElementById('update-check').click()")
    wait_for("the failed check", lambda: shown(tab, "updates-error"))
    wait_for("the check's events again", lambda: check.scan() or check.events_pushed.count("update") >= pushed + 4)
    expect(not shown(tab, "update-progress"), "a failed check opened the install's progress: " +
           repr(text_of(tab, "update-progress")))
    del tab.answers["/api/update/events"]
    error = text_of(tab, "updates-error")
    expect(error == "The check failed: Failed to load update manifest: the feed refused the connection",
           "a failed check reads " + repr(error))
    expect(not shown(tab, "update-plan-empty"), "a failed check shows 'No update available'")
    wait_for("the versions after the failed check", lambda: all(
        state == ("no version recorded" if installed == DASH else "not known: the check failed")
        for installed, state in states().values()) and len(states()) > 0)
    tab.screenshot(os.path.join(shots, "updates-failed.png"))
    # A check that works and finds nothing: only now "No update available".
    tab.answers["/api/update/check"] = (200, {"updates": {"channel": "stable", "timestampUnix": 1, "components": []}})
    tab.eval("document.getElementById('update-check').click()")
    wait_for("the check's answer", lambda: shown(tab, "update-plan-empty"))
    expect(not shown(tab, "updates-error"), "a check that worked still shows the failure")
    wait_for("the versions after the check", lambda: all(
        state == ("no version recorded" if installed == DASH else "up to date") for installed, state in states().values()))
    del tab.answers["/api/update/check"]
    # The address's view changed on an open page shows that view.
    tab.eval("location.hash = '#memory'")
    wait_for("the memory view from the address", lambda: text_of(tab, "processes-title") == "Processes by memory" and
             tab.eval("document.querySelector('#views button[aria-current=page]').dataset.view") == "memory")
    check.scan()


def phone(tab, check, shots):
    # Shown wide, charts drawn, then narrowed (a phone turned upright):
    # everything reflows into the phone's width.
    click_view(tab, "dashboard")
    wait_for("the dashboard, wide", lambda: tab.eval("(() => " + DASHBOARD_READY + ")()") and
             tab.eval("document.querySelector('#chart-load').getBoundingClientRect().width > 390"))
    tab.send("Emulation.setDeviceMetricsOverride", width=390, height=844, deviceScaleFactor=2, mobile=True)
    wait_for("the dashboard on a phone", lambda: tab.eval("(() => " + DASHBOARD_READY + ")()"))
    wait_for("the page within the phone's width", timeout=20, probe=lambda: tab.eval(
        "document.documentElement.scrollWidth <= 390 && document.querySelector('#charts-card').getBoundingClientRect().right <= 390"))
    columns = tab.eval("getComputedStyle(document.querySelector('#live')).gridTemplateColumns.split(' ').length")
    expect(columns == 1, "the dashboard has %d columns on a phone" % columns)
    expect(tab.eval("getComputedStyle(document.querySelector('#drives thead')).display") == "none",
           "the tables are not read row by row on a phone")
    tab.scheme("light")
    tab.screenshot(os.path.join(shots, "dashboard-phone.png"))
    tab.scheme("dark")
    tab.screenshot(os.path.join(shots, "dashboard-phone-dark.png"))
    tab.scheme("light")
    # A phone sorts by the choice above the rows, the table's head hidden.
    click_view(tab, "cpu")
    wait_for("the CPU list on a phone", lambda: tab.eval("document.querySelectorAll('#processes tbody tr').length > 1"))
    expect(tab.eval("!!document.getElementById('processes-sort') && document.getElementById('processes-sort').offsetParent !== null"),
           "a phone has no way to sort the process list")
    tab.eval("""(() => { const s = document.getElementById('processes-sort'); s.value = 'pid:asc';
      s.dispatchEvent(new Event('change')); })()""")
    pids = tab.eval("[...document.querySelectorAll('#processes tbody tr')].map(tr => Number(tr.children[1].textContent.replace(/\\D/g, '')))")
    expect(pids == sorted(pids), "the phone's sort choice did not sort by PID: %s" % pids)
    # Each row's cells are named by the style sheet there: read as text.
    check_contrast(tab, "the CPU view on a phone")
    tab.screenshot(os.path.join(shots, "cpu-phone.png"))
    # The settings fit every width between a phone's and a desktop's.
    click_view(tab, "settings")
    for width in (641, 700, 750, 800):
        tab.send("Emulation.setDeviceMetricsOverride", width=width, height=900, deviceScaleFactor=1, mobile=False)
        wait_for("the settings at %d px" % width, lambda: settings_ready(tab, "setting-CPU_TEMP_THRESHOLD"))
        wide = tab.eval("document.documentElement.scrollWidth")
        expect(wide <= width, "the settings are %d px wide in a window of %d px" % (wide, width))
    tab.send("Emulation.clearDeviceMetricsOverride")
    check.scan()


# ---- the page as a whole against the service's pushes -------------------------

# One push of the dashboard's stream, in the service's own member names
# (checked against a real push below), with figures chosen so that every
# text the page makes of them is known by hand.
KNOWN_SENSORS = {
    "cpu": {"utilizationPercent": 37.46, "frequencyGhz": 3.199, "temperatureCelsius": 61.5, "powerWatts": 42.5,
            "voltageVolts": 1.25, "fanRpm": 1234, "coreUsages": [12, 56, 99, 0]},
    "ram": {"utilizationPercent": 45.46, "availableMb": 8704, "totalMb": 16384, "pageFileUsageMb": 20480,
            "pageFileTotalMb": 24576, "memoryType": "DDR4", "memorySpeed": "3200 MHz"},
    "gpus": [{"deviceId": "Test GPU", "utilizationPercent": 12.5, "temperatureCelsius": 55.5, "vramUsageMb": 512,
              "coreClockMhz": 1500, "powerWatts": 30.5}],
    "storageSummary": {"totalUsedGB": 300, "totalCapacityGB": 1000, "totalFreeGB": 700, "diskCount": 3,
                       "usagePercent": 30},
    "storageDevices": [
        {"deviceId": "sda", "model": "Disk A", "totalGb": 500, "usedGb": 100, "usagePercent": 20,
         "readSpeedMbps": 1.5, "writeSpeedMbps": 2.5, "activeTimePercent": 7, "temperatureCelsius": 40,
         "smartStatus": "OK"},
        {"deviceId": "sdb", "model": "Disk B", "totalGb": 500, "usedGb": 200, "usagePercent": 40,
         "readSpeedMbps": 0, "writeSpeedMbps": 0, "activeTimePercent": 0, "temperatureCelsius": 45,
         "smartStatus": "OK"},
        {"deviceId": "sdc", "model": "Disk C", "totalGb": 250, "usedGb": 25, "usagePercent": 10,
         "readSpeedMbps": 0.25, "writeSpeedMbps": 0, "activeTimePercent": 1, "temperatureCelsius": 0,
         "smartStatus": "OK"}],
    "networkAdapters": [{"adapterId": "eth0", "adapterName": "eth0", "connectionType": "Ethernet",
                         "downloadMbps": 12.25, "uploadMbps": 0.5, "latencyMs": 12, "latencyHost": "gw",
                         "ipAddress": "192.0.2.1"},
                        {"adapterId": "wlan0", "adapterName": "wlan0", "connectionType": "Wireless",
                         "downloadMbps": 3.5, "uploadMbps": 0.25, "latencyMs": 30, "latencyHost": "gw2",
                         "ipAddress": "192.0.2.2"}],
}

# Memory in KiB (whole MiB times 1024), network rates in MiB per second.
KNOWN_PROCESSES = {"processes": [
    {"name": "proc-a", "pid": 101, "cpuPercent": 25.5, "memoryMb": 204800, "privateMemoryMb": 102400,
     "privateWorkingSetMb": 51200, "state": "SAFE", "networkRecvMbps": 1.25, "networkSendMbps": 0.5,
     "connectionsCount": 3, "gpuPercent": 5.5, "gpuMemoryMb": 65536, "gpuEngine": "3D"},
    {"name": "proc-b", "pid": 202, "cpuPercent": 3.5, "memoryMb": 2097152, "privateMemoryMb": 1048576,
     "privateWorkingSetMb": 1024, "state": "CHECKING", "networkRecvMbps": 12.125, "networkSendMbps": 0.004,
     "connectionsCount": 7, "gpuPercent": 50.5, "gpuMemoryMb": 1048576, "gpuEngine": "Compute"},
    {"name": "proc-c", "pid": 33, "cpuPercent": 60.5, "memoryMb": 10240, "privateMemoryMb": 5120,
     "privateWorkingSetMb": 2048, "state": "SUSPICIOUS", "networkRecvMbps": 0, "networkSendMbps": 0.75,
     "connectionsCount": 0, "gpuPercent": 0, "gpuMemoryMb": 0, "gpuEngine": "Copy"}]}


def fahrenheit(celsius):
    return celsius * 9 / 5 + 32


def known_texts(unit):
    """What the page must show for KNOWN_SENSORS, by hand."""
    def temp(celsius, digits):
        value = fahrenheit(celsius) if unit == "f" else celsius
        return ("%." + str(digits) + "f \u00b0%s") % (value, unit.upper())
    return {
        # 37.46 and 3.199 rounded, never cut.
        "cpu-load": "37.5 %", "cpu-clock": "3.20 GHz", "cpu-temp": temp(61.5, 1), "cpu-power": "42.5 W",
        "cpu-voltage": "1.250 V", "cpu-fan": "1234 rpm",
        "ram-load": "45.5 %", "ram-available": "8.5 GB", "ram-total": "16.0 GB",
        "ram-committed": "20.0 GB of 24.0 GB limit", "ram-type": "DDR4 3200 MHz",
        "gpu-name": "Test GPU", "gpu-load": "12.5 %", "gpu-temp": temp(55.5, 1), "gpu-vram": "512 MB",
        "gpu-clock": "1500 MHz", "gpu-power": "30.5 W",
        "storage-used": "300 GB of 1000 GB", "storage-free": "700 GB", "storage-count": "3",
        "cores": [["Core 0", "12 %"], ["Core 1", "56 %"], ["Core 2", "99 %"], ["Core 3", "0 %"]],
        "drives": [["sda \u00b7 Disk A", "100 GB of 500 GB (20 %)", "1.5 / 2.5 MB/s", "7 %", temp(40, 0), "OK"],
                   ["sdb \u00b7 Disk B", "200 GB of 500 GB (40 %)", "0.0 / 0.0 MB/s", "0 %", temp(45, 0), "OK"],
                   ["sdc \u00b7 Disk C", "25 GB of 250 GB (10 %)", "0.3 / 0.0 MB/s", "1 %", DASH, "OK"]],
        "adapters": [["eth0 \u00b7 Ethernet", "12.25 Mbit/s", "0.50 Mbit/s", "12 ms (gw)", "192.0.2.1"],
                     ["wlan0 \u00b7 Wireless", "3.50 Mbit/s", "0.25 Mbit/s", "30 ms (gw2)", "192.0.2.2"]],
        # Each chart's newest point, in the chart's unit.
        # Drives and adapters summed; the hottest drive is the second.
        "points": {"chart-load": [37.46, 45.46, 12.5], "chart-disk": [1.75, 2.5], "chart-network": [15.75, 0.75],
                   "chart-temperature": [round(fahrenheit(61.5) if unit == "f" else 61.5, 6),
                                         round(fahrenheit(55.5) if unit == "f" else 55.5, 6),
                                         round(fahrenheit(45) if unit == "f" else 45, 6)]},
        "caption": "Temperatures (\u00b0%s)" % unit.upper(),
    }


SHOWN_JS = """(() => {
  const own = e => e.firstChild ? e.firstChild.textContent : '';
  const rows = id => [...document.querySelectorAll('#' + id + ' tbody tr')].map(tr => [...tr.children].map(td => td.textContent));
  const out = {};
  document.querySelectorAll('#live dd[id], #gpu-name').forEach(d => { out[d.id] = own(d); });
  out.cores = [...document.querySelectorAll('#cores .core')].map(c => [c.querySelector('b').textContent, c.querySelector('i').textContent]);
  out.drives = rows('drives');
  out.adapters = rows('adapters');
  out.points = {};
  Object.values(Chart.instances).forEach(c => {
    out.points[c.canvas.id] = c.data.datasets.map(d => { const p = [...d.data].reverse().find(p => p.y !== null);
      return p ? Math.round(p.y * 1e6) / 1e6 : null; });
  });
  out.caption = document.querySelector('[data-chart=temperature] figcaption').textContent;
  out.described = document.querySelector('#chart-load').getAttribute('aria-label');
  return out;
})()"""


def real_push(service):
    """One push of the service's own stream."""
    with urllib.request.urlopen(service.url + "api/stream", timeout=WAIT) as stream:
        for line in stream:
            line = line.decode("utf-8", "replace").strip()
            if line.startswith("data:"):
                doc = json.loads(line[5:])
                if isinstance(doc, dict) and isinstance(doc.get("sensors"), dict):
                    return doc
    raise Failure("the service's stream sent no push")


def same_members(known, sources, where):
    """Every member the test's push sets is one the service sends, in its
    push or in its whole snapshot (which the dashboard reads beside it)."""
    if isinstance(known, dict):
        objects = [s for s in sources if isinstance(s, dict)]
        expect(objects, where + " is not an object in what the service sends")
        for key, value in known.items():
            expect(any(key in o for o in objects), "the service sends no member " + where + "." + key)
            same_members(value, [o[key] for o in objects if key in o], where + "." + key)
    elif isinstance(known, list) and known and isinstance(known[0], dict):
        same_members(known[0], [s[0] for s in sources if isinstance(s, list) and s], where + "[0]")


def serve_stream(tab, update, older=None):
    # A stream of one update (after an older one, when given), which the
    # page opens again and again.
    pushes = ([older] if older else []) + [update]
    tab.answers["/api/stream"] = (200, "retry: 300\n" + "".join("data: " + json.dumps(p) + "\n\n" for p in pushes),
                                  "text/event-stream")


def reload(tab, ready="true"):
    tab.send("Page.reload")
    wait_for("the page loaded again", lambda: tab.eval(
        "(() => { try { return document.readyState === 'complete' && !!document.getElementById('views') && (%s); }"
        " catch (e) { return false; } })()" % ready))


def expect_known(tab, unit):
    expected = known_texts(unit)
    last = {}

    def said_now(described):
        return "CPU now 37.5 %" in (described or "") and "Memory now 45.5 %" in (described or "")

    # The test's stream sends one push and is opened again by the page: on a
    # busy machine that may take longer than a figure stays "now", so the
    # chart's words are waited for with the figures, not read once.
    def matches():
        shown = tab.eval(SHOWN_JS)
        last["shown"] = shown
        return all(shown.get(key) == value for key, value in expected.items()) and said_now(shown.get("described"))

    try:
        wait_for("the known figures in " + unit, matches)
    except Failure:
        shown = last.get("shown", {})
        wrong = ["%s shows %r, not %r" % (k, shown.get(k), v) for k, v in expected.items() if shown.get(k) != v]
        if not said_now(shown.get("described")):
            wrong.append("the load chart's words do not say the newest figures: " + repr(shown.get("described")))
        raise Failure("figures differ from the push (unit %s): %s" % (unit, "; ".join(wrong)))


def known_figures(tab, check, service, shots):
    """Every figure shown equals what the push sent, in both units and both date formats."""
    status, snapshot = service.get("/api/sensors")
    expect(status == 200, "the service's snapshot could not be read: %d" % status)
    same_members(KNOWN_SENSORS, [real_push(service)["sensors"], json.loads(snapshot)], "sensors")
    # Before each known push an older one with other figures: what is shown
    # and said to be "now" is the newest.
    older = json.loads(json.dumps(KNOWN_SENSORS))
    older["cpu"].update(utilizationPercent=91.25, temperatureCelsius=70.5, coreUsages=[1, 2, 3, 4])
    older["ram"].update(utilizationPercent=10.25, availableMb=1024)
    older["storageDevices"][0].update(readSpeedMbps=9.5, temperatureCelsius=50)
    older["networkAdapters"][1].update(downloadMbps=40.5)
    serve_stream(tab, {"sensors": KNOWN_SENSORS}, {"sensors": older})
    tab.answers["/api/sensors"] = (200, KNOWN_SENSORS)
    click_view(tab, "dashboard")
    reload(tab)
    expect_known(tab, "c")
    planted_time = lambda: tab.eval("(() => { const li = %s; return li ? li.querySelector('time').textContent : ''; })()"
                                    % planted_item(PLANTED_TITLE))
    status, body = service.get("/api/alerts")
    planted = next(a for a in json.loads(body)["alerts"] if a["title"] == PLANTED_TITLE)
    # Fahrenheit and year-month-day, saved in the form and read back by a
    # reload on another view, which applies the settings at its load.
    click_view(tab, "settings")
    wait_for("the settings", lambda: settings_ready(tab, "setting-TEMP_UNIT"))
    save_settings(tab, {"TEMP_UNIT": "f", "DATE_FORMAT": "ymd"})
    click_view(tab, "dashboard")
    reload(tab)
    expect_known(tab, "f")
    tab.screenshot(os.path.join(shots, "dashboard-known-fahrenheit.png"))
    click_view(tab, "alerts")
    wait_for("the alert's time in year-month-day", lambda: planted_time() == local_date(planted["timestamp"], "ymd"))
    measured = tab.eval("%s.querySelector('.measured').textContent" % planted_item(PLANTED_TITLE))
    expect(measured == "Measured 196.7 \u00b0F \u00b7 threshold 176.0 \u00b0F",
           "the planted alert's figures in Fahrenheit read " + repr(measured))
    click_view(tab, "settings")
    wait_for("the settings", lambda: settings_ready(tab, "setting-TEMP_UNIT"))
    save_settings(tab, {"TEMP_UNIT": "c", "DATE_FORMAT": "mdy"})
    click_view(tab, "alerts")
    reload(tab)
    wait_for("the alert's time in month/day/year", lambda: planted_time() == local_date(planted["timestamp"], "mdy"))
    click_view(tab, "dashboard")
    expect_known(tab, "c")
    click_view(tab, "settings")
    wait_for("the settings", lambda: settings_ready(tab, "setting-TEMP_UNIT"))
    save_settings(tab, {"DATE_FORMAT": "dmy"})

    # A process list as pushed: every row, every cell, and its order kept
    # across pushes.
    for view, key, cells in (
            ("cpu", "cpuProcesses", [["proc-c", "33", "60.5 %", "10 MB", "suspicious"],
                                     ["proc-a", "101", "25.5 %", "200 MB", "safe"],
                                     ["proc-b", "202", "3.5 %", "2.0 GB", "being checked"]]),
            ("memory", "memoryProcesses", [["proc-b", "202", "2.0 GB", "1.0 GB", "1 MB", "3.5 %"],
                                           ["proc-a", "101", "200 MB", "100 MB", "50 MB", "25.5 %"],
                                           ["proc-c", "33", "10 MB", "5 MB", "2 MB", "60.5 %"]]),
            ("gpu", "gpuProcesses", [["proc-b", "202", "50.5 %", "1.0 GB", "Compute", "3.5 %"],
                                     ["proc-a", "101", "5.5 %", "64 MB", "3D", "25.5 %"],
                                     ["proc-c", "33", "0.0 %", "0 MB", "Copy", "60.5 %"]]),
            # MiB per second, as the service counts them, never megabits.
            ("network", "networkProcesses", [["proc-b", "202", "12.125 MB/s", "0.004 MB/s", "7", "3.5 %"],
                                             ["proc-a", "101", "1.250 MB/s", "0.500 MB/s", "3", "25.5 %"],
                                             ["proc-c", "33", "0.000 MB/s", "0.750 MB/s", "0", "60.5 %"]])):
        serve_stream(tab, {"sensors": {"cpu": KNOWN_SENSORS["cpu"], "ram": KNOWN_SENSORS["ram"]}, key: KNOWN_PROCESSES})
        click_view(tab, view)
        rows = lambda: tab.eval("[...document.querySelectorAll('#processes tbody tr')].map(tr => [...tr.children].map(td => td.textContent))")
        try:
            wait_for("the pushed %s list" % view, lambda: rows() == cells)
        except Failure:
            raise Failure("the pushed %s list reads %s, not %s" % (view, rows(), cells))
        if view == "cpu":
            # The service's verdict on each program is a security check, said so.
            heads = tab.eval("[...document.querySelectorAll('#processes thead th')].map(th => th.textContent)")
            expect(heads[-1] == "Security check", "the CPU list's last column is headed " + repr(heads[-1]))
        tab.eval("[...document.querySelectorAll('#processes th button.sort')].find(b => b.dataset.key === 'pid').click()")
        by_pid = sorted(cells, key=lambda row: int(row[1]), reverse=True)
        expect(rows() == by_pid, "the %s list sorted by PID reads %s" % (view, rows()))
        wait_updates(tab, 3)
        expect(rows() == by_pid, "the %s list lost its order across pushes: %s" % (view, rows()))
    del tab.answers["/api/stream"]
    del tab.answers["/api/sensors"]
    click_view(tab, "dashboard")
    reload(tab)
    check.scan()


def stream_of(make_push):
    """A stream of one push made when the page opens it (and it opens it
    again and again)."""
    return lambda request: (200, "retry: 300\ndata: " + json.dumps(make_push()) + "\n\n", "text/event-stream")


def pushed_lists(tab, check):
    """The CPU process list as pushed, case by case: dated from its scan, an
    empty list, a stream opened again without an update, a text column."""
    base = {"sensors": {"cpu": KNOWN_SENSORS["cpu"], "ram": KNOWN_SENSORS["ram"]}}
    names = lambda: tab.eval("[...document.querySelectorAll('#processes tbody tr')].map(tr => tr.children[0].textContent)")

    def listed(scan_age_ms, processes):
        return lambda: dict(base, cpuProcesses={"processes": processes,
                                                "timestampMs": str(int(time.time() * 1000) - scan_age_ms)})

    # A list whose scan was made long before it came is as old as its scan,
    # and says so with the scan's clock; each opening of the stream brings
    # it anew. Ten seconds is already old: the page counts a list as live
    # for five.
    for scan_age in (90, 30, 10):
        tab.answers["/api/stream"] = stream_of(listed(scan_age * 1000, KNOWN_PROCESSES["processes"]))
        if scan_age == 90:
            reload(tab)
            click_view(tab, "cpu")
        last = {}

        def dated_from_scan():
            said = text_of(tab, "processes-age")
            last["said"] = said
            age = re.fullmatch(r"As of (\d+) s ago \((\d\d:\d\d:\d\d)\)\.", said or "")
            return (bool(age) and shown(tab, "processes-age") and sorted(names()) == ["proc-a", "proc-b", "proc-c"] and
                    scan_age - 1 <= int(age.group(1)) <= scan_age + 3 and said_clock(int(age.group(1)), age.group(2)))

        try:
            wait_for("the list of a scan %d s old dated from it" % scan_age, dated_from_scan, timeout=30)
        except Failure:
            raise Failure("a list from a scan %d s old reads %r beside its rows %s" % (scan_age, last.get("said"), names()))
    # A list of a fresh scan is live: no age.
    tab.answers["/api/stream"] = stream_of(listed(0, KNOWN_PROCESSES["processes"]))
    wait_for("the list of a fresh scan live", lambda: not shown(tab, "processes-age"), timeout=30)
    # A text column sorts A to Z, then Z to A.
    for order in (["proc-a", "proc-b", "proc-c"], ["proc-c", "proc-b", "proc-a"]):
        tab.eval("[...document.querySelectorAll('#processes th button.sort')].find(b => b.dataset.key === 'name').click()")
        expect(names() == order, "sorted by name, the list reads %s, not %s" % (names(), order))
    tab.eval("[...document.querySelectorAll('#processes th button.sort')].find(b => b.dataset.key === 'cpuPercent').click()")
    # A list that comes empty is empty now: its old rows are gone, never
    # shown as current.
    tab.answers["/api/stream"] = stream_of(listed(0, []))
    try:
        wait_for("the empty list", lambda: names() == [] and shown(tab, "processes-empty") and
                 text_of(tab, "processes-empty") == "No process uses this now.", timeout=30)
    except Failure:
        raise Failure("a list that came empty shows %s and %r" % (names(), text_of(tab, "processes-empty")))
    expect(not shown(tab, "processes-age"), "an empty list of a fresh scan says an age: " + repr(text_of(tab, "processes-age")))
    # A stream opened again and again that brings no update is no update:
    # the page says how long it has had none.
    # (Every state the status takes is kept: the stream is open only for
    # moments, and says "reconnecting" in between.)
    tab.eval("""(() => { window.__statuses = [];
      new MutationObserver(() => window.__statuses.push(document.getElementById('status').textContent))
        .observe(document.getElementById('status'), {childList: true, characterData: true, subtree: true}); })()""")
    updated = text_of(tab, "updated")
    opened = len(check.asked("/api/stream"))
    tab.answers["/api/stream"] = (200, 'retry: 300\ndata: {"type": "connected"}\n\n', "text/event-stream")
    silent = lambda: [int(m.group(1)) for m in (re.fullmatch(r"no update for (\d+) s", t)
                                                for t in tab.eval("window.__statuses")) if m]
    try:
        wait_for("no update said while the stream opens again", lambda: any(n >= 10 for n in silent())
                 and len(check.asked("/api/stream")) >= opened + 5, timeout=60)
    except Failure:
        raise Failure("a stream opened %d times more without an update read only %s" % (
            len(check.asked("/api/stream")) - opened, sorted(set(tab.eval("window.__statuses")))))
    statuses = tab.eval("window.__statuses")
    first_silent = next(i for i, t in enumerate(statuses) if t.startswith("no update for"))
    expect("live" not in statuses[first_silent:],
           "a stream opened again without an update was said to be live: %s" % statuses[first_silent:][-20:])
    expect(text_of(tab, "updated") == updated,
           "a stream opened again without an update reads %r, before it %r" % (text_of(tab, "updated"), updated))
    del tab.answers["/api/stream"]
    click_view(tab, "dashboard")
    reload(tab)
    check.scan()


def words_through_saves(tab, check):
    """A saved setting that changes no word of the page leaves its words as
    they are: a selection in them outlives the save's answer."""
    click_view(tab, "settings")
    wait_for("the settings", lambda: settings_ready(tab, "setting-DATE_FORMAT"))
    for form in ("ymd", "dmy"):
        tab.eval("""(() => {
          const range = document.createRange();
          range.selectNodeContents(document.querySelector('#views button[data-view=engine] span'));
          getSelection().removeAllRanges();
          getSelection().addRange(range);
        })()""")
        save_settings(tab, {"DATE_FORMAT": form})
        selected = tab.eval("getSelection().toString()")
        expect(selected == "Health engine",
               "a selected word of the page was lost to the answer of a save (date format %s): %r" % (form, selected))
    tab.eval("getSelection().removeAllRanges()")
    check.scan()


HARDWARE_VIEWS = ("dashboard", "cpu", "memory", "gpu", "disk", "network")

# The moments (the page's clock) at which the page said it took an update.
RENDERS_JS = """(() => { window.__renders = [];
  new MutationObserver(() => window.__renders.push(Date.now())).observe(document.getElementById('updated'),
    {childList: true, characterData: true, subtree: true}); })()"""


def set_view(service, view):
    """Claims the service's one streamed view, as another tab would."""
    ask = urllib.request.Request(service.url + "api/set-view", data=json.dumps({"view": view}).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(ask, timeout=WAIT) as answer:
        expect(answer.status == 200, "the service did not take the view " + view)


def paused_everywhere(tab, check, service, views):
    """Another tab holding the streamed view pauses every view that shows
    streamed figures, and is said there; the views that take nothing from
    the stream say nothing of it."""
    tab.eval(RENDERS_JS)
    answered = "performance.getEntriesByType('resource').filter(e => e.name.endsWith('/api/set-view')).length"
    try:
        for view in views:
            other = "cpu" if view == "memory" else "memory"
            claims = tab.eval(answered)
            claimed = tab.eval("document.querySelector('#views button[data-view=%s]').click(), Date.now()" % view)
            # This tab's claim answered, then another tab's taken.
            wait_for("the %s view claimed" % view, lambda: tab.eval(answered) > claims)
            set_view(service, other)
            if view in HARDWARE_VIEWS:
                wait_for("the paused note on the %s view" % view, lambda: shown(tab, "paused"))
                continue
            # Updates of the other tab's view taken, past the page's grace
            # after its own claim (an update on its way before the other
            # claim is one of the first two).
            since = max(claimed + 2000, tab.eval("Date.now()"))
            wait_for("three updates taken on the %s view" % view,
                     lambda: tab.eval("window.__renders.filter(t => t > %d).length" % since) >= 3)
            expect(not shown(tab, "paused"), "the %s view, which takes nothing from the stream, says it is paused: %r"
                   % (view, text_of(tab, "paused")))
    finally:
        click_view(tab, "dashboard")
    wait_for("the dashboard live again", lambda: not shown(tab, "paused"))
    check.scan()


def older_run(tab, check, service):
    """A configuration from an earlier run of the service, answered after one
    from a later run, is older and never applied: the run began earlier,
    whatever its count of saves."""
    status, body = service.get("/api/config")
    expect(status == 200, "the configuration could not be read: %d" % status)
    doc = json.loads(body)
    later = dict(doc, run=doc["run"] + 60000, revision=0, values=dict(doc["values"], CPU_TEMP_THRESHOLD="95"))
    earlier = dict(doc, revision=doc["revision"] + 5, values=dict(doc["values"], CPU_TEMP_THRESHOLD="70"))
    # Loaded again on the settings view, which reads the configuration at
    # once, beside the page's own read at its load.
    answered = lambda: tab.eval("performance.getEntriesByType('resource').filter(e => e.name.endsWith('/api/config')).length")
    before = answered()
    tab.eval("location.hash = 'settings'")
    wait_for("the settings view from the address", lambda: tab.eval("document.body.dataset.view === 'settings'")
             and answered() > before)
    tab.answers["/api/config"] = lambda request: HOLD if request["method"] == "GET" else None
    tab.held.clear()
    tab.send("Page.reload")
    # The settings view's read and the page's own at its load.
    wait_for("both reads of the configuration held back", lambda: tab.drain() or len(tab.held) >= 2)
    (_, first, _), (_, second, _) = tab.held[:2]
    del tab.held[:2]
    tab.fulfil(second, 200, later)
    wait_for("the later run's configuration shown", lambda: tab.eval(
        "(() => { const e = document.getElementById('setting-CPU_TEMP_THRESHOLD'); return !!e && e.value === '95'; })()"))
    tab.fulfil(first, 200, earlier)
    wait_for("the earlier run's answer taken", lambda: answered() >= 2)
    wait_updates(tab, 2)
    value = tab.eval("document.getElementById('setting-CPU_TEMP_THRESHOLD').value")
    expect(value == "95", "an answer of an earlier run of the service was taken as newest: the threshold shows " + repr(value))
    del tab.answers["/api/config"]
    for _, request_id, _ in tab.held:
        tab.release(request_id)
    tab.held.clear()
    click_view(tab, "dashboard")
    reload(tab)
    check.scan()


def thresholds(tab, check):
    """Each threshold marked at and above its value, never below; the warning with it."""
    # The test's stream ends after each push and is opened again: each
    # loop's push is the one served then.
    serve_stream(tab, {"sensors": KNOWN_SENSORS})
    click_view(tab, "dashboard")
    reload(tab)
    for part, threshold, figure in (("cpu", 80, "cpu-temp"), ("gpu", 85, "gpu-temp")):
        for offset in (-1, 0, 1):
            sensors = json.loads(json.dumps(KNOWN_SENSORS))
            target = sensors["cpu"] if part == "cpu" else sensors["gpus"][0]
            target["temperatureCelsius"] = threshold + offset
            serve_stream(tab, {"sensors": sensors})
            click_view(tab, "dashboard")
            wait_for("%s at %d \u00b0C" % (part, threshold + offset),
                     lambda: text_of(tab, figure).startswith("%.1f \u00b0C" % (threshold + offset)), timeout=30)
            marked = tab.eval("document.getElementById(%s).classList.contains('over')" % json.dumps(figure))
            expect(marked == (offset >= 0), "%s at %d \u00b0C against %d: marked %s" % (part, threshold + offset, threshold, marked))
            warned = shown(tab, "threshold-warning")
            expect(warned == (offset >= 0), "%s at %d \u00b0C against %d: warning shown %s" % (part, threshold + offset, threshold, warned))
    del tab.answers["/api/stream"]
    reload(tab)
    check.scan()


# Each view ready, in any language.
LANG_READY = {
    "dashboard": "document.getElementById('status').classList.contains('live') &&"
                 " document.getElementById('cpu-load').textContent !== '\u2013' &&"
                 " document.querySelectorAll('#adapters tbody tr').length > 0",
    "cpu": "document.querySelectorAll('#cores .core').length > 0 && !!document.querySelector('#processes th button[data-key=state]') &&"
           " document.querySelectorAll('#processes tbody tr').length > 0",
    "memory": "!!document.querySelector('#processes th button[data-key=privateMemoryMb]') &&"
              " document.querySelectorAll('#processes tbody tr').length > 0",
    "gpu": "!!document.querySelector('#processes th button[data-key=gpuEngine]') &&"
           " (document.querySelectorAll('#processes tbody tr').length > 0 || !document.getElementById('processes-empty').hidden)",
    "disk": "!!document.querySelector('#processes th button[data-key=diskIoMbps]') &&"
            " document.querySelectorAll('#drives tbody tr').length > 0 && !document.getElementById('processes-empty').hidden",
    "network": "!!document.querySelector('#processes th button[data-key=connectionsCount]') &&"
               " document.querySelectorAll('#adapters tbody tr').length > 0",
    "alerts": "document.querySelectorAll('#alerts li').length > 0",
    "engine": "document.getElementById('engine-verdict').textContent !== '\u2013' &&"
              " document.getElementById('engine-degradation').children.length > 0 &&"
              " document.querySelectorAll('#engine-recommendations li').length > 0",
    "settings": "!!document.getElementById('setting-CPU_TEMP_THRESHOLD')",
    "updates": "document.querySelectorAll('#versions tbody tr').length > 0",
}

# Latin words the page may show in Greek: units, and names that are not words.
LATIN_ALLOWED = {"MB", "GB", "TB", "KB", "GHz", "MHz", "W", "V", "rpm", "ms", "s", "C", "F", "Mbit", "Brenmoor", "OK"}

# Every visible text of the page's own, outside the texts the service sent
# (names, addresses, advice), which come in the language they have.
OWN_WORDS_JS = r"""(() => {
  const service = '.raw, .message, .explain p, .device, #sensor-status, #language, #version, .problem, td.raw, ' +
                  '#engine-stage-text, #gpu-name, #ram-type, #versions td, option';
  const seen = e => { for (let x = e; x; x = x.parentElement) {
      const s = getComputedStyle(x);
      if (s.display === 'none' || s.visibility === 'hidden' || x.classList.contains('visually-hidden')) return false; }
    return e.getClientRects().length > 0; };
  const out = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const e = n.parentElement;
    if (!n.textContent.trim() || !e || e.closest(service) || !seen(e)) continue;
    out.push(n.textContent.trim());
  }
  document.querySelectorAll('canvas[aria-label]').forEach(c => { if (seen(c)) out.push(c.getAttribute('aria-label')); });
  document.querySelectorAll('[aria-label]:not(canvas)').forEach(e => { if (seen(e)) out.push(e.getAttribute('aria-label')); });
  // Words put in by the style sheet are shown words too.
  document.querySelectorAll('body *').forEach(e => {
    if (e.closest(service) || !seen(e)) return;
    ['::before', '::after'].forEach(p => {
      const quoted = /^"(.*)"$/s.exec(getComputedStyle(e, p).content);
      if (quoted && quoted[1].trim()) out.push(quoted[1].trim());
    });
  });
  // A list's choices are no boxes of their own: read when their list is seen.
  document.querySelectorAll('select:not(#language)').forEach(s => {
    if (seen(s) && !s.closest(service.replace(', option', ''))) [...s.options].forEach(o => out.push(o.textContent.trim())); });
  return out;
})()"""


def english_words(texts):
    found = []
    for text in texts:
        for word in re.findall(r"[A-Za-z]+", text):
            if word not in LATIN_ALLOWED:
                found.append(text[:60])
                break
    return found


# The page's names of its views and cards, put into Greek by hand: a word
# that is Greek but wrong passes the search for Latin letters, not this.
GREEK_NAMES = {
    "Dashboard": "Πίνακας", "CPU": "Επεξεργαστής", "Memory": "Μνήμη", "GPU": "Κάρτα γραφικών", "Disk": "Δίσκος",
    "Network": "Δίκτυο", "Alerts": "Ειδοποιήσεις", "Health engine": "Μηχανή υγείας", "Settings": "Ρυθμίσεις",
    "Updates": "Ενημερώσεις", "Health": "Υγεία", "Storage": "Αποθήκευση", "Cores": "Πυρήνες", "Drives": "Δίσκοι",
    "Network adapters": "Κάρτες δικτύου", "Last 10 minutes": "Τελευταία 10 λεπτά",
}
GREEK_PROCESS_TITLES = {
    "cpu": "Διεργασίες κατά επεξεργαστή", "memory": "Διεργασίες κατά μνήμη", "gpu": "Διεργασίες κατά κάρτα γραφικών",
    "disk": "Διεργασίες κατά δίσκο", "network": "Διεργασίες κατά δίκτυο",
}
NAMES_JS = """[...document.querySelectorAll('#views button span[data-t], h2[data-t]:not(#processes-title)')]
  .filter(e => e.getClientRects().length > 0).map(e => [e.dataset.t, e.textContent])"""


def greek_names(tab, view):
    """The view's names against their Greek by hand; [] when all are right."""
    wrong = ["%s as %r" % (english, shown) for english, shown in tab.eval(NAMES_JS)
             if GREEK_NAMES.get(english) != shown]
    if view in GREEK_PROCESS_TITLES and text_of(tab, "processes-title") != GREEK_PROCESS_TITLES[view]:
        wrong.append("the process list's title as %r" % text_of(tab, "processes-title"))
    return wrong


def greek_everywhere(tab, check, service, views, ready=LANG_READY):
    """With Greek chosen, no word of the page's own is left in English, on any view."""
    tab.eval("""(() => { const s = document.getElementById('language'); s.value = 'el'; s.dispatchEvent(new Event('change')); })()""")
    wait_for("the language in the configuration", lambda: config_holds(service, "LANGUAGE=el"))
    try:
        for view in views:
            click_view(tab, view)
            wait_for("the %s view in Greek" % view, lambda: view_ready(tab, view, ready))
            try:
                wait_for("the %s view in Greek" % view, lambda: not english_words(tab.eval(OWN_WORDS_JS)), timeout=20)
            except Failure:
                raise Failure("English on the %s view in Greek: %s" % (view, english_words(tab.eval(OWN_WORDS_JS))))
            wrong = greek_names(tab, view)
            expect(not wrong, "wrong Greek on the %s view: %s" % (view, "; ".join(wrong)))
        # Paused by another tab: the note and its button in Greek too.
        answered = "performance.getEntriesByType('resource').filter(e => e.name.endsWith('/api/set-view')).length"
        claims = tab.eval(answered)
        click_view(tab, "cpu")
        wait_for("the CPU view claimed", lambda: tab.eval(answered) > claims)
        set_view(service, "memory")
        wait_for("the paused note in Greek", lambda: shown(tab, "paused"))
        try:
            wait_for("the paused CPU view in Greek", lambda: not english_words(tab.eval(OWN_WORDS_JS)), timeout=20)
        except Failure:
            raise Failure("English on the paused CPU view in Greek: %s" % english_words(tab.eval(OWN_WORDS_JS)))
        expect(text_of(tab, "resume") == "Συνέχεια εδώ", "the paused note's button reads " + repr(text_of(tab, "resume")))
        tab.eval("document.getElementById('resume').click()")
        wait_for("the CPU view live again", lambda: not shown(tab, "paused"))
    finally:
        tab.eval("""(() => { const s = document.getElementById('language'); s.value = 'en'; s.dispatchEvent(new Event('change')); })()""")
        wait_for("English again", lambda: config_holds(service, "LANGUAGE=en"))
    check.scan()


# On every view, a control and a text: the control keeps the focus and the
# text its selection while the view's figures and lists are drawn again.
KEEP_ON = {
    "dashboard": ("#drives tbody tr td:last-child", "#views button[data-view=cpu]"),
    "cpu": ("#cores .core b", "#processes th button.sort"),
    "memory": ("#ram-total", "#processes th button.sort"),
    "gpu": ("#gpu-card h2", "#views button[data-view=gpu]"),
    "disk": ("#drives tbody tr td:last-child", "#processes th button.sort"),
    "network": ("#adapters tbody tr td:last-child", "#processes th button.sort"),
    "alerts": ("#alerts li .title", "#alerts li button[data-action=dismiss]"),
    "engine": ("#engine-degradation dt", "#views button[data-view=engine]"),
    "settings": ("#settings-form legend", "#settings-form button[type=submit]"),
    "updates": ("#versions tbody tr td", "#update-check"),
}


GREEK_ON_ENGINE_JS = "[...document.querySelectorAll('#engine-page dt')].map(e => e.textContent).filter(t => /[\u0370-\u03ff]/.test(t))"


def focus_everywhere(tab, check, views, ready=LANG_READY):
    for view in views:
        if view == "engine":
            # Shown while its answers are held back: what it shows then is
            # what it drew before, in the language chosen since.
            tab.answers["/api/degradation"] = HOLD
        click_view(tab, view)
        if view == "engine":
            wait_for("the engine's answer held back", lambda: tab.drain() or any("/api/degradation" in h[0] for h in tab.held))
            greek = tab.eval(GREEK_ON_ENGINE_JS)
            del tab.answers["/api/degradation"]
            for _, request_id, _ in tab.held:
                tab.release(request_id)
            tab.held.clear()
            expect(not greek, "the engine view keeps the words of the language chosen before: %s" % greek)
        wait_for("the " + view + " view", lambda: view_ready(tab, view, ready))
        if view == "engine":
            # The engine's page is asked again with each summary of the
            # engine: the selection must outlive that.
            before = len(check.asked("/api/degradation"))
            keyboard(tab, *KEEP_ON[view], until=lambda: len(check.asked("/api/degradation")) >= before + 2)
        elif view == "alerts":
            # The alerts come on their own stream every few seconds: the
            # focus and the selection must outlive two of its pushes.
            check.scan()
            before = check.events_pushed.count("alerts")
            keyboard(tab, *KEEP_ON[view], until=lambda: check.scan() or check.events_pushed.count("alerts") >= before + 2)
        else:
            keyboard(tab, *KEEP_ON[view])
    check.scan()


def held_config(tab, check, service):
    """An answer to an older read of the configuration never undoes a later save."""
    status, old = service.get("/api/config")
    expect(status == 200, "the configuration could not be read: %d" % status)
    serve_stream(tab, {"sensors": dict(KNOWN_SENSORS, cpu=dict(KNOWN_SENSORS["cpu"], temperatureCelsius=85))})
    reload(tab)
    click_view(tab, "settings")
    wait_for("the settings form", lambda: settings_ready(tab, "setting-CPU_TEMP_THRESHOLD"))
    tab.answers["/api/config"] = lambda request: HOLD if request["method"] == "GET" else None
    click_view(tab, "dashboard")
    click_view(tab, "settings")
    wait_for("the read of the settings held back", lambda: tab.drain() or len(tab.held) > 0)
    # The form of the earlier load is there; its read is held.
    wait_for("the settings form", lambda: settings_ready(tab, "setting-CPU_TEMP_THRESHOLD"))
    save_settings(tab, {"CPU_TEMP_THRESHOLD": "90"})
    expect(config_holds(service, "CPU_TEMP_THRESHOLD=90"), "90 \u00b0C was not stored:\n" + service.config())
    url, request_id, _ = tab.held.pop(0)
    tab.fulfil(request_id, 200, old)
    del tab.answers["/api/config"]
    # The old answer has come: what is shown is still the save's.
    tab.eval("new Promise(r => setTimeout(r, 300))")
    wait_updates(tab, 2)
    value = tab.eval("document.getElementById('setting-CPU_TEMP_THRESHOLD').value")
    expect(value == "90", "an older answer undid the save: the threshold shows " + repr(value))
    click_view(tab, "dashboard")
    wait_for("85 \u00b0C shown", lambda: text_of(tab, "cpu-temp").startswith("85.0 \u00b0C"), timeout=30)
    expect(not tab.eval("document.getElementById('cpu-temp').classList.contains('over')"),
           "85 \u00b0C is judged against the old threshold of 80 \u00b0C, not the saved 90 \u00b0C")

    # The other order: a read sent after a save, answered before it with
    # what the service held before the save. The save's answer, which the
    # service gave after, still wins.
    status, before_save = service.get("/api/config")
    serve_stream(tab, {"sensors": dict(KNOWN_SENSORS, cpu=dict(KNOWN_SENSORS["cpu"], temperatureCelsius=92))})
    click_view(tab, "settings")
    wait_for("the settings form", lambda: settings_ready(tab, "setting-CPU_TEMP_THRESHOLD"))
    tab.answers["/api/config"] = lambda request: HOLD if request["method"] == "POST" else (200, before_save)
    earlier = text_of(tab, "settings-note")
    expect(earlier.startswith("Saved") and shown(tab, "settings-note"),
           "the note of the save before reads " + repr(earlier))
    tab.eval("""(() => {
      document.getElementById('setting-CPU_TEMP_THRESHOLD').value = '95';
      document.getElementById('settings-form').requestSubmit();
    })()""")
    wait_for("the save held back", lambda: tab.drain() or len(tab.held) > 0)
    # Until it answers, no note: the earlier save's would read as this one's.
    expect(not shown(tab, "settings-note"),
           "while a save waits for its answer the note of the one before reads " + repr(text_of(tab, "settings-note")))
    answered = lambda: tab.eval("performance.getEntriesByType('resource').filter(e => e.name.endsWith('/api/config')).length")
    reads = answered()
    click_view(tab, "dashboard")
    click_view(tab, "settings")
    wait_for("the later read answered", lambda: answered() > reads)
    url, request_id, saved = tab.held.pop(0)
    del tab.answers["/api/config"]
    forwarded = urllib.request.Request(service.url + "api/config", data=saved["postData"].encode(), method="POST",
                                       headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(forwarded, timeout=WAIT) as answer:
        tab.fulfil(request_id, answer.status, answer.read().decode())
    wait_for("the saved note", lambda: tab.eval("document.getElementById('settings-note').textContent.startsWith('Saved')"))
    expect(config_holds(service, "CPU_TEMP_THRESHOLD=95"), "95 \u00b0C was not stored:\n" + service.config())
    value = tab.eval("document.getElementById('setting-CPU_TEMP_THRESHOLD').value")
    expect(value == "95", "a read answered before the save undid it: the threshold shows " + repr(value))
    click_view(tab, "dashboard")
    wait_for("92 \u00b0C shown", lambda: text_of(tab, "cpu-temp").startswith("92.0 \u00b0C"))
    expect(not tab.eval("document.getElementById('cpu-temp').classList.contains('over')"),
           "92 \u00b0C is judged against the threshold before the save, not the saved 95 \u00b0C")
    # The value before the save, typed back, is a change.
    click_view(tab, "settings")
    wait_for("the settings", lambda: settings_ready(tab, "setting-CPU_TEMP_THRESHOLD"))
    save_settings(tab, {"CPU_TEMP_THRESHOLD": "90"})
    expect(config_holds(service, "CPU_TEMP_THRESHOLD=90"), "90 \u00b0C typed back was not stored:\n" + service.config())
    del tab.answers["/api/stream"]
    click_view(tab, "settings")
    wait_for("the settings", lambda: settings_ready(tab, "setting-CPU_TEMP_THRESHOLD"))
    save_settings(tab, {"CPU_TEMP_THRESHOLD": "80"})
    reload(tab)
    check.scan()


def service_notes(tab, check):
    """The data folder and database notes come and go with the service's status."""
    tab.answers["/api/system-status"] = (200, {"dataFolderFull": False, "dataFolderFreeBytes": 0,
                                               "databaseOpen": False, "databaseError": "database or disk is full"})
    wait_for("the database note", lambda: shown(tab, "database-state"), timeout=60)
    expect(text_of(tab, "database-state") == "Database not open: database or disk is full.",
           "the database note reads " + repr(text_of(tab, "database-state")))
    wait_for("the full data folder cleared", lambda: not shown(tab, "data-folder"), timeout=60)
    check_contrast(tab, "the service's notes")
    # A damaged database set aside at this run's start: told while the new one is open.
    kept = "/var/lib/Brenmoor/database/brenmoor.db.corrupted_1765000000"
    tab.answers["/api/system-status"] = (200, {"dataFolderFull": False, "dataFolderFreeBytes": 10 ** 10,
                                               "databaseOpen": True, "databaseError": "", "databaseSetAside": kept})
    told = ("The database was damaged: it was set aside as " + kept +
            " and a new one was made; the history before is in that file.")
    wait_for("the set-aside note", lambda: text_of(tab, "database-state") == told, timeout=60)
    expect(shown(tab, "database-state"), "the set-aside note is hidden")
    tab.answers["/api/system-status"] = (200, {"dataFolderFull": False, "dataFolderFreeBytes": 10 ** 10,
                                               "databaseOpen": True, "databaseError": "", "databaseSetAside": ""})
    wait_for("the database note cleared", lambda: not shown(tab, "database-state"), timeout=60)
    check.scan()


def health_card(tab, check):
    """The health card from the engine's answers: learning, judged, and an answer that failed."""
    learning_stage = {"stageName": "Initial Learning", "stageNumber": 0, "canMakePredictions": False}
    tab.answers["/api/che/status"] = (200, {"learningProgress": 0.456, "phase": "Initial Learning"})
    tab.answers["/api/health-predictions"] = (200, {
        "learningStage": learning_stage, "initializationStatus": {"isInitializing": True},
        "confidencePercentage": 12.34, "systemHealth": "Good"})
    click_view(tab, "dashboard")
    reload(tab)
    wait_text(tab, "health-learning",
              "Learning 46 % of this stage, confidence 12.3 %: the verdict comes once the engine can judge.")
    expect(text_of(tab, "health-verdict") == "Checking" and text_of(tab, "health-progress") == "46 %",
           "a learning engine's card reads %r, %r" % (text_of(tab, "health-verdict"), text_of(tab, "health-progress")))
    # Judged: the engine's own verdict, and no learning line.
    tab.answers["/api/health-predictions"] = (200, {
        "learningStage": dict(learning_stage, canMakePredictions=True), "initializationStatus": {"isInitializing": False},
        "confidencePercentage": 80, "systemHealth": "Warning"})
    reload(tab)
    wait_text(tab, "health-verdict", "Warning")
    expect(not shown(tab, "health-learning"), "a judged verdict still says it learns: " + repr(text_of(tab, "health-learning")))
    # An answer the engine could not give: said, never a figure made up.
    tab.answers["/api/degradation"] = (200, {"error": "Engine not ready"})
    reload(tab)
    wait_text(tab, "health-error", "Not known now: Engine not ready.")
    expect(text_of(tab, "health-overall") == DASH, "the overall health without an answer reads " + repr(text_of(tab, "health-overall")))
    for part in ("/api/che/status", "/api/health-predictions", "/api/degradation"):
        del tab.answers[part]
    reload(tab)
    check.scan()


def failed_install(tab, check):
    """An install the service refuses to start: said, and the button usable again."""
    plan = {"updates": {"channel": "stable", "timestampUnix": 1, "components": [
        {"name": "service", "installedVersion": "1.0.0.0", "availableVersion": "1.0.1.0"}]}}
    tab.answers["/api/update/check"] = (200, plan)
    tab.answers["/api/update/apply"] = (500, {"error": "Another update is running"})
    check.expect_refusal(500, "/api/update/apply")
    click_view(tab, "updates")
    tab.eval("document.getElementById('update-check').click()")
    wait_for("the update plan", lambda: tab.eval("!document.getElementById('update-apply').disabled"))
    tab.eval("document.getElementById('update-apply').click()")
    wait_for("the refused install", lambda: shown(tab, "updates-error"))
    expect(text_of(tab, "updates-error") == "The update did not start: Another update is running",
           "a refused install reads " + repr(text_of(tab, "updates-error")))
    expect(tab.eval("!document.getElementById('update-apply').disabled"), "the install button stays off after a refusal")
    expect(not shown(tab, "update-progress"), "a refused install shows progress")
    del tab.answers["/api/update/check"]
    del tab.answers["/api/update/apply"]
    check.scan()


def run(args):
    root = tempfile.mkdtemp(prefix="brenmoor-page-")
    service = browser = planted = holder = None
    os.makedirs(args.shots, exist_ok=True)
    stale_failure = os.path.join(args.shots, "failure.png")
    if os.path.exists(stale_failure):
        os.remove(stale_failure)  # from an earlier run; this run writes its own
    try:
        holder = hold_default_port()
        planted = plant_process(root)
        service = Service(args.service, root)
        service.start()
        expect(holder is None or not service.url.endswith(":%d/" % DEFAULT_PORT),
               "the service reports the port this test holds")
        plant_alert(service, PLANTED_TITLE, "warning",
                    "Load <img src=x> is high\nΤο φορτίο είναι υψηλό\n\nWhy this matters:\nWhy <i>it</i> matters"
                    "\n\nHow to fix:\nFix <u>it</u>", "EN: Act <b>now</b>\nEL: Ενεργήστε <b>τώρα</b>",
                    age_seconds=120, current=91.5, threshold=80,
                    details="metric=cpu_temperature, value=91.5, reference=80, units=C")
        plant_alert(service, "critical older", "critical", age_seconds=600)
        plant_alert(service, "critical newer", "critical", age_seconds=300)
        plant_alert(service, "info newest", "info", age_seconds=10)

        browser = Browser(args.chromium, os.path.join(root, "profile"))
        tab = browser.tab
        PUMPED.append(tab)
        check = Check(tab, service)
        for domain in ("Page", "Runtime", "Log", "Network"):
            tab.send(domain + ".enable")
        tab.send("Fetch.enable", patterns=[{"urlPattern": "*/api/" + p + "*", "requestStage": "Request"}
                                           for p in ("update/check", "update/events", "stream", "recommendations",
                                                     "che/anomaly-feedback")] +
                 [{"urlPattern": "*/api/" + p + "*", "requestStage": "Request"}
                  for p in ("system-status", "sensors", "config", "update/apply", "health-predictions", "che/status",
                            "degradation")])
        tab.answers["/api/recommendations"] = (200, {"recommendations": ["Close <b>it</b> <img src=x>"]})

        first_run(tab, check, service, args.shots)
        # A data folder too full for the history, as the service's status says.
        tab.answers["/api/system-status"] = (200, {"dataFolderFull": True, "dataFolderFreeBytes": 52428800,
                                                   "databaseOpen": True, "databaseError": ""})

        shown_figures = {}
        views = ["dashboard", "cpu", "memory", "gpu", "disk", "network", "alerts", "engine", "settings", "updates"]
        ready = {
            "dashboard": DASHBOARD_READY,
            # The planted process is found by its pid, so that a name shown
            # wrongly fails below with what was shown instead.
            "cpu": "document.querySelectorAll('#cores .core').length > 0 &&"
                   " [...document.querySelectorAll('#processes td')].some(td => td.textContent === '%d')"
                   % planted.pid,
            "memory": "document.getElementById('processes-title').textContent === 'Processes by memory' &&"
                      " document.querySelectorAll('#processes tbody tr').length > 0",
            "gpu": "document.getElementById('processes-title').textContent === 'Processes by GPU' &&"
                   " (document.getElementById('processes-empty').textContent === 'No process uses this now.'"
                   " || document.querySelectorAll('#processes tbody tr').length > 0)",
            "disk": "document.getElementById('processes-title').textContent === 'Processes by disk' &&"
                    " document.querySelectorAll('#drives tbody tr').length > 0 &&"
                    " !document.getElementById('processes-empty').hidden",
            "network": "document.getElementById('processes-title').textContent === 'Processes by network' &&"
                       " document.querySelectorAll('#adapters tbody tr').length > 0",
            "alerts": "document.querySelectorAll('#alerts li').length >= 4",
            "engine": "document.getElementById('engine-verdict').textContent !== '\u2013' &&"
                      " document.getElementById('engine-degradation').children.length > 0 &&"
                      " document.querySelectorAll('#engine-recommendations li').length > 0",
            "settings": "!!document.getElementById('setting-CPU_TEMP_THRESHOLD')",
            "updates": "document.querySelectorAll('#versions tbody tr').length > 0",
        }
        for view in views:
            click_view(tab, view)
            # Errors are looked at while waiting: one may be why the view never gets ready.
            wait_for("the " + view + " view", lambda: check.scan() or view_ready(tab, view, ready))
            check.scan()
            check_figures(tab, shown_figures)
            for scheme in ("light", "dark"):
                tab.scheme(scheme)
                tab.screenshot(os.path.join(args.shots, "%s-%s.png" % (view, scheme)))
            tab.scheme("light")
            if view == "dashboard":
                dashboard(tab, check)
                learning(tab, check)
                keyboard(tab, "#drives tbody tr td:last-child", "#views button[data-view=cpu]")
                # Dark is dark: the theme follows the browser.
                tab.scheme("dark")
                dark = tab.eval("getComputedStyle(document.body).backgroundColor")
                tab.scheme("light")
                expect(dark != tab.eval("getComputedStyle(document.body).backgroundColor"),
                       "the dark theme looks like the light one: " + dark)
                check_contrast(tab, "the dashboard")
                sensor_status(tab, check, args.shots)
            if view == "cpu":
                # Name and memory read together from the row found: on a
                # machine far past its cores the planted process may leave the
                # list between two reads.
                name, memory = wait_for("the planted process's row", lambda: tab.eval("""(() => {
                  const row = [...document.querySelectorAll('#processes tbody tr')]
                    .find(tr => [...tr.children].some(td => td.textContent === '%d'));
                  return row ? [row.children[0].textContent, row.children[3].textContent] : null;
                })()""" % planted.pid))
                expect(name == PLANTED_PROCESS and markup_elements(tab, "#processes", ["i", "b"]) == 0,
                       "a process name was rendered as markup: " + repr(name))
                # The records count memory in KiB; an interpreter idling in a
                # loop holds some megabytes, far from a gigabyte.
                expect(re.fullmatch(r"\d+ MB", memory), "the planted process's memory shows as " + repr(memory))
                keyboard(tab, "#cores .core b", "#processes th button.sort")
                sorting(tab)
                stale_and_restart(tab, check, service, args.shots)
                two_tabs(browser, tab, check, service)
            if view == "disk":
                # (Ready is also the note before the list's answer came.)
                wait_text(tab, "processes-empty", "Disk rates per process are not available on this system.")
                # A list the service never fills here is not asked for again
                # and again while the view is shown.
                asked = len(check.asked("/api/processes/disk"))
                wait_updates(tab, 7)
                again = len(check.asked("/api/processes/disk")) - asked
                expect(again == 0, "the disk view asked %d times more for its process list in 7 s" % again)
                expect(not shown(tab, "processes-age"), "the disk view's empty list says its age")
            if view == "alerts":
                alerts_view(tab, check, service, args.shots)
            if view == "engine":
                engine_view(tab, check)
            if view == "settings":
                settings_view(tab, check, service, args.shots)
            if view == "updates":
                updates_view(tab, check, args.shots)

        wait_for("the full data folder", lambda: shown(tab, "data-folder"), timeout=60)
        expect(text_of(tab, "data-folder") == "Data folder full (50 MB free): the history is not being written.",
               "the full data folder reads " + repr(text_of(tab, "data-folder")))
        service_notes(tab, check)
        health_card(tab, check)
        failed_install(tab, check)
        known_figures(tab, check, service, args.shots)
        pushed_lists(tab, check)
        words_through_saves(tab, check)
        paused_everywhere(tab, check, service, views)
        older_run(tab, check, service)
        thresholds(tab, check)
        held_config(tab, check, service)
        greek_everywhere(tab, check, service, views)
        focus_everywhere(tab, check, views)
        phone(tab, check, args.shots)
        check_figures(tab, shown_figures)
        print("screenshots in " + args.shots)
        return 0
    except Failure:
        # What the page showed when it failed, and the service's log, for
        # whoever reads the test's output.
        if service:
            shutil.copy(os.path.join(service.data, "log", "service_main.log"), os.path.join(args.shots, "service.log")) \
                if os.path.exists(os.path.join(service.data, "log", "service_main.log")) else None
        if browser:
            try:
                browser.tab.screenshot(os.path.join(args.shots, "failure.png"))
                print("page text at the failure:\n" + str(browser.tab.eval("document.body.innerText"))[:3000],
                      file=sys.stderr)
            except Exception:
                pass
        raise
    finally:
        PUMPED.clear()
        if browser:
            browser.close()
        if service:
            service.stop()
        if planted:
            planted.kill()
            planted.wait()
        if holder:
            holder.close()
        shutil.rmtree(root, ignore_errors=True)


def own_network():
    """Gives this test, and all it starts, a network of its own with only a
    loopback: a service the machine runs on the fixed ports, and the other
    tests, never meet the one this test starts. Needs root; without it the
    test shares the machine's network."""
    clone_newnet, siocgifflags, siocsifflags, iff_up = 0x40000000, 0x8913, 0x8914, 0x1
    libc = ctypes.CDLL(None, use_errno=True)
    if os.geteuid() != 0 or libc.unshare(clone_newnet) != 0:
        print("note: the test shares the machine's network (%s)" % (
            "not root" if os.geteuid() != 0 else os.strerror(ctypes.get_errno())), file=sys.stderr)
        return
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = fcntl.ioctl(s.fileno(), siocgifflags, struct.pack("16sH22x", b"lo", 0))
        flags = struct.unpack("16sH22x", request)[1]
        fcntl.ioctl(s.fileno(), siocsifflags, struct.pack("16sH22x", b"lo", flags | iff_up))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--service", required=True)
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    parser.add_argument("--shots", required=True)
    args = parser.parse_args()
    own_network()
    try:
        return run(args)
    except Failure as e:
        print("FAILED: " + str(e), file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
