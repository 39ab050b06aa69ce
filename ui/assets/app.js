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

  function markStale(id, stale) {
    const card = byId(id);
    if (card) card.classList.toggle("stale", stale);
  }

  // A field the current view does not send keeps the figure shown last.
  function show(id, value, formatter) {
    if (value !== undefined) setText(id, formatter(value));
  }

  function showCpu(cpu) {
    show("cpu-load", cpu.utilizationPercent, (v) => format(v, 1, " %"));
    show("cpu-clock", cpu.frequencyGhz, (v) => formatReading(v, 2, " GHz"));
    show("cpu-temp", cpu.temperatureCelsius, (v) => formatReading(v, 1, " \u00b0C"));
    show("cpu-power", cpu.powerWatts, (v) => formatReading(v, 1, " W"));
    setMeter("cpu-meter", cpu.utilizationPercent);
  }

  function showMemory(ram) {
    show("ram-load", ram.utilizationPercent, (v) => format(v, 1, " %"));
    show("ram-available", ram.availableMb, formatMegabytes);
    show("ram-total", ram.totalMb, formatMegabytes);
    setMeter("ram-meter", ram.utilizationPercent);
  }

  function showGpu(gpu) {
    show("gpu-name", gpu.deviceId, (v) => (typeof v === "string" && v !== "" ? v : DASH));
    show("gpu-load", gpu.utilizationPercent, (v) => format(v, 1, " %"));
    show("gpu-temp", gpu.temperatureCelsius, (v) => formatReading(v, 1, " \u00b0C"));
    show("gpu-vram", gpu.vramUsageMb, formatMegabytes);
    show("gpu-clock", gpu.coreClockMhz, (v) => formatReading(v, 0, " MHz"));
    setMeter("gpu-meter", gpu.utilizationPercent);
  }

  function showCores(cores) {
    const container = byId("cores");
    const hint = byId("cores-hint");
    if (!container) return;
    if (!Array.isArray(cores) || cores.length === 0) {
      if (hint) hint.hidden = false;
      markStale("cores-card", container.childElementCount > 0);
      return;
    }
    if (hint) hint.hidden = true;
    markStale("cores-card", false);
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

  function render(update) {
    const sensors = update && typeof update === "object" ? update.sensors : null;
    if (!sensors || typeof sensors !== "object") return;

    const cpu = sensors.cpu && typeof sensors.cpu === "object" ? sensors.cpu : null;
    const ram = sensors.ram && typeof sensors.ram === "object" ? sensors.ram : null;
    const gpu = Array.isArray(sensors.gpus) && sensors.gpus.length > 0 ? sensors.gpus[0] : null;

    if (cpu) showCpu(cpu);
    if (ram) showMemory(ram);
    if (gpu && typeof gpu === "object") showGpu(gpu);
    showCores(cpu ? cpu.coreUsages : null);

    // A section the current view does not carry keeps its last figures, dimmed.
    markStale("cpu-card", !cpu);
    markStale("memory-card", !ram);
    markStale("gpu-card", !gpu);
    setText("updated", "updated " + new Date().toLocaleTimeString());
  }

  function setStatus(live) {
    const status = byId("status");
    if (!status) return;
    status.textContent = live ? "live" : "reconnecting\u2026";
    status.className = "status " + (live ? "live" : "offline");
  }

  function connect() {
    if (typeof EventSource === "undefined") {
      setText("status", "not supported by this browser");
      return;
    }
    // EventSource reconnects by itself after the server's retry hint.
    const source = new EventSource("/api/stream");
    source.onopen = function () {
      setStatus(true);
    };
    source.onerror = function () {
      setStatus(false);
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

  // The stream carries only what the current view needs; the whole snapshot
  // fills the rest (totals, names) once on load.
  function showSnapshot() {
    fetch("/api/telemetry")
      .then(function (response) {
        return response.ok ? response.json() : null;
      })
      .then(function (snapshot) {
        if (snapshot && typeof snapshot === "object") render({ sensors: snapshot });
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
    showSnapshot();
    connect();
  });
})();
