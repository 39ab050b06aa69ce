// The live page: shows each snapshot that the service pushes on
// /api/stream. Every field may be missing (no sensor, another view), so
// nothing is assumed to be there.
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
  });
})();
