#!/usr/bin/python3
"""The browser page in a real browser, against the real service.

Starts the service program on loopback with a data folder of its own, plants
an alert and a process whose texts hold markup, and drives headless Chromium
over the DevTools protocol: the first-run form, then every view. Fails on any
console error or uncaught exception, any failed or refused request, a figure
that showed a value and later shows a dash, service text rendered as markup,
and a settings change that does not reach the configuration file. Writes a
screenshot of each view, light and dark, into the folder given with --shots.

Every wait polls a condition with a generous deadline; nothing sleeps for a
fixed time in the hope that something has happened.
"""

import argparse
import base64
import json
import os
import re
import shutil
import signal
import sqlite3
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


class Failure(Exception):
    pass


def wait_for(what, probe, timeout=WAIT, interval=0.2):
    """Polls probe() until it returns something true; fails after timeout."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = probe()
        if last:
            return last
        time.sleep(interval)
    raise Failure("timed out waiting for " + what + " (last: " + repr(last) + ")")


class Service:
    def __init__(self, program, root):
        self.root = root
        self.env = dict(os.environ)
        self.env["ProgramData"] = root
        self.env["BRENMOOR_RUN_DIR"] = os.path.join(root, "run")
        self.env.pop("DEV_VERBOSE_CONSOLE", None)
        self.data = os.path.join(root, "Brenmoor")
        os.makedirs(os.path.join(self.data, "config"), exist_ok=True)
        with open(self.config_path(), "w") as f:
            f.write("LOG_LEVEL=INFO\n")
        # Run by hand, the program starts the service in the background,
        # prints its pid and page and returns.
        done = subprocess.run([program], env=self.env, capture_output=True, text=True, timeout=120)
        printed = done.stdout
        pid = re.search(r"\(pid (\d+)\)", printed)
        page = re.search(r"Page:\s+(http://127\.0\.0\.1:\d+/)", printed)
        if done.returncode != 0 or not pid or not page:
            raise Failure("the service did not start: " + printed + done.stderr)
        self.pid = int(pid.group(1))
        self.url = page.group(1)

    def config_path(self):
        return os.path.join(self.data, "config", "brenmoor.conf")

    def database_path(self):
        return os.path.join(self.data, "database", "brenmoor.db")

    def get(self, path):
        try:
            with urllib.request.urlopen(self.url.rstrip("/") + path, timeout=10) as answer:
                return answer.status, answer.read().decode("utf-8", "replace")
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode("utf-8", "replace")
        except OSError:
            return 0, ""

    def stop(self):
        try:
            os.kill(self.pid, signal.SIGTERM)
        except ProcessLookupError:
            return

        def gone():
            try:
                os.kill(self.pid, 0)
                return False
            except ProcessLookupError:
                return True

        try:
            wait_for("the service to stop", gone, timeout=60)
        except Failure:
            os.kill(self.pid, signal.SIGKILL)


class Browser:
    def __init__(self, chromium, profile):
        self.process = subprocess.Popen(
            [chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--no-default-browser-check", "--disable-extensions", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
             "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
             "--window-size=1366,900", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        endpoint = None
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and endpoint is None:
            line = self.process.stderr.readline()
            if not line:
                break
            found = re.search(r"DevTools listening on (ws://\S+)", line)
            if found:
                endpoint = found.group(1)
        if endpoint is None:
            raise Failure("chromium did not open its debugging port")
        port = re.search(r":(\d+)/", endpoint).group(1)
        with urllib.request.urlopen("http://127.0.0.1:" + port + "/json/list", timeout=10) as answer:
            targets = json.loads(answer.read())
        page = next(t for t in targets if t.get("type") == "page")
        self.socket = websocket.create_connection(page["webSocketDebuggerUrl"], timeout=WAIT)
        self.next_id = 0
        self.events = []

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
            if "method" in message:
                self.events.append(message)

    def drain(self):
        """Takes the events that arrived while nothing was asked."""
        self.socket.settimeout(0.05)
        try:
            while True:
                message = json.loads(self.socket.recv())
                if "method" in message:
                    self.events.append(message)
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

    def close(self):
        try:
            self.socket.close()
        except Exception:
            pass
        self.process.terminate()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()


class Check:
    """Collects what went wrong from the browser's events."""

    def __init__(self, browser, service_url):
        self.browser = browser
        self.origin = service_url.rstrip("/")
        self.problems = []
        self.seen = 0
        self.refusals = []

    def expect_refusal(self, status, path):
        """The next answer of `status` for `path` is the one the test asked for."""
        self.refusals.append((status, self.origin + path))

    def scan(self):
        self.browser.drain()
        for event in self.browser.events[self.seen:]:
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
            elif method == "Network.loadingFailed":
                self.problems.append("request failed: " + params.get("errorText", "") + " " + params.get("type", ""))
            elif method == "Network.responseReceived":
                response = params.get("response", {})
                expected = (response.get("status"), response.get("url"))
                if expected in self.refusals:
                    self.refusals.remove(expected)
                elif response.get("status", 200) >= 400:
                    self.problems.append("request refused: " + str(response.get("status")) + " " + response.get("url", ""))
                if not response.get("url", "").startswith((self.origin, "data:")):
                    self.problems.append("request outside the service: " + response.get("url", ""))
        self.seen = len(self.browser.events)
        if self.problems:
            raise Failure("; ".join(self.problems))


# In the page: every figure with a value, by id; a figure once shown must
# never fall back to a dash while the service is running.
FIGURES_JS = """(() => {
  const out = {};
  document.querySelectorAll('#live dd[id]').forEach(d => { out[d.id] = d.firstChild ? d.firstChild.textContent : ''; });
  return out;
})()"""


def check_figures(browser, shown):
    figures = browser.eval(FIGURES_JS)
    for figure, text in figures.items():
        if text != DASH:
            shown[figure] = text
        elif figure in shown:
            raise Failure("figure " + figure + " showed " + shown[figure] + " and now shows a dash")


def markup_elements(browser, selector, tags):
    return browser.eval("document.querySelectorAll(%s).length" % json.dumps(
        ", ".join(selector + " " + tag for tag in tags)))


def plant_alert(service):
    wait_for("the database", lambda: os.path.exists(service.database_path()))

    def insert():
        try:
            with sqlite3.connect(service.database_path(), timeout=30) as db:
                db.execute(
                    "INSERT INTO alerts (component_type, component_id, alert_type, severity, title, description,"
                    " recommended_action) VALUES (?, ?, ?, ?, ?, ?, ?)",
                    ("CPU", "cpu0", "threshold", "warning", PLANTED_TITLE,
                     "Load <img src=x> is high\nΤο φορτίο είναι υψηλό\n\nWhy this matters:\nWhy <i>it</i> matters"
                     "\n\nHow to fix:\nFix <u>it</u>",
                     "EN: Act <b>now</b>\nEL: Ενεργήστε <b>τώρα</b>"))
            return True
        except sqlite3.OperationalError:
            return False  # the table is made at the service's start

    wait_for("the alerts table", insert)


def rename_alerts(service, old, new):
    def rename():
        try:
            with sqlite3.connect(service.database_path(), timeout=30) as db:
                db.execute("ALTER TABLE %s RENAME TO %s" % (old, new))
            return True
        except sqlite3.OperationalError:
            return False  # the service holds the database for a moment

    wait_for("the alerts table renamed to " + new, rename)


def plant_process(root):
    # A copy of the interpreter under a name that is markup; busy for a fifth
    # of the time so that it ranks among the processes using the CPU.
    path = os.path.join(root, PLANTED_PROCESS.replace("/", ""))
    shutil.copy(os.path.realpath(sys.executable), path)
    code = ("import time\nwhile True:\n t=time.monotonic()\n while time.monotonic()-t<0.02: pass\n"
            " time.sleep(0.08)\n")
    return subprocess.Popen([path, "-c", code])


def run(args):
    root = tempfile.mkdtemp(prefix="brenmoor-page-")
    service = browser = planted = None
    os.makedirs(args.shots, exist_ok=True)
    stale_failure = os.path.join(args.shots, "failure.png")
    if os.path.exists(stale_failure):
        os.remove(stale_failure)  # from an earlier run; this run writes its own
    try:
        planted = plant_process(root)
        service = Service(args.service, root)
        wait_for("the service's page", lambda: service.get("/health")[0] == 200)
        plant_alert(service)

        browser = Browser(args.chromium, os.path.join(root, "profile"))
        check = Check(browser, service.url)
        for domain in ("Page", "Runtime", "Log", "Network"):
            browser.send(domain + ".enable")

        # First run: the form asks for the names before anything else.
        browser.send("Page.navigate", url=service.url)
        wait_for("the first-run form", lambda: browser.eval("!!document.getElementById('company_name')"))
        browser.screenshot(os.path.join(args.shots, "first-run.png"))
        browser.eval("""(() => {
          document.getElementById('company_name').value = 'Northwind <b>Traders</b>';
          document.getElementById('user_full_name').value = 'Jane Doe';
          document.getElementById('setup').requestSubmit();
        })()""")
        wait_for("the page after the first run",
                 lambda: browser.eval("!!document.getElementById('views') && document.readyState === 'complete'"))
        check.scan()

        shown = {}
        views = ["dashboard", "cpu", "memory", "gpu", "disk", "network", "dashboard",
                 "alerts", "engine", "settings", "updates"]
        ready = {
            "dashboard": "document.getElementById('status').textContent === 'live' &&"
                         " document.getElementById('cpu-load').textContent !== '\u2013' &&"
                         " document.getElementById('ram-total').textContent !== '\u2013' &&"
                         " document.querySelectorAll('#adapters tbody tr').length > 0",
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
                    " document.querySelectorAll('#drives tbody tr').length > 0",
            "network": "document.getElementById('processes-title').textContent === 'Processes by network' &&"
                       " document.querySelectorAll('#adapters tbody tr').length > 0",
            "alerts": "document.querySelectorAll('#alerts li').length > 0",
            "engine": "document.getElementById('engine-verdict').textContent !== '\u2013' &&"
                      " document.getElementById('engine-degradation').children.length > 0",
            "settings": "!!document.getElementById('setting-CPU_TEMP_THRESHOLD')",
            "updates": "document.querySelectorAll('#versions tbody tr').length > 0",
        }
        for view in views:
            browser.eval("document.querySelector('#views button[data-view=%s]').click()" % view)
            # Errors are looked at while waiting: one may be why the view never gets ready.
            wait_for("the " + view + " view",
                     lambda: check.scan() or browser.eval("(() => " + ready[view] + ")()"))
            check.scan()
            check_figures(browser, shown)
            if view in ("dashboard", "cpu"):
                # A hardware view holds its figures through a view change.
                wait_for("a chart point", lambda: browser.eval(
                    "!!window.Chart && Object.values(Chart.instances).some(c => c.data.datasets.some(d => d.data.length > 1))"))
            for scheme in ("light", "dark"):
                browser.send("Emulation.setEmulatedMedia", features=[{"name": "prefers-color-scheme", "value": scheme}])
                wait_for("the " + scheme + " colours", lambda: browser.eval(
                    "matchMedia('(prefers-color-scheme: dark)').matches === %s" % ("true" if scheme == "dark" else "false")))
                browser.screenshot(os.path.join(args.shots, "%s-%s.png" % (view, scheme)))

            if view == "cpu":
                name = browser.eval("""(() => {
                  const row = [...document.querySelectorAll('#processes tbody tr')]
                    .find(tr => [...tr.children].some(td => td.textContent === '%d'));
                  return row ? row.children[0].textContent : '';
                })()""" % planted.pid)
                if name != PLANTED_PROCESS or markup_elements(browser, "#processes", ["i", "b"]) != 0:
                    raise Failure("a process name was rendered as markup: " + repr(name))
                # The records count memory in KiB; an interpreter idling in a
                # loop holds some megabytes, far from a gigabyte.
                memory = browser.eval("""(() => {
                  const row = [...document.querySelectorAll('#processes tbody tr')]
                    .find(tr => [...tr.children].some(td => td.textContent === '%d'));
                  return row ? row.children[3].textContent : '';
                })()""" % planted.pid)
                if not re.fullmatch(r"\d+ MB", memory):
                    raise Failure("the planted process's memory shows as " + repr(memory))
            if view == "alerts":
                item = browser.eval("""(() => {
                  const li = [...document.querySelectorAll('#alerts li')].find(l => l.querySelector('.title').textContent === %s);
                  return li ? [...li.querySelectorAll("*")].filter(e => e.children.length === 0).map(e => e.textContent).join(" | ") :
                    document.getElementById('alerts').textContent;
                })()""" % json.dumps(PLANTED_TITLE))
                for expected in ("Why it matters", "Why <i>it</i> matters", "How to fix it", "Fix <u>it</u>",
                                 "Recommended action", "Act <b>now</b>", "Load <img src=x> is high"):
                    if expected not in item:
                        raise Failure("the planted alert does not show " + repr(expected) + ": " + item)
                if markup_elements(browser, "#alerts", ["b", "i", "u", "img"]) != 0:
                    raise Failure("an alert text was rendered as markup")
                # The Greek texts: the lines in Greek, the advice after its "EL:".
                browser.eval("""(() => {
                  const select = document.getElementById('language');
                  select.value = 'el';
                  select.dispatchEvent(new Event('change'));
                })()""")
                wait_for("the Greek texts", lambda: browser.eval(
                    "document.getElementById('alerts').textContent.includes('Ενεργήστε <b>τώρα</b>')"))
                greek = browser.eval("document.getElementById('alerts').textContent")
                if "Το φορτίο είναι υψηλό" not in greek or "Act <b>now</b>" in greek:
                    raise Failure("the Greek texts are not the ones shown: " + greek)
                browser.send("Emulation.setEmulatedMedia", features=[{"name": "prefers-color-scheme", "value": "light"}])
                browser.screenshot(os.path.join(args.shots, "alerts-greek.png"))
                browser.eval("""(() => {
                  const select = document.getElementById('language');
                  select.value = 'en';
                  select.dispatchEvent(new Event('change'));
                })()""")
                # Acknowledged in the database, the alert comes back marked so.
                planted_item = ("[...document.querySelectorAll('#alerts li')]"
                                ".find(l => l.querySelector('.title').textContent === %s)" % json.dumps(PLANTED_TITLE))
                browser.eval("(() => [...%s.querySelectorAll('button')].find(b => b.textContent === 'Acknowledge').click())()"
                             % planted_item)
                wait_for("the acknowledged alert", lambda: browser.eval(
                    "(() => { const li = %s; return !!li && [...li.querySelectorAll('button')]"
                    ".some(b => b.textContent === 'Acknowledged' && b.disabled); })()" % planted_item))
                check.scan()
                # A list the service cannot read is an error on the page, never "No alerts".
                rename_alerts(service, "alerts", "alerts_away")
                wait_for("the alert list's error", lambda: browser.eval(
                    "!document.getElementById('alerts-error').hidden"))
                if browser.eval("document.getElementById('alerts-empty').hidden") is not True:
                    raise Failure("a failed alert list shows as no alerts")
                browser.send("Emulation.setEmulatedMedia", features=[{"name": "prefers-color-scheme", "value": "light"}])
                browser.screenshot(os.path.join(args.shots, "alerts-failed.png"))
                rename_alerts(service, "alerts_away", "alerts")
                wait_for("the alert list back", lambda: browser.eval(
                    "document.getElementById('alerts-error').hidden && %s !== undefined" % planted_item))
                check.scan()
            if view == "settings":
                browser.eval("""(() => {
                  document.getElementById('setting-CPU_TEMP_THRESHOLD').value = '77';
                  document.getElementById('setting-TEMP_UNIT').value = 'f';
                  document.getElementById('setting-ENABLE_ALERTS').checked = false;
                  document.getElementById('settings-form').requestSubmit();
                })()""")
                wait_for("the saved note", lambda: browser.eval(
                    "document.getElementById('settings-note').textContent.startsWith('Saved')"))
                config = open(service.config_path()).read()
                for line in ("CPU_TEMP_THRESHOLD=77", "TEMP_UNIT=f", "ENABLE_ALERTS=false"):
                    if not re.search("^" + line + "$", config, re.M):
                        raise Failure("the configuration file does not hold " + line + ":\n" + config)
                check.scan()
                # A value the service refuses: the refusal is shown and the file keeps what it held.
                check.expect_refusal(400, "/api/config")
                browser.eval("""(() => {
                  document.getElementById('setting-HARDWARE_POLL_MS').value = '-5';
                  document.getElementById('settings-form').requestSubmit();
                })()""")
                wait_for("the refusal", lambda: browser.eval(
                    "document.getElementById('settings-note').textContent.startsWith('Not saved: ')"))
                if re.search("^HARDWARE_POLL_MS=-5$", open(service.config_path()).read(), re.M):
                    raise Failure("a refused value reached the configuration file")
                check.scan()
            if view == "updates":
                # The test service has no feed: the check fails, and the page
                # says so instead of showing an empty list of updates.
                check.expect_refusal(502, "/api/update/check")
                browser.eval("document.getElementById('update-check').click()")
                wait_for("the failed update check", lambda: browser.eval(
                    "!document.getElementById('updates-error').hidden"))
                check.scan()

        # A phone's width: the dashboard in one column.
        browser.send("Emulation.setDeviceMetricsOverride", width=390, height=844, deviceScaleFactor=2, mobile=True)
        browser.eval("document.querySelector('#views button[data-view=dashboard]').click()")
        wait_for("the dashboard on a phone", lambda: browser.eval("(() => " + ready["dashboard"] + ")()"))
        browser.send("Emulation.setEmulatedMedia", features=[{"name": "prefers-color-scheme", "value": "light"}])
        browser.screenshot(os.path.join(args.shots, "dashboard-phone.png"))
        check.scan()
        check_figures(browser, shown)
        print("screenshots in " + args.shots)
        return 0
    except Failure:
        # What the page showed when it failed, for whoever reads the log.
        if browser:
            try:
                browser.screenshot(os.path.join(args.shots, "failure.png"))
                print("page text at the failure:\n" + str(browser.eval("document.body.innerText"))[:3000], file=sys.stderr)
            except Exception:
                pass
        raise
    finally:
        if browser:
            browser.close()
        if service:
            service.stop()
        if planted:
            planted.kill()
            planted.wait()
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--service", required=True)
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    parser.add_argument("--shots", required=True)
    args = parser.parse_args()
    try:
        return run(args)
    except Failure as e:
        print("FAILED: " + str(e), file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
