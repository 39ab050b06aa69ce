// The live page: shows each snapshot that the service pushes on
// /api/stream, the health engine's verdict and the stored alerts. Every
// field may be missing (no sensor, another view, a route that failed), so
// nothing is assumed to be there. Text from the service is only ever set as
// text, never parsed as markup: alert texts come from the engine and may hold
// anything.
"use strict";

(function () {
  const DASH = "\u2013";

  function byId(id) {
    return document.getElementById(id);
  }

  function isNumber(value) {
    return typeof value === "number" && Number.isFinite(value);
  }

  // /api/telemetry writes 64-bit counts as strings; the stream as numbers.
  function toNumber(value) {
    if (typeof value === "string" && value.trim() !== "") return Number(value);
    return value;
  }

  function format(value, digits, unit) {
    return isNumber(value) ? value.toFixed(digits) + unit : DASH;
  }

  // The service reports a sensor it could not read as 0.
  function formatReading(value, digits, unit) {
    return isNumber(value) && value !== 0 ? value.toFixed(digits) + unit : DASH;
  }

  // A reading the source could not take arrives as -1 widened to the largest
  // 64-bit count (18446744073709551615), which no real size comes near.
  function formatMegabytes(value) {
    const mb = toNumber(value);
    if (!isNumber(mb) || mb < 0 || mb > Number.MAX_SAFE_INTEGER) return DASH;
    return mb >= 1024 ? (mb / 1024).toFixed(1) + " GB" : mb.toFixed(0) + " MB";
  }

  function setText(id, text) {
    const element = byId(id);
    if (element) element.textContent = text;
  }

  function setMeter(id, percent) {
    const bar = byId(id);
    if (!bar) return;
    const value = isNumber(percent) ? Math.max(0, Math.min(100, percent)) : 0;
    bar.style.width = value + "%";
    bar.className = value >= 90 ? "hot" : value >= 70 ? "warn" : "";
  }

  // Old figures stay on screen while the stream is gone, so that the user
  // still sees the last known state, but they are marked as such.
  function markStreamLost(lost) {
    document.body.classList.toggle("stream-lost", lost);
  }

  // Facts that do not change while the page is open (names, totals) keep
  // the text shown last when an update does not carry them.
  function keep(id, value, formatter) {
    if (value !== undefined) setText(id, formatter(value));
  }

  // Everything else shows what this update says, or a dash: a figure the
  // current view does not send is not live, and an old one would pass for it.
  function showCpu(cpu) {
    setText("cpu-load", format(cpu.utilizationPercent, 1, " %"));
    setText("cpu-clock", formatReading(cpu.frequencyGhz, 2, " GHz"));
    setText("cpu-temp", formatReading(cpu.temperatureCelsius, 1, " \u00b0C"));
    setText("cpu-power", formatReading(cpu.powerWatts, 1, " W"));
    setMeter("cpu-meter", cpu.utilizationPercent);
  }

  function showMemory(ram) {
    setText("ram-load", format(ram.utilizationPercent, 1, " %"));
    setText("ram-available", formatMegabytes(ram.availableMb));
    keep("ram-total", ram.totalMb, formatMegabytes);
    setMeter("ram-meter", ram.utilizationPercent);
  }

  function showGpu(gpu) {
    keep("gpu-name", gpu.deviceId, (v) => (typeof v === "string" && v !== "" ? v : DASH));
    setText("gpu-load", format(gpu.utilizationPercent, 1, " %"));
    setText("gpu-temp", formatReading(gpu.temperatureCelsius, 1, " \u00b0C"));
    setText("gpu-vram", formatMegabytes(gpu.vramUsageMb));
    setText("gpu-clock", formatReading(gpu.coreClockMhz, 0, " MHz"));
    setMeter("gpu-meter", gpu.utilizationPercent);
  }

  function showCores(cores) {
    const container = byId("cores");
    const hint = byId("cores-hint");
    if (!container) return;
    if (!Array.isArray(cores) || cores.length === 0) {
      // Loads from another view or from an earlier moment are not shown.
      container.replaceChildren();
      if (hint) hint.hidden = false;
      return;
    }
    if (hint) hint.hidden = true;
    while (container.childElementCount > cores.length) container.lastChild.remove();
    cores.forEach(function (load, index) {
      let cell = container.children[index];
      if (!cell) {
        cell = document.createElement("div");
        cell.className = "core";
        const label = document.createElement("span");
        label.appendChild(document.createElement("b"));
        label.appendChild(document.createElement("i"));
        const meter = document.createElement("div");
        meter.className = "meter";
        meter.appendChild(document.createElement("div"));
        cell.appendChild(label);
        cell.appendChild(meter);
        container.appendChild(cell);
      }
      cell.querySelector("b").textContent = "Core " + index;
      cell.querySelector("i").textContent = format(load, 0, " %");
      const bar = cell.querySelector(".meter > div");
      const value = isNumber(load) ? Math.max(0, Math.min(100, load)) : 0;
      bar.style.width = value + "%";
      bar.className = value >= 90 ? "hot" : value >= 70 ? "warn" : "";
    });
  }

  function objectOr(value) {
    return value && typeof value === "object" ? value : {};
  }

  // One pushed update: live figures for every card.
  function render(update) {
    const sensors = update && typeof update === "object" ? update.sensors : null;
    if (!sensors || typeof sensors !== "object") return;

    const cpu = objectOr(sensors.cpu);
    showCpu(cpu);
    showMemory(objectOr(sensors.ram));
    showGpu(objectOr(Array.isArray(sensors.gpus) ? sensors.gpus[0] : null));
    showCores(cpu.coreUsages);
    markStreamLost(false);
    setText("updated", "updated " + new Date().toLocaleTimeString());
  }

  function setStatus(live) {
    const status = byId("status");
    if (!status) return;
    status.textContent = live ? "live" : "reconnecting\u2026";
    status.className = "status " + (live ? "live" : "offline");
  }

  // How long the page waits before it opens a stream again that the server
  // refused (busy) or that ended for good; a stream that merely dropped is
  // reopened by the browser itself after the server's retry hint.
  const RECONNECT_MS = 3000;

  function connect() {
    if (typeof EventSource === "undefined") {
      setText("status", "not supported by this browser");
      return;
    }
    const source = new EventSource("/api/stream");
    source.onopen = function () {
      setStatus(true);
    };
    source.onerror = function () {
      setStatus(false);
      markStreamLost(true);
      if (source.readyState === EventSource.CLOSED) setTimeout(connect, RECONNECT_MS);
    };
    source.onmessage = function (event) {
      let data;
      try {
        data = JSON.parse(event.data);
      } catch (e) {
        return;
      }
      if (data && data.type === "connected") {
        setStatus(true);
        return;
      }
      render(data);
    };
  }

  // The names and totals, once on load; the live figures come from the
  // stream alone.
  function showFacts() {
    fetch("/api/telemetry")
      .then(function (response) {
        return response.ok ? response.json() : null;
      })
      .then(function (snapshot) {
        if (!snapshot || typeof snapshot !== "object") return;
        keep("ram-total", objectOr(snapshot.ram).totalMb, formatMegabytes);
        const gpu = objectOr(Array.isArray(snapshot.gpus) ? snapshot.gpus[0] : null);
        keep("gpu-name", gpu.deviceId, (v) => (typeof v === "string" && v !== "" ? v : DASH));
      })
      .catch(function () {});
  }

  function selectView(view) {
    fetch("/api/set-view", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ view: view }),
    }).catch(function () {
      // The stream shows whether the service is there.
    });
    document.querySelectorAll("#views button").forEach(function (button) {
      button.classList.toggle("active", button.dataset.view === view);
    });
  }

  function showVersion() {
    fetch("/api/app/version")
      .then(function (response) {
        return response.ok ? response.json() : null;
      })
      .then(function (info) {
        if (info && typeof info.version === "string") setText("version", "service " + info.version);
      })
      .catch(function () {});
  }

  // Answers null when the route is missing, fails or reports an error, so
  // that every caller has one way to show "not known".
  function getJson(url) {
    return fetch(url, { cache: "no-store" })
      .then(function (response) {
        return response.ok ? response.json() : null;
      })
      .then(function (doc) {
        return doc && typeof doc === "object" && !("error" in doc) ? doc : null;
      })
      .catch(function () {
        return null;
      });
  }

  // --- Health card ---------------------------------------------------------

  const HEALTH_REFRESH_MS = 30000;
  const VERDICTS = ["Good", "Monitoring", "Warning", "Critical", "Checking"];

  function showVerdict(word) {
    const verdict = byId("health-verdict");
    if (!verdict) return;
    const known = VERDICTS.indexOf(word) >= 0;
    verdict.textContent = known ? word : DASH;
    verdict.className = "verdict" + (known ? " " + word.toLowerCase() : "");
  }

  function showStage(stage) {
    if (typeof stage.stageName !== "string" || stage.stageName === "") {
      setText("health-stage", DASH);
      return;
    }
    const number = isNumber(stage.stageNumber) ? " (" + stage.stageNumber + ")" : "";
    setText("health-stage", stage.stageName + number);
  }

  // The engine reports its learning progress as a fraction of one.
  function showProgress(status) {
    const fraction = status ? status.learningProgress : undefined;
    const percent = isNumber(fraction) ? Math.max(0, Math.min(100, fraction * 100)) : undefined;
    setText("health-progress", format(percent, 0, " %"));
    setMeter("health-progress-meter", percent);
  }

  function showHealth(predictions, degradation, status) {
    const prediction = objectOr(predictions);
    showVerdict(prediction.systemHealth);
    showStage(objectOr(prediction.learningStage));
    setText("health-overall", format(objectOr(objectOr(degradation).degradation).overall_health, 0, " %"));
    showProgress(status);
  }

  // The summary event arrives every few seconds besides the timer; a refresh
  // asked for while one runs is folded into one more after it.
  let healthBusy = false;
  let healthAgain = false;

  function refreshHealth() {
    if (healthBusy) {
      healthAgain = true;
      return;
    }
    healthBusy = true;
    Promise.all([getJson("/api/health-predictions"), getJson("/api/degradation"), getJson("/api/che/status")])
      .then(function (docs) {
        showHealth(docs[0], docs[1], docs[2]);
      })
      .finally(function () {
        healthBusy = false;
        if (healthAgain) {
          healthAgain = false;
          refreshHealth();
        }
      });
  }

  // --- Alerts --------------------------------------------------------------

  const SEVERITIES = ["info", "warning", "critical", "emergency"];
  const SUPPRESS_DAYS = 7;

  // A fetched list that a pushed one overtook is older than what is shown.
  let alertsVersion = 0;

  function make(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function formatTime(ms) {
    return isNumber(ms) && ms > 0 ? new Date(ms).toLocaleString() : DASH;
  }

  function textOr(value, fallback) {
    return typeof value === "string" && value !== "" ? value : fallback;
  }

  function actionButton(alert, label, action, item) {
    const button = make("button", "", label);
    button.type = "button";
    button.addEventListener("click", function () {
      actOnAlert(alert.id, action, item);
    });
    return button;
  }

  function alertItem(alert) {
    const item = make("li", "alert");
    const severity = SEVERITIES.indexOf(alert.severity) >= 0 ? alert.severity : "info";
    item.classList.add(severity);

    const head = make("div", "alert-head");
    head.appendChild(make("span", "severity " + severity, severity));
    head.appendChild(make("strong", "", textOr(alert.title, textOr(alert.component, "Alert"))));
    head.appendChild(make("time", "", formatTime(alert.timestampMs)));
    item.appendChild(head);

    // English and Greek lines arrive in one text; pre-line keeps the breaks.
    item.appendChild(make("p", "message", textOr(alert.message, "")));

    const actions = make("div", "alert-actions");
    const acknowledge = actionButton(alert, "Acknowledge", "acknowledge", item);
    if (alert.acknowledged === true) {
      acknowledge.disabled = true;
      acknowledge.textContent = "Acknowledged";
    }
    actions.appendChild(acknowledge);
    actions.appendChild(actionButton(alert, "Dismiss", "dismiss", item));
    actions.appendChild(actionButton(alert, "Suppress " + SUPPRESS_DAYS + " days", "suppress", item));
    actions.appendChild(make("span", "hint action-error"));
    item.appendChild(actions);
    return item;
  }

  function showAlerts(doc) {
    const list = byId("alerts");
    if (!list) return;
    const alerts = doc && Array.isArray(doc.alerts) ? doc.alerts : [];
    const items = [];
    alerts.forEach(function (alert) {
      if (alert && typeof alert === "object" && typeof alert.id === "string") items.push(alertItem(alert));
    });
    list.replaceChildren(...items);
    const empty = byId("alerts-empty");
    if (empty) empty.hidden = items.length > 0;
  }

  function refreshAlerts() {
    // The failure document of the list holds "error" and no alerts: both
    // show as an empty list.
    const asked = ++alertsVersion;
    getJson("/api/alerts").then(function (doc) {
      if (asked === alertsVersion) showAlerts(doc);
    });
  }

  function actOnAlert(id, action, item) {
    // An acknowledged alert's Acknowledge button stays disabled throughout.
    const buttons = Array.from(item.querySelectorAll("button")).filter(function (button) {
      return !button.disabled;
    });
    buttons.forEach(function (button) {
      button.disabled = true;
    });
    const note = item.querySelector(".action-error");
    if (note) note.textContent = "";
    const request = { method: "POST" };
    if (action === "suppress") {
      request.headers = { "Content-Type": "application/json" };
      request.body = JSON.stringify({ days: SUPPRESS_DAYS });
    }
    fetch("/api/alerts/" + encodeURIComponent(id) + "/" + action, request)
      .then(function (response) {
        if (!response.ok) throw new Error("status " + response.status);
        refreshAlerts();
      })
      .catch(function () {
        // The list stays as it is, so that the note can be read.
        if (note) note.textContent = "The service did not take this; try again.";
        buttons.forEach(function (button) {
          button.disabled = false;
        });
      });
  }

  // Alerts and the health summary are pushed on the update-event stream as
  // named events.
  function connectEvents() {
    if (typeof EventSource === "undefined") return;
    const source = new EventSource("/api/update/events");
    source.addEventListener("alerts", function (event) {
      let doc;
      try {
        doc = JSON.parse(event.data);
      } catch (e) {
        return;
      }
      ++alertsVersion;
      showAlerts(doc && typeof doc === "object" && !("error" in doc) ? doc : null);
    });
    source.addEventListener("che-summary", refreshHealth);
    source.onerror = function () {
      if (source.readyState === EventSource.CLOSED) setTimeout(connectEvents, RECONNECT_MS);
    };
  }

  document.addEventListener("DOMContentLoaded", function () {
    document.querySelectorAll("#views button").forEach(function (button) {
      button.addEventListener("click", function () {
        selectView(button.dataset.view);
      });
    });
    selectView("dashboard");
    showVersion();
    showFacts();
    connect();
    refreshHealth();
    setInterval(refreshHealth, HEALTH_REFRESH_MS);
    refreshAlerts();
    connectEvents();
  });
})();
