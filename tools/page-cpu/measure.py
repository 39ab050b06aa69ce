#!/usr/bin/python3
"""The dashboard's cost in the browser, two pages side by side.

Starts the service program on loopback with a data folder of its own and two
headless Chromium instances, each with one tab on the dashboard of the same
service: one shows the page of a git revision (--base, served to that tab
through the browser's request interception), the other the page of the work
tree. Both show the same figures, pushed by the same service at the same
time. Over --minutes it reads the CPU time of each browser's processes (the
renderer on its own, and the whole browser) and the renderer's own counts of
layouts and style recalculations, and prints both.

Outside CI: run it in a network namespace of its own,
    unshare -n sh -c 'ip link set lo up && tools/page-cpu/measure.py --service build/bin/BrenmoorService'
"""

import argparse
import base64
import json
import os
import subprocess
import sys
import tempfile
import time
import shutil
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "browser_page"))
import page_test as P  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def tree(pid):
    """The process and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK
    except OSError:
        return 0.0


def is_renderer(pid):
    try:
        with open("/proc/%d/cmdline" % pid) as f:
            return "--type=renderer" in f.read()
    except OSError:
        return False


def usage(browser):
    pids = tree(browser.process.pid)
    total = sum(cpu_seconds(p) for p in pids)
    renderer = sum(cpu_seconds(p) for p in pids if is_renderer(p))
    return total, renderer


def metrics(tab):
    found = tab.send("Performance.getMetrics")["metrics"]
    return {m["name"]: m["value"] for m in found}


def git_file(revision, path):
    return subprocess.run(["git", "-C", REPO, "show", revision + ":" + path], capture_output=True, check=True).stdout


def serve_old_page(tab, service, revision):
    """Loads in `tab` the page of `revision` (the service serves the rest)."""
    files = [("assets/app.js", "ui/assets/app.js", "application/javascript"),
             ("assets/app.css", "ui/assets/app.css", "text/css"),
             ("", "ui/index.html", "text/html")]
    # The test's tab answers a paused request from its table, the first
    # entry whose key is part of the address: the page itself comes last.
    for suffix, path, kind in files:
        tab.answers[service.url + suffix] = (200, git_file(revision, path).decode(), kind)
    tab.send("Fetch.enable", patterns=[{"urlPattern": service.url + suffix, "requestStage": "Request"}
                                       for suffix, _, _ in files])
    tab.send("Page.navigate", url=service.url)
    P.wait_for("the old page", lambda: tab.drain() or tab.eval(
        "document.readyState === 'complete' && !!document.getElementById('views')"))
    tab.send("Fetch.disable")
    tab.answers.clear()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--service", required=True)
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    parser.add_argument("--base", default="HEAD", help="the git revision whose page is measured beside the work tree's")
    parser.add_argument("--minutes", type=float, default=10)
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="brenmoor-page-cpu-")
    service = None
    browsers = []
    try:
        service = P.Service(args.service, root)
        service.start()
        body = "company_name=Measure&user_full_name=Page+Cost".encode()
        urllib.request.urlopen(urllib.request.Request(
            service.url + "first-run", data=body, method="POST",
            headers={"Content-Type": "application/x-www-form-urlencoded", "Origin": service.url.rstrip("/")}), timeout=30)
        old = P.Browser(args.chromium, os.path.join(root, "profile-old"))
        new = P.Browser(args.chromium, os.path.join(root, "profile-new"))
        browsers = [old, new]
        serve_old_page(old.tab, service, args.base)
        new.tab.send("Page.navigate", url=service.url)
        ready = "(() => { try { return " + P.DASHBOARD_READY + "; } catch (e) { return false; } })()"
        for browser in browsers:
            P.wait_for("the dashboard", lambda: browser.tab.eval(ready))
            browser.tab.send("Performance.enable")
        # Settled: the charts have points, the first answers are in.
        time.sleep(20)
        start = {id(b): (usage(b), metrics(b.tab)) for b in browsers}
        began = time.monotonic()
        time.sleep(args.minutes * 60)
        spent = time.monotonic() - began
        for name, browser in (("base " + args.base, old), ("work tree", new)):
            (total0, renderer0), metrics0 = start[id(browser)]
            total1, renderer1 = usage(browser)
            metrics1 = metrics(browser.tab)
            layouts = (metrics1["LayoutCount"] - metrics0["LayoutCount"]) / spent
            styles = (metrics1["RecalcStyleCount"] - metrics0["RecalcStyleCount"]) / spent
            script = (metrics1["ScriptDuration"] - metrics0["ScriptDuration"]) / spent * 100
            print("%-16s browser %5.1f %% of a core, renderer %5.1f %%, script %4.1f %%, %.2f layouts/s, %.2f style recalcs/s"
                  % (name, (total1 - total0) / spent * 100, (renderer1 - renderer0) / spent * 100, script, layouts, styles))
        print("over %.1f minutes" % (spent / 60))
        return 0
    finally:
        for browser in browsers:
            browser.close()
        if service:
            service.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
