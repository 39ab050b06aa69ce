#!/usr/bin/python3
"""Broken copies of the page, and the browser test run against each.

Each mutant below is one small fault put into a copy of ui/ (a figure shown
from the wrong member, a unit converted wrongly, a list sorted the wrong
way, a colour too faint, ...), or into the first-run page the service
program holds. For each, the service's programs and the broken page are
laid out in a folder of their own, and the browser test
(tests/browser_page/page_test.py) runs against that service in a network
namespace of its own. A mutant the test fails on is killed; one it passes
survived, and shows what the test does not check.

Not part of CI: a run takes one browser test per mutant. Usage, from the
repository after a build:
    tools/page-mutants/mutants.py --build build [--jobs 2] [--only NAME ...] [--list]
It prints one line per mutant and the count killed at the end.
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
JS = "assets/app.js"
CSS = "assets/app.css"
HTML = "index.html"
# The first-run page is built into the service: its mutants change the
# program's bytes, each text for one of the same length.
SERVICE = "bin:BrenmoorService"

# name: (file under ui/, text as it is, text as the mutant has it)
MUTANTS = {
    "cpu-load-no-decimal": (JS, 'showFigure("cpu-load", "cpu", "utilizationPercent", unit(1, " %"));',
                            'showFigure("cpu-load", "cpu", "utilizationPercent", unit(0, " %"));'),
    "gpu-load-from-cpu": (JS, 'showFigure("gpu-load", "gpu", "utilizationPercent", unit(1, " %"));',
                          'showFigure("gpu-load", "cpu", "utilizationPercent", unit(1, " %"));'),
    "available-shows-total": (JS, 'showFigure("ram-available", "ram", "availableMb", formatMegabytes);',
                              'showFigure("ram-available", "ram", "totalMb", formatMegabytes);'),
    "gigabytes-of-1000": (JS, 'return mb >= 1024 ? (mb / 1024).toFixed(1) + " GB"',
                          'return mb >= 1024 ? (mb / 1000).toFixed(1) + " GB"'),
    "fahrenheit-without-offset": (JS, 'return prefs.unit === "f" ? celsius * 9 / 5 + 32 : celsius;',
                                  'return prefs.unit === "f" ? celsius * 9 / 5 : celsius;'),
    "threshold-only-above": (JS, 'return value !== undefined && value > 0 && value >= threshold ? threshold : undefined;',
                             'return value !== undefined && value > 0 && value > threshold ? threshold : undefined;'),
    "cores-counted-from-one": (JS, 'const name = tf("Core {n}", { n: index });',
                               'const name = tf("Core {n}", { n: index + 1 });'),
    "drive-read-write-swapped": (JS, 'return format(toNumber(d.readSpeedMbps) || 0, 1, "") + " / " + format(toNumber(d.writeSpeedMbps) || 0, 1, " MB/s");',
                                 'return format(toNumber(d.writeSpeedMbps) || 0, 1, "") + " / " + format(toNumber(d.readSpeedMbps) || 0, 1, " MB/s");'),
    "adapter-up-down-swapped": (JS, 'numberColumn("downloadMbps", "Down", 2, " Mbit/s"),\n    numberColumn("uploadMbps", "Up", 2, " Mbit/s"),',
                                'numberColumn("uploadMbps", "Down", 2, " Mbit/s"),\n    numberColumn("downloadMbps", "Up", 2, " Mbit/s"),'),
    "latency-without-host": (JS, 'return format(a.latencyMs, 0, " ms") + (host ? " (" + t(host) + ")" : "");',
                             'return format(a.latencyMs, 0, " ms");'),
    "ymd-as-ydm": (JS, 'const date = prefs.dateFormat === "ymd" ? year + "-" + month + "-" + day',
                   'const date = prefs.dateFormat === "ymd" ? year + "-" + day + "-" + month'),
    "sort-never-ascends": (JS, 'if (self.sortKey === column.key) self.descending = !self.descending;',
                           'if (self.sortKey === column.key) self.descending = true;'),
    "alerts-least-severe-first": (JS, 'const bySeverity = SEVERITIES.indexOf(severityOf(b)) - SEVERITIES.indexOf(severityOf(a));',
                                  'const bySeverity = SEVERITIES.indexOf(severityOf(a)) - SEVERITIES.indexOf(severityOf(b));'),
    "badge-counts-acknowledged": (JS, 'const open = arrayOr(alerts).filter(function (alert) {\n      return alert.acknowledged !== true;',
                                  'const open = arrayOr(alerts).filter(function (alert) {\n      return true;'),
    "threshold-stored-inverted": (JS, 'return Number.isFinite(fahrenheit) ? String(Math.round((fahrenheit - 32) * 5 / 9)) : value;',
                                  'return Number.isFinite(fahrenheit) ? String(Math.round((fahrenheit - 32) * 9 / 5)) : value;'),
    "install-refusal-unsaid": (JS, 'return tf("The update did not start: {error}", { error: answer.error });', 'return "";'),
    "install-button-stays-off": (JS, '''          return tf("The update did not start: {error}", { error: answer.error });
        });
        if (button) button.disabled = false;''', '''          return tf("The update did not start: {error}", { error: answer.error });
        });'''),
    "folder-banner-never-clears": (JS, 'if (folderNote) folderNote.hidden = folder === "";',
                                   'if (folderNote && folder !== "") folderNote.hidden = false;'),
    "database-note-inverted": (JS, 'const closed = doc.databaseOpen === false;', 'const closed = doc.databaseOpen === true;'),
    "chart-points-rounded": (JS, 'points.push({ x: at, y: number });', 'points.push({ x: at, y: Math.round(number) });'),
    "network-chart-up-as-down": (JS, 'addPoint("netDown", now, down);', 'addPoint("netDown", now, up);'),
    "feedback-forgotten": (JS, 'window.localStorage.setItem("brenmoor.feedback." + id, feedback);', 'void feedback;'),
    "acknowledged-stays-active": (JS, '''      acknowledge.disabled = true;
      acknowledge.textContent = t("Acknowledged");''', '''      acknowledge.textContent = t("Acknowledged");'''),
    "process-memory-in-thousands": (JS, 'return kib === undefined ? DASH : formatMegabytes(kib / 1024);',
                                    'return kib === undefined ? DASH : formatMegabytes(kib / 1000);'),
    "drives-never-old": (JS, 'return Object.assign({ _stale: now - entry.at > STALE_MS * 4 ? formatAge(now - entry.at) : "" }, entry.values);',
                         'return Object.assign({ _stale: now - entry.at > STALE_MS * 400 ? formatAge(now - entry.at) : "" }, entry.values);'),
    "head-redrawn-every-push": (JS, 'if (!this.table.tHead || this.headKey !== headKey) {',
                                'if (!this.table.tHead || this.headKey !== headKey || this.rows.length >= 0) {'),
    "sort-reset-by-push": (JS, '''  Table.prototype.show = function (rows) {
    this.rows = rows;''', '''  Table.prototype.show = function (rows) {
    this.descending = true;
    this.rows = rows;'''),
    "alert-celsius-unconverted": (JS, '''      case "celsius":
        return formatTemperature(number, 1);''', '''      case "celsius":
        return number.toFixed(1) + " \\u00b0C";'''),
    "committed-limit-dropped": (JS, '''      return total !== undefined ? tf("{used} of {limit} limit", { used: formatMegabytes(used), limit: formatMegabytes(total) })
        : formatMegabytes(used);''', '''      return formatMegabytes(used);'''),
    "storage-free-shows-used": (JS, 'showFigure("storage-free", "storage", "totalFreeGB", formatGigabytes);',
                                'showFigure("storage-free", "storage", "totalUsedGB", formatGigabytes);'),
    "dark-muted-too-faint": (CSS, '    --muted: #a0a8b8;', '    --muted: #5c6270;'),
    "light-hint-too-faint": (CSS, '.hint { color: var(--muted); font-size: 0.85rem; }', '.hint { color: #a3a8b2; font-size: 0.85rem; }'),
    "phone-keeps-table-head": (CSS, '  .table-wrap thead { display: none; }\n', ''),
    "nav-view-unlabelled": (HTML, '<button type="button" data-view="network"><span data-t="Network">Network</span></button>',
                            '<button type="button" data-view="network"><span></span></button>'),
    # What the test could not see before: each class of fault that broken
    # copies of the page got past it with.
    "verdict-never-judged": (JS, 'return judged ? predictions.systemHealth : "Checking";', 'return "Checking";'),
    "confidence-whole-percent": (JS, 'parts.push(tf("confidence {percent} %", { percent: confidence.toFixed(1) }));',
                                 'parts.push(tf("confidence {percent} %", { percent: confidence.toFixed(0) }));'),
    "settings-not-read-at-load": (JS, '''    configRequest().then(function (answer) {
      if (answer.ok && answer.current) takeConfig(answer.doc);
    });
    showVersion();''', '''    showVersion();'''),
    "alerts-redrawn-every-push": (JS, 'const signature = JSON.stringify(alert) + "|" + language',
                                  'const signature = Date.now() + JSON.stringify(alert) + "|" + language'),
    "status-not-announced": (HTML, '<span id="status" class="status offline" role="status" aria-live="polite">',
                             '<span id="status" class="status offline">'),
    "chart-words-oldest-as-now": (JS, 'const newest = points[points.length - 1];', 'const newest = points[0];'),
    "figures-cut-not-rounded": (JS, 'return number !== undefined ? number.toFixed(digits) + unit : DASH;',
                                'return number !== undefined ? (Math.trunc(number * Math.pow(10, digits)) / Math.pow(10, digits)).toFixed(digits) + unit : DASH;'),
    "ages-in-tenths": (JS, 'const seconds = Math.max(0, Math.round(ms / 1000));', 'const seconds = Math.max(0, Math.round(ms / 100));'),
    "time-axis-forward": (JS, 'return "-" + (seconds >= 60', 'return "+" + (seconds >= 60'),
    "gap-joined": (JS, '    if (last && at - last.x > CHART_GAP_MS) points.push({ x: last.x + 1, y: null });\n', ''),
    "health-error-unsaid": (JS, 'showError("health-error", failed.length > 0 ?', 'showError("health-error", false ?'),
    "hottest-drive-is-first": (JS, 'if (t !== undefined && t > 0 && (hottest === undefined || t > hottest)) hottest = t;',
                               'if (t !== undefined && t > 0 && hottest === undefined) hottest = t;'),
    "network-chart-first-adapter": (JS, 'down += toNumber(a.downloadMbps) || 0;', 'down = down || toNumber(a.downloadMbps) || 0;'),
    "suppress-for-a-day": (JS, 'const SUPPRESS_DAYS = 7;', 'const SUPPRESS_DAYS = 1;'),
    "suppress-dismisses": (JS, 'done = postJson("/api/alerts/" + encodeURIComponent(id) + "/" + action,',
                           'done = postJson("/api/alerts/" + encodeURIComponent(id) + "/" + (action === "suppress" ? "dismiss" : action),'),
    "mdy-as-dmy": (JS, ': prefs.dateFormat === "mdy" ? month + "/" + day + "/" + year', ': prefs.dateFormat === "mdy" ? day + "/" + month + "/" + year'),
    "warning-limit-in-celsius": (JS, 'limit: formatTemperature(part[2], 0) }));', 'limit: part[2] + " \\u00b0C" }));'),
    "language-error-unsaid": (JS, 'showError("language-error", answer.ok ? "" : function () {', 'showError("language-error", true ? "" : function () {'),
    "greek-word-wrong": (JS, '"Drives": "Δίσκοι"', '"Drives": "Δίσκος"'),
    "english-after-heading": (CSS, '.verdict {', '#live .card h2::after { content: " (live)"; }\n\n.verdict {'),
    "greek-choice-english": (JS, '"Fahrenheit": "Φαρενάιτ"', '"Fahrenheit": "Fahrenheit"'),
    "greek-view-name-wrong": (JS, '"Network": "Δίκτυο"', '"Network": "Δίκτυα"'),
    "greek-list-title-wrong": (JS, '"Processes by memory": "Διεργασίες κατά μνήμη"', '"Processes by memory": "Διεργασίες κατά δίσκο"'),
    "first-run-field-longer": (SERVICE, 'id="user_full_name" name="user_full_name" required maxlength="200"',
                               'id="user_full_name" name="user_full_name" required maxlength="250"'),
    "first-run-field-shorter": (SERVICE, 'id="user_full_name" name="user_full_name" required maxlength="200"',
                                'id="user_full_name" name="user_full_name" required maxlength="100"'),
    "first-run-rule-other-limit": (SERVICE, 'up to 200 characters each', 'up to 100 characters each'),
    "phone-labels-too-faint": (CSS, '.table-wrap td::before { content: attr(data-label); color: var(--muted);',
                               '.table-wrap td::before { content: attr(data-label); color: #b4b8c0;'),
    "sort-mark-too-faint": (CSS, 'th button.sort.down::after { content: " \\25BE"; }',
                            'th button.sort.down::after { content: " \\25BE"; color: #c4c4c4; }'),
    "choices-too-faint": (CSS, '.language select {', 'option { color: #c8c8c8; }\n.language select {'),
    "language-list-too-faint": (CSS, '.language select { margin-left: 0.3rem; background: var(--card);',
                                '.language select { margin-left: 0.3rem; background: var(--card); color: #b0b0b0;'),
    # The faults mended last: each put back on its own.
    "config-by-send-order": (JS, '  function newerConfig(doc) {\n', '  function newerConfig(doc) {\n    return true;\n'),
    "security-verdict-raw": (JS, 'return word ? t(word) : textOr(row.state, DASH);', 'return textOr(row.state, DASH);'),
    "health-lost-no-rate": (JS, 'tf("{percent} % of full health a day", { percent', 'tf("{percent} % of full health", { percent'),
    "fahrenheit-stored-unsaid": (JS, '.concat(inFahrenheit.map(function (key) {', '.concat([].map(function (key) {'),
    "lost-label-english": (JS, 'const text = " \\u2013 " + t("last known");', 'const text = " \\u2013 last known";'),
    "notice-said-once": (JS, 'if (!element.isConnected) saying.delete(element);',
                         'if (!element.isConnected || element.id === "alert-notice") saying.delete(element);'),
    "check-opens-progress": (JS, 'if (!installing) return;', 'if (false) return;'),
    "address-view-ignored": (JS, 'window.addEventListener("hashchange", function () {', 'window.addEventListener("hashchange-never", function () {'),
    "disk-list-polled": (JS, '    setInterval(tick, 1000);\n', '    setInterval(refreshDiskProcesses, 5000);\n    setInterval(tick, 1000);\n'),
    # A process list's age that does not follow the clock.
    "process-age-zero": (JS, '{ age: formatAge(old), clock: formatClock(list.at) }', '{ age: formatAge(0), clock: formatClock(list.at) }'),
    "process-age-in-minutes": (JS, '{ age: formatAge(old), clock: formatClock(list.at) }', '{ age: formatAge(old / 60), clock: formatClock(list.at) }'),
    "process-age-clock-now": (JS, '{ age: formatAge(old), clock: formatClock(list.at) }', '{ age: formatAge(old), clock: formatClock(Date.now()) }'),
    "process-age-since-claim": (JS, 'const old = list && list.at !== undefined ? Date.now() - list.at : 0;',
                                'const old = list && list.at !== undefined ? Date.now() - Math.min(list.at, viewPostedAt) : 0;'),
    # Per-process network rates (MiB per second) in another unit.
    "process-net-megabits": (JS, 'numberColumn("networkRecvMbps", "Received", 3, " MB/s"),', 'numberColumn("networkRecvMbps", "Received", 3, " Mbit/s"),'),
    "process-net-sent-kilobytes": (JS, 'numberColumn("networkSendMbps", "Sent", 3, " MB/s")', 'numberColumn("networkSendMbps", "Sent", 3, " KB/s")'),
    "process-net-decimal-megabytes": (JS, 'numberColumn("networkRecvMbps", "Received", 3, " MB/s"),',
                                      'Object.assign(numberColumn("networkRecvMbps", "Received", 3, " MB/s"), { text: function (row) {'
                                      ' return format(toNumber(row.networkRecvMbps) * 1.048576, 3, " MB/s"); } }),'),
    "process-net-as-bits": (JS, 'numberColumn("networkSendMbps", "Sent", 3, " MB/s")',
                            'Object.assign(numberColumn("networkSendMbps", "Sent", 3, " MB/s"), { text: function (row) {'
                            ' return format(toNumber(row.networkSendMbps) * 8, 3, " Mbit/s"); } })'),
    "process-gpu-memory-unconverted": (JS, 'kibColumn("gpuMemoryMb", "GPU memory")', 'numberColumn("gpuMemoryMb", "GPU memory", 0, " MB")'),
    # The paused note on the wrong views.
    "paused-on-every-view": (JS, 'if (note) note.hidden = !(value && HARDWARE_VIEWS.indexOf(currentView) >= 0);',
                             'if (note) note.hidden = !value;'),
    "paused-on-engine": (JS, 'if (note) note.hidden = !(value && HARDWARE_VIEWS.indexOf(currentView) >= 0);',
                         'if (note) note.hidden = !(value && (HARDWARE_VIEWS.indexOf(currentView) >= 0 || currentView === "engine"));'),
    "paused-on-updates": (JS, 'if (note) note.hidden = !(value && HARDWARE_VIEWS.indexOf(currentView) >= 0);',
                          'if (note) note.hidden = !(value && currentView !== "settings" && currentView !== "engine" && currentView !== "alerts");'),
    "paused-never-on-disk": (JS, 'if (note) note.hidden = !(value && HARDWARE_VIEWS.indexOf(currentView) >= 0);',
                             'if (note) note.hidden = !(value && HARDWARE_VIEWS.indexOf(currentView) >= 0 && currentView !== "disk");'),
    # The smaller faults mended with these.
    "fahrenheit-said-unrounded": (JS, ' &&\n          shownFahrenheit(Number(changes[key])) !== Number(typed[key]);', ';'),
    "config-run-by-equality": (JS, 'if (configApplied !== null && configOrder(doc, configApplied) < 0) return false;',
                               'if (configApplied !== null && doc.run === configApplied.run && doc.revision < configApplied.revision) return false;'),
    "engine-words-wait-for-answer": (JS, '    if (engineAnswers) showEngine(engineAnswers);\n', ''),
    "process-title-drops-note": (JS, 'setWords(byId("processes-title"), t(PROCESS_TITLES[view]));',
                                 'setText("processes-title", t(PROCESS_TITLES[view]));'),
    "words-set-whole": (JS, '      setWords(element, t(element.dataset.t));', '      element.textContent = t(element.dataset.t);'),
    # What the page does that the test looked at nowhere: each on its own.
    "process-scan-ignored": (JS, 'const at = now !== undefined && scanned > 0 && now - scanned > STALE_MS ? scanned : now;',
                             'const at = now;'),
    "empty-list-keeps-rows": (JS, 'processLists[view] = { rows: rows, at: at, error: "" };',
                              'processLists[view] = { rows: rows.length > 0 || !processLists[view] ? rows : processLists[view].rows, at: at, error: "" };'),
    "reopen-counted-as-update": (JS, '    source.onopen = function () {\n      streamOpen = true;\n',
                                 '    source.onopen = function () {\n      streamOpen = true;\n      lastUpdateAt = Date.now();\n'),
    "notice-click-does-nothing": (JS, 'notice.addEventListener("click", function () {', 'notice.addEventListener("dblclick", function () {'),
    "text-sort-never-descends": (JS, 'if (self.sortKey === column.key) self.descending = !self.descending;',
                                 'if (self.sortKey === column.key) self.descending = column.numeric === true && !self.descending;'),
    "resume-button-english": (HTML, '<button type="button" id="resume" data-t="Resume here">', '<button type="button" id="resume">'),
    "fahrenheit-default-in-celsius": (JS, 'shownDefault = String(Math.round(toUnit(byDefault))) + " " + unitSymbol();',
                                      'shownDefault = String(Math.round(byDefault)) + " " + unitSymbol();'),
    "old-save-note-kept": (JS, '    if (note) {\n      say(note, "");\n      note.hidden = true;\n    }\n', ''),
    # Written against the mended test, each a fault the test had not been run against.
    "numbers-sorted-as-text": (JS, 'if (typeof x === "number" && typeof y === "number") order = x - y;',
                               'if (false) order = x - y;'),
    "why-label-english": (JS, 'item.appendChild(labelled(t("Why it matters"), inLanguage(alert.whyImportant)));',
                          'item.appendChild(labelled("Why it matters", inLanguage(alert.whyImportant)));'),
    "paused-on-engine": (JS, 'if (note) note.hidden = !(value && HARDWARE_VIEWS.indexOf(currentView) >= 0);',
                         'if (note) note.hidden = !(value && (HARDWARE_VIEWS.indexOf(currentView) >= 0 || currentView === "engine"));'),
    "scan-30s-old-live": (JS, 'const at = now !== undefined && scanned > 0 && now - scanned > STALE_MS ? scanned : now;',
                          'const at = now !== undefined && scanned > 0 && now - scanned > STALE_MS * 8 ? scanned : now;'),
    "save-note-never-shown": (JS, '      if (save) save.disabled = false;\n      if (!note) return;\n      note.hidden = false;\n',
                              '      if (save) save.disabled = false;\n      if (!note) return;\n'),
}


def make_copy(build, folder, name):
    """The service's programs beside a copy of the page with the mutant's fault."""
    source = os.path.join(build, "bin")
    os.makedirs(folder)
    for program in ("BrenmoorService", "BrenmoorLHMService"):
        shutil.copy2(os.path.join(source, program), os.path.join(folder, program))
    shutil.copytree(os.path.join(source, "ui"), os.path.join(folder, "ui"))
    if name is None:
        return
    if name.startswith("revision:"):
        # The whole page as a git revision had it.
        for path in (JS, CSS, HTML):
            text = subprocess.run(["git", "-C", REPO, "show", name[len("revision:"):] + ":ui/" + path],
                                  capture_output=True, check=True).stdout
            with open(os.path.join(folder, "ui", path), "wb") as f:
                f.write(text)
        return
    path, old, new = MUTANTS[name]
    if path.startswith("bin:"):
        target = os.path.join(folder, path[len("bin:"):])
        with open(target, "rb") as f:
            program = f.read()
        old, new = old.encode(), new.encode()
        if len(old) != len(new) or program.count(old) != 1:
            raise SystemExit("mutant %s: its text is not found once in the program, or the new text is of another length"
                             % name)
        with open(target, "wb") as f:
            f.write(program.replace(old, new))
        return
    target = os.path.join(folder, "ui", path)
    with open(target, encoding="utf-8") as f:
        text = f.read()
    if text.count(old) != 1:
        raise SystemExit("mutant %s: its text is found %d times in ui/%s (the page changed: update the mutant)"
                         % (name, text.count(old), path))
    with open(target, "w", encoding="utf-8") as f:
        f.write(text.replace(old, new))


def run_one(build, work, chromium, name, timeout):
    folder = os.path.join(work, re.sub(r"[^\w.-]", "_", name or "unchanged"))
    make_copy(build, folder, name)
    shots = os.path.join(folder, "shots")
    command = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" "$@"', "/usr/bin/python3",
               os.path.join(REPO, "tests", "browser_page", "page_test.py"),
               "--service", os.path.join(folder, "BrenmoorService"), "--chromium", chromium, "--shots", shots]
    began = time.monotonic()
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
        code, output = done.returncode, done.stderr
    except subprocess.TimeoutExpired as e:
        code, output = -1, "the test ran longer than %d s" % timeout
    spent = time.monotonic() - began
    reason = ""
    found = re.findall(r"^FAILED: (.*)$", output or "", re.M)
    if found:
        reason = found[-1]
    elif code != 0:
        reason = (output or "").strip().splitlines()[-1:] and (output or "").strip().splitlines()[-1]
    shutil.rmtree(folder, ignore_errors=True)
    return name, code, reason, spent


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(REPO, "build"))
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--timeout", type=int, default=1500, help="seconds for one run of the test")
    parser.add_argument("--only", nargs="*", help="these mutants only")
    parser.add_argument("--unchanged", action="store_true", help="first run the test against the page as it is")
    parser.add_argument("--revision", help="instead: run the test against the page of this git revision")
    parser.add_argument("--list", action="store_true")
    args = parser.parse_args()
    if args.list:
        for name in MUTANTS:
            print(name)
        return 0
    if args.revision:
        work = tempfile.mkdtemp(prefix="brenmoor-page-mutants-")
        try:
            name, code, reason, spent = run_one(args.build, work, args.chromium, "revision:" + args.revision, args.timeout)
            print("page of %s: %s (%.0f s)%s" % (args.revision, "passes" if code == 0 else "fails", spent,
                                                 ": " + reason if reason else ""))
            return 0
        finally:
            shutil.rmtree(work, ignore_errors=True)
    names = args.only or list(MUTANTS)
    unknown = [n for n in names if n not in MUTANTS]
    if unknown:
        raise SystemExit("no such mutant: " + ", ".join(unknown))
    work = tempfile.mkdtemp(prefix="brenmoor-page-mutants-")
    try:
        if args.unchanged:
            name, code, reason, spent = run_one(args.build, work, args.chromium, None, args.timeout)
            print("unchanged page: %s (%.0f s)%s" % ("passes" if code == 0 else "FAILS", spent, "" if code == 0 else ": " + reason),
                  flush=True)
            if code != 0:
                return 1
        killed = 0
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            futures = [pool.submit(run_one, args.build, work, args.chromium, n, args.timeout) for n in names]
            for future in concurrent.futures.as_completed(futures):
                name, code, reason, spent = future.result()
                if code != 0:
                    killed += 1
                print("%-28s %s (%.0f s)%s" % (name, "killed" if code != 0 else "SURVIVED", spent,
                                                ": " + reason[:200] if code != 0 else ""), flush=True)
        print("%d of %d mutants killed" % (killed, len(names)))
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
