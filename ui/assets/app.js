// The live page: the snapshots that the service pushes on /api/stream, the
// process tables of each hardware view, the alerts and the health engine's
// findings, the settings and the updates. Every field may be missing (no
// sensor, another view, a route that failed), so nothing is assumed to be
// there. Text from the service is only ever set as text, never parsed as
// markup: process names, alert texts and engine advice may hold anything.
"use strict";

(function () {
  const DASH = "\u2013";
  // A figure older than this is shown with its age.
  const STALE_MS = 5000;
  const CHART_WINDOW_MS = 10 * 60 * 1000;
  const RECONNECT_MS = 3000;
  const HEALTH_REFRESH_MS = 30000;
  const DRIVES_REFRESH_MS = 10000;
  const SUPPRESS_DAYS = 7;

  const HARDWARE_VIEWS = ["dashboard", "cpu", "memory", "gpu", "disk", "network"];

  // ---- small helpers -------------------------------------------------------

  function byId(id) {
    return document.getElementById(id);
  }

  function isNumber(value) {
    return typeof value === "number" && Number.isFinite(value);
  }

  function isObject(value) {
    return value !== null && typeof value === "object" && !Array.isArray(value);
  }

  function objectOr(value) {
    return isObject(value) ? value : {};
  }

  function arrayOr(value) {
    return Array.isArray(value) ? value : [];
  }

  // The protobuf mapping writes 64-bit counts as strings; the stream as numbers.
  function toNumber(value) {
    if (typeof value === "string" && value.trim() !== "") {
      const number = Number(value);
      return Number.isFinite(number) ? number : undefined;
    }
    return isNumber(value) ? value : undefined;
  }

  function textOr(value, fallback) {
    return typeof value === "string" && value !== "" ? value : fallback;
  }

  function format(value, digits, unit) {
    const number = toNumber(value);
    return number !== undefined ? number.toFixed(digits) + unit : DASH;
  }

  // A reading the source could not take arrives as -1 widened to the largest
  // 64-bit count (18446744073709551615), which no real size comes near.
  function formatMegabytes(value) {
    const mb = toNumber(value);
    if (mb === undefined || mb < 0 || mb > Number.MAX_SAFE_INTEGER) return DASH;
    return mb >= 1024 ? (mb / 1024).toFixed(1) + " GB" : mb.toFixed(0) + " MB";
  }

  function formatGigabytes(value) {
    const gb = toNumber(value);
    if (gb === undefined || gb < 0 || gb > Number.MAX_SAFE_INTEGER) return DASH;
    return gb >= 1024 ? (gb / 1024).toFixed(2) + " TB" : gb.toFixed(0) + " GB";
  }

  function formatAge(ms) {
    const seconds = Math.round(ms / 1000);
    if (seconds < 120) return seconds + " s ago";
    const minutes = Math.round(seconds / 60);
    if (minutes < 120) return minutes + " min ago";
    return Math.round(minutes / 60) + " h ago";
  }

  function formatTime(ms) {
    return isNumber(ms) && ms > 0 ? new Date(ms).toLocaleString() : DASH;
  }

  function make(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function setText(id, text) {
    const element = byId(id);
    if (element) element.textContent = text;
  }

  function showError(id, message) {
    const element = byId(id);
    if (!element) return;
    element.textContent = message || "";
    element.hidden = !message;
  }

  function clampPercent(percent) {
    const number = toNumber(percent);
    return number === undefined ? 0 : Math.max(0, Math.min(100, number));
  }

  function fillMeter(bar, percent) {
    const value = clampPercent(percent);
    bar.style.width = value + "%";
    bar.className = value >= 90 ? "hot" : value >= 70 ? "warn" : "";
  }

  function setMeter(id, percent) {
    const bar = byId(id);
    if (bar) fillMeter(bar, percent);
  }

  // Answers {ok, doc, error}: a route that is missing, fails or reports an
  // error is an error to show, never an empty answer.
  function request(url, options) {
    const init = Object.assign({ cache: "no-store" }, options || {});
    return fetch(url, init)
      .then(function (response) {
        return response.text().then(function (text) {
          let doc = null;
          try {
            doc = text ? JSON.parse(text) : null;
          } catch (e) {
            doc = null;
          }
          if (!response.ok) {
            const detail = isObject(doc) && typeof doc.error === "string" ? doc.error : "status " + response.status;
            return { ok: false, doc: doc, error: detail, status: response.status };
          }
          if (!isObject(doc)) return { ok: false, doc: null, error: "unreadable answer", status: response.status };
          if (typeof doc.error === "string") return { ok: false, doc: doc, error: doc.error, status: response.status };
          return { ok: true, doc: doc, error: "", status: response.status };
        });
      })
      .catch(function () {
        return { ok: false, doc: null, error: "the service did not answer", status: 0 };
      });
  }

  function postJson(url, body) {
    return request(url, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body === undefined ? {} : body),
    });
  }

  // ---- texts in two languages ------------------------------------------------

  // The engine writes its explanations as English lines followed by Greek
  // ones, and its advice as "EN: ..." and "EL: ..." lines.
  let language = "en";

  function hasGreek(line) {
    return /[\u0370-\u03ff\u1f00-\u1fff]/.test(line);
  }

  function inLanguage(text) {
    if (typeof text !== "string") return "";
    const lines = text.split("\n");
    const picked = lines
      .filter(function (line) {
        if (/^EL:\s?/.test(line)) return language === "el";
        if (/^EN:\s?/.test(line)) return language === "en";
        return language === "el" ? hasGreek(line) : !hasGreek(line);
      })
      .map(function (line) {
        return line.replace(/^E[NL]:\s?/, "");
      })
      .filter(function (line) {
        return line.trim() !== "";
      });
    return picked.length > 0 ? picked.join("\n") : text;
  }

  // ---- figures that keep their last known value ----------------------------

  // Every member the stream sent, with the time it last came. A view that
  // leaves a section or a member out keeps what was shown, with its age.
  const kept = {};

  function remember(section, values, now) {
    if (!isObject(values)) return;
    const slot = kept[section] || (kept[section] = { values: {}, at: {} });
    Object.keys(values).forEach(function (key) {
      slot.values[key] = values[key];
      slot.at[key] = now;
    });
  }

  function keptValue(section, key) {
    const slot = kept[section];
    return slot ? slot.values[key] : undefined;
  }

  function keptAt(section, key) {
    const slot = kept[section];
    return slot ? slot.at[key] : undefined;
  }

  // A figure: its text and, when the value is old, how old.
  function showFigure(id, section, key, formatter) {
    const element = byId(id);
    if (!element) return;
    const value = keptValue(section, key);
    const at = keptAt(section, key);
    const text = value === undefined ? DASH : formatter(value);
    const stale = at !== undefined && Date.now() - at > STALE_MS;
    element.textContent = text;
    element.classList.toggle("stale", stale && text !== DASH);
    if (stale && text !== DASH) {
      element.appendChild(make("small", "age", " " + formatAge(Date.now() - at)));
    }
  }

  function unit(digits, suffix) {
    return function (value) {
      return format(value, digits, suffix);
    };
  }

  function renderCpu() {
    showFigure("cpu-load", "cpu", "utilizationPercent", unit(1, " %"));
    showFigure("cpu-clock", "cpu", "frequencyGhz", unit(2, " GHz"));
    showFigure("cpu-temp", "cpu", "temperatureCelsius", unit(1, " \u00b0C"));
    showFigure("cpu-power", "cpu", "powerWatts", unit(1, " W"));
    showFigure("cpu-voltage", "cpu", "voltageVolts", unit(3, " V"));
    showFigure("cpu-fan", "cpu", "fanRpm", unit(0, " rpm"));
    setMeter("cpu-meter", keptValue("cpu", "utilizationPercent"));
    renderCores();
  }

  function renderMemory() {
    showFigure("ram-load", "ram", "utilizationPercent", unit(1, " %"));
    showFigure("ram-available", "ram", "availableMb", formatMegabytes);
    showFigure("ram-total", "ram", "totalMb", formatMegabytes);
    showFigure("ram-pagefile", "ram", "pageFileUsageMb", function (used) {
      const total = keptValue("ram", "pageFileTotalMb");
      return formatMegabytes(used) + (total !== undefined ? " of " + formatMegabytes(total) : "");
    });
    showFigure("ram-type", "ram", "memoryType", function (type) {
      const speed = keptValue("ram", "memorySpeed");
      const extra = typeof speed === "string" && speed !== "" && speed !== type && speed !== "Unknown" ? " " + speed : "";
      return textOr(type, DASH) + extra;
    });
    setMeter("ram-meter", keptValue("ram", "utilizationPercent"));
  }

  function renderGpu() {
    showFigure("gpu-name", "gpu", "deviceId", function (v) {
      return textOr(v, DASH);
    });
    showFigure("gpu-load", "gpu", "utilizationPercent", unit(1, " %"));
    showFigure("gpu-temp", "gpu", "temperatureCelsius", unit(1, " \u00b0C"));
    showFigure("gpu-vram", "gpu", "vramUsageMb", formatMegabytes);
    showFigure("gpu-clock", "gpu", "coreClockMhz", unit(0, " MHz"));
    showFigure("gpu-power", "gpu", "powerWatts", unit(1, " W"));
    setMeter("gpu-meter", keptValue("gpu", "utilizationPercent"));
  }

  function renderStorageSummary() {
    showFigure("storage-used", "storage", "totalUsedGB", function (used) {
      const total = keptValue("storage", "totalCapacityGB");
      return formatGigabytes(used) + (toNumber(total) > 0 ? " of " + formatGigabytes(total) : "");
    });
    showFigure("storage-free", "storage", "totalFreeGB", formatGigabytes);
    showFigure("storage-count", "storage", "diskCount", unit(0, ""));
    setMeter("storage-meter", keptValue("storage", "usagePercent"));
  }

  function renderCores() {
    const container = byId("cores");
    const hint = byId("cores-hint");
    if (!container) return;
    const cores = arrayOr(keptValue("cpu", "coreUsages"));
    const at = keptAt("cpu", "coreUsages");
    if (cores.length === 0) {
      container.replaceChildren();
      if (hint) hint.hidden = false;
      return;
    }
    const stale = at !== undefined && Date.now() - at > STALE_MS;
    if (hint) {
      hint.hidden = !stale;
      hint.textContent = stale ? "Per-core loads as of " + formatAge(Date.now() - at) + "; they are sent in the CPU view." : "";
    }
    container.classList.toggle("stale", stale);
    while (container.childElementCount > cores.length) container.lastChild.remove();
    cores.forEach(function (load, index) {
      let cell = container.children[index];
      if (!cell) {
        cell = make("div", "core");
        const label = make("span");
        label.appendChild(make("b"));
        label.appendChild(make("i"));
        const meter = make("div", "meter");
        meter.appendChild(make("div"));
        cell.appendChild(label);
        cell.appendChild(meter);
        container.appendChild(cell);
      }
      cell.querySelector("b").textContent = "Core " + index;
      cell.querySelector("i").textContent = format(load, 0, " %");
      fillMeter(cell.querySelector(".meter > div"), load);
    });
  }

  // ---- tables ----------------------------------------------------------------

  // A table of rows with sortable columns. Each column: key, title, value
  // (for sorting), text (as shown), numeric.
  function Table(tableId, columns, sortKey, descending) {
    this.table = byId(tableId);
    this.columns = columns;
    this.sortKey = sortKey;
    this.descending = descending !== false;
    this.rows = [];
    this.sortable = this.table ? this.table.classList.contains("sortable") : false;
  }

  Table.prototype.setColumns = function (columns, sortKey) {
    if (this.columns !== columns) {
      this.columns = columns;
      this.sortKey = sortKey;
      this.descending = true;
    }
  };

  Table.prototype.show = function (rows) {
    this.rows = rows;
    this.render();
  };

  Table.prototype.render = function () {
    if (!this.table) return;
    const self = this;
    const columns = this.columns;
    const sortColumn = columns.find(function (c) {
      return c.key === self.sortKey;
    });
    const rows = this.rows.slice();
    if (sortColumn && this.sortable) {
      rows.sort(function (a, b) {
        const x = sortColumn.value(a);
        const y = sortColumn.value(b);
        let order;
        if (typeof x === "number" && typeof y === "number") order = x - y;
        else order = String(x).localeCompare(String(y));
        return self.descending ? -order : order;
      });
    }
    const head = make("thead");
    const headRow = make("tr");
    columns.forEach(function (column) {
      const cell = make("th", column.numeric ? "num" : "");
      if (self.sortable) {
        const button = make("button", "sort", column.title);
        button.type = "button";
        if (column.key === self.sortKey) {
          button.classList.add(self.descending ? "down" : "up");
          cell.setAttribute("aria-sort", self.descending ? "descending" : "ascending");
        }
        button.addEventListener("click", function () {
          if (self.sortKey === column.key) self.descending = !self.descending;
          else {
            self.sortKey = column.key;
            self.descending = column.numeric === true;
          }
          self.render();
        });
        cell.appendChild(button);
      } else {
        cell.textContent = column.title;
      }
      headRow.appendChild(cell);
    });
    head.appendChild(headRow);
    const body = make("tbody");
    rows.forEach(function (row) {
      const line = make("tr");
      columns.forEach(function (column) {
        const cell = make("td", column.numeric ? "num" : "", column.text(row));
        if (column.title) cell.dataset.label = column.title;
        line.appendChild(cell);
      });
      body.appendChild(line);
    });
    this.table.replaceChildren(head, body);
  };

  // A sensor reading the source could not take comes as 0 in the full
  // snapshot: shown as not known.
  function readingColumn(key, title, digits, suffix) {
    const column = numberColumn(key, title, digits, suffix);
    column.text = function (row) {
      return toNumber(row[key]) > 0 ? format(row[key], digits, suffix) : DASH;
    };
    return column;
  }

  function numberColumn(key, title, digits, suffix) {
    return {
      key: key,
      title: title,
      numeric: true,
      value: function (row) {
        const n = toNumber(row[key]);
        return n === undefined ? -Infinity : n;
      },
      text: function (row) {
        return format(row[key], digits, suffix);
      },
    };
  }

  function textColumn(key, title) {
    return {
      key: key,
      title: title,
      value: function (row) {
        return textOr(row[key], "");
      },
      text: function (row) {
        return textOr(row[key], DASH);
      },
    };
  }

  // The process records count memory in KiB (whole MiB times 1024), under
  // names that end in "Mb"; what they show is in MB and GB.
  function kibColumn(key, title) {
    const column = numberColumn(key, title, 0, "");
    column.text = function (row) {
      const kib = toNumber(row[key]);
      return kib === undefined ? DASH : formatMegabytes(kib / 1024);
    };
    return column;
  }

  const NAME = textColumn("name", "Process");
  const PID = numberColumn("pid", "PID", 0, "");
  // Process rates of disk and network are MiB per second.
  const PROCESS_COLUMNS = {
    cpu: [NAME, PID, numberColumn("cpuPercent", "CPU", 1, " %"), kibColumn("memoryMb", "Memory"), textColumn("state", "State")],
    memory: [NAME, PID, kibColumn("memoryMb", "Memory"), kibColumn("privateMemoryMb", "Private"),
      kibColumn("privateWorkingSetMb", "Private working set"), numberColumn("cpuPercent", "CPU", 1, " %")],
    gpu: [NAME, PID, numberColumn("gpuPercent", "GPU", 1, " %"), kibColumn("gpuMemoryMb", "GPU memory"),
      textColumn("gpuEngine", "Engine"), numberColumn("cpuPercent", "CPU", 1, " %")],
    disk: [NAME, PID, numberColumn("diskIoMbps", "Disk", 2, " MB/s"), numberColumn("cpuPercent", "CPU", 1, " %"),
      kibColumn("memoryMb", "Memory")],
    network: [NAME, PID, numberColumn("networkRecvMbps", "Received", 3, " MB/s"),
      numberColumn("networkSendMbps", "Sent", 3, " MB/s"), numberColumn("connectionsCount", "Connections", 0, ""),
      numberColumn("cpuPercent", "CPU", 1, " %")],
  };
  const PROCESS_SORT = { cpu: "cpuPercent", memory: "memoryMb", gpu: "gpuPercent", disk: "diskIoMbps", network: "networkRecvMbps" };
  const PROCESS_TITLES = { cpu: "Processes by CPU", memory: "Processes by memory", gpu: "Processes by GPU",
    disk: "Processes by disk", network: "Processes by network" };
  const PROCESS_STREAM_KEYS = { cpu: "cpuProcesses", memory: "memoryProcesses", gpu: "gpuProcesses", network: "networkProcesses" };

  let processTable = null;
  const processLists = {};

  function showProcesses(view) {
    if (!processTable || !PROCESS_COLUMNS[view]) return;
    processTable.setColumns(PROCESS_COLUMNS[view], PROCESS_SORT[view]);
    setText("processes-title", PROCESS_TITLES[view]);
    const list = processLists[view];
    const rows = list ? list.rows : [];
    processTable.show(rows);
    const empty = byId("processes-empty");
    if (empty) {
      empty.hidden = rows.length > 0;
      empty.textContent = list ? "No process uses this now." : "No process list yet.";
    }
    showError("processes-error", list && list.error ? "The process list could not be read: " + list.error : "");
  }

  function takeProcesses(view, doc, now) {
    const rows = arrayOr(objectOr(doc).processes).filter(isObject);
    processLists[view] = { rows: rows, at: now, error: "" };
    if (currentView === view) showProcesses(view);
  }

  // The disk view's list is not pushed; it is asked for while it is shown.
  function refreshDiskProcesses() {
    if (currentView !== "disk") return;
    request("/api/processes/disk?limit=40").then(function (answer) {
      if (answer.ok) takeProcesses("disk", answer.doc, Date.now());
      else {
        processLists.disk = { rows: processLists.disk ? processLists.disk.rows : [], error: answer.error };
        if (currentView === "disk") showProcesses("disk");
      }
    });
  }

  // ---- drives and adapters ---------------------------------------------------

  function healthOf(drive) {
    if (drive.predictiveFailure === true) return "Failing (drive predicts failure)";
    const status = textOr(drive.smartStatus, "");
    const parts = [];
    if (status) parts.push(status);
    const reallocated = toNumber(drive.reallocatedSectors);
    if (reallocated > 0) parts.push(reallocated + " reallocated");
    const pending = toNumber(drive.pendingSectors);
    if (pending > 0) parts.push(pending + " pending");
    const media = toNumber(drive.mediaErrors);
    if (media > 0) parts.push(media + " media errors");
    const used = toNumber(drive.percentageUsed);
    if (used > 0) parts.push(used.toFixed(0) + " % worn");
    return parts.length > 0 ? parts.join(", ") : DASH;
  }

  const DRIVE_COLUMNS = [
    {
      key: "deviceId", title: "Drive",
      value: function (d) { return textOr(d.deviceId, ""); },
      text: function (d) {
        const model = textOr(d.model, "");
        return textOr(d.deviceId, DASH) + (model ? " \u00b7 " + model : "") + (d._stale ? " (as of " + d._stale + ")" : "");
      },
    },
    {
      key: "capacity", title: "Used", numeric: true,
      value: function (d) { return toNumber(d.usagePercent) || 0; },
      text: function (d) {
        const total = toNumber(d.totalGb);
        if (!(total > 0)) return DASH;
        return formatGigabytes(d.usedGb) + " of " + formatGigabytes(total) + " (" + format(d.usagePercent, 0, " %") + ")";
      },
    },
    {
      key: "io", title: "Read / write", numeric: true,
      value: function (d) { return (toNumber(d.readSpeedMbps) || 0) + (toNumber(d.writeSpeedMbps) || 0); },
      text: function (d) {
        if (toNumber(d.readSpeedMbps) === undefined && toNumber(d.writeSpeedMbps) === undefined) {
          return toNumber(d.ioThroughputMbps) !== undefined ? format(d.ioThroughputMbps, 1, " MB/s") : DASH;
        }
        return format(toNumber(d.readSpeedMbps) || 0, 1, "") + " / " + format(toNumber(d.writeSpeedMbps) || 0, 1, " MB/s");
      },
    },
    numberColumn("activeTimePercent", "Active", 0, " %"),
    readingColumn("temperatureCelsius", "Temp.", 0, " \u00b0C"),
    { key: "health", title: "Health", value: healthOf, text: healthOf },
  ];

  const ADAPTER_COLUMNS = [
    {
      key: "adapterName", title: "Adapter",
      value: function (a) { return textOr(a.adapterName, textOr(a.adapterId, "")); },
      text: function (a) {
        const name = textOr(a.adapterName, textOr(a.adapterId, DASH));
        const type = textOr(a.connectionType, "");
        return name + (type ? " \u00b7 " + type : "") + (a._stale ? " (as of " + a._stale + ")" : "");
      },
    },
    numberColumn("downloadMbps", "Down", 2, " Mbit/s"),
    numberColumn("uploadMbps", "Up", 2, " Mbit/s"),
    {
      key: "latencyMs", title: "Latency", numeric: true,
      value: function (a) { return toNumber(a.latencyMs) || 0; },
      text: function (a) {
        const host = textOr(a.latencyHost, "");
        if (!(toNumber(a.latencyMs) > 0)) return DASH;
        return format(a.latencyMs, 0, " ms") + (host ? " (" + host + ")" : "");
      },
    },
    textColumn("ipAddress", "Address"),
  ];

  let driveTable = null;
  let adapterTable = null;
  // By device or adapter id: the last record of each, with when it came.
  const drives = new Map();
  const adapters = new Map();

  function mergeRecords(store, list, idKey, now) {
    arrayOr(list).forEach(function (record) {
      if (!isObject(record)) return;
      const id = textOr(record[idKey], "");
      if (!id) return;
      const old = store.get(id);
      store.set(id, { values: Object.assign({}, old ? old.values : {}, record), at: now });
    });
  }

  function recordsWithAge(store) {
    const now = Date.now();
    return Array.from(store.values()).map(function (entry) {
      return Object.assign({ _stale: now - entry.at > STALE_MS * 4 ? formatAge(now - entry.at) : "" }, entry.values);
    });
  }

  function renderDrives() {
    const rows = recordsWithAge(drives);
    if (driveTable) driveTable.show(rows);
    const empty = byId("drives-empty");
    if (empty) empty.hidden = rows.length > 0;
  }

  function renderAdapters() {
    const rows = recordsWithAge(adapters);
    if (adapterTable) adapterTable.show(rows);
    const empty = byId("adapters-empty");
    if (empty) empty.hidden = rows.length > 0;
  }

  // The whole machine as the collector last saw it: every drive and adapter,
  // whatever view the stream serves.
  // This copy writes every member, an unread one as 0 or "": only the facts
  // the dashboard's stream leaves out are taken from it, and only when known.
  function knownFacts(source, keys) {
    const facts = {};
    keys.forEach(function (key) {
      const value = source[key];
      const number = toNumber(value);
      if ((number !== undefined && number > 0 && number <= Number.MAX_SAFE_INTEGER) ||
          (typeof value === "string" && value !== "" && number === undefined)) {
        facts[key] = value;
      }
    });
    return facts;
  }

  function refreshMachine() {
    request("/api/sensors").then(function (answer) {
      if (!answer.ok) return;
      const now = Date.now();
      const ram = objectOr(answer.doc.ram);
      remember("ram", knownFacts(ram, ["totalMb", "pageFileUsageMb", "pageFileTotalMb", "memoryType", "memorySpeed"]), now);
      mergeRecords(drives, answer.doc.storageDevices, "deviceId", now);
      mergeRecords(adapters, answer.doc.networkAdapters, "adapterId", now);
      renderMemory();
      renderDrives();
      renderAdapters();
    });
  }

  // ---- charts ----------------------------------------------------------------

  const charts = {};
  const series = {};

  function seriesOf(name) {
    return series[name] || (series[name] = []);
  }

  function addPoint(name, at, value) {
    const number = toNumber(value);
    if (number === undefined) return;
    const points = seriesOf(name);
    points.push({ x: at, y: number });
    while (points.length > 0 && points[0].x < at - CHART_WINDOW_MS) points.shift();
  }

  function cssColor(name, fallback) {
    const value = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
    return value || fallback;
  }

  const CHART_LINES = {
    load: [["cpu", "CPU", "--line-1"], ["ram", "Memory", "--line-2"], ["gpu", "GPU", "--line-3"]],
    disk: [["diskRead", "Read", "--line-1"], ["diskWrite", "Write", "--line-2"]],
    network: [["netDown", "Down", "--line-1"], ["netUp", "Up", "--line-2"]],
    temperature: [["cpuTemp", "CPU", "--line-1"], ["gpuTemp", "GPU", "--line-3"], ["diskTemp", "Hottest drive", "--line-4"]],
  };

  function timeLabel(value) {
    const seconds = Math.round((Date.now() - value) / 1000);
    return seconds <= 0 ? "now" : "-" + (seconds >= 60 ? Math.round(seconds / 60) + " min" : seconds + " s");
  }

  function createCharts() {
    if (typeof window.Chart !== "function") {
      const hint = byId("charts-hint");
      if (hint) hint.hidden = false;
      return;
    }
    const text = cssColor("--muted", "#666");
    const grid = cssColor("--line", "#ddd");
    Object.keys(CHART_LINES).forEach(function (name) {
      const canvas = document.querySelector('[data-chart="' + name + '"] canvas');
      if (!canvas) return;
      charts[name] = new window.Chart(canvas, {
        type: "line",
        data: {
          datasets: CHART_LINES[name].map(function (line) {
            const color = cssColor(line[2], "#3b82f6");
            return { label: line[1], data: seriesOf(line[0]), borderColor: color, backgroundColor: color,
              borderWidth: 1.5, pointRadius: 0, tension: 0.2, spanGaps: false };
          }),
        },
        options: {
          animation: false,
          responsive: true,
          maintainAspectRatio: false,
          parsing: false,
          normalized: true,
          interaction: { mode: "nearest", axis: "x", intersect: false },
          scales: {
            x: { type: "linear", ticks: { color: text, maxTicksLimit: 6, callback: timeLabel }, grid: { color: grid } },
            y: { beginAtZero: true, ticks: { color: text }, grid: { color: grid },
              suggestedMax: name === "load" ? 100 : undefined },
          },
          plugins: { legend: { labels: { color: text, boxWidth: 12 } }, tooltip: { enabled: true } },
        },
      });
    });
  }

  function recolourCharts() {
    const text = cssColor("--muted", "#666");
    const grid = cssColor("--line", "#ddd");
    Object.keys(charts).forEach(function (name) {
      const chart = charts[name];
      chart.data.datasets.forEach(function (dataset, index) {
        const color = cssColor(CHART_LINES[name][index][2], "#3b82f6");
        dataset.borderColor = color;
        dataset.backgroundColor = color;
      });
      chart.options.scales.x.ticks.color = text;
      chart.options.scales.y.ticks.color = text;
      chart.options.scales.x.grid.color = grid;
      chart.options.scales.y.grid.color = grid;
      chart.options.plugins.legend.labels.color = text;
      chart.update("none");
    });
  }

  function updateCharts() {
    const now = Date.now();
    // Temperatures only where the machine has a sensor for them.
    const temperatures = document.querySelector('[data-chart="temperature"]');
    if (temperatures) {
      const any = ["cpuTemp", "gpuTemp", "diskTemp"].some(function (name) {
        return seriesOf(name).length > 0;
      });
      temperatures.classList.toggle("no-data", !any);
    }
    Object.keys(charts).forEach(function (name) {
      const chart = charts[name];
      chart.options.scales.x.min = now - CHART_WINDOW_MS;
      chart.options.scales.x.max = now;
      if (chart.canvas && chart.canvas.offsetParent !== null) chart.update("none");
    });
  }

  // One point per series from what this update carried; a series the view
  // does not send gets no point, so its line shows a gap of no data.
  function recordPoints(sensors, now) {
    const cpu = objectOr(sensors.cpu);
    const ram = objectOr(sensors.ram);
    const gpu = objectOr(arrayOr(sensors.gpus)[0]);
    addPoint("cpu", now, cpu.utilizationPercent);
    addPoint("ram", now, ram.utilizationPercent);
    addPoint("gpu", now, gpu.utilizationPercent);
    addPoint("cpuTemp", now, cpu.temperatureCelsius);
    addPoint("gpuTemp", now, gpu.temperatureCelsius);
    const adapterList = arrayOr(sensors.networkAdapters).filter(isObject);
    if (adapterList.length > 0) {
      let down = 0;
      let up = 0;
      adapterList.forEach(function (a) {
        down += toNumber(a.downloadMbps) || 0;
        up += toNumber(a.uploadMbps) || 0;
      });
      addPoint("netDown", now, down);
      addPoint("netUp", now, up);
    }
    const driveList = arrayOr(sensors.storageDevices).filter(isObject);
    if (driveList.length > 0) {
      let read = 0;
      let write = 0;
      let hottest;
      driveList.forEach(function (d) {
        read += toNumber(d.readSpeedMbps) || 0;
        write += toNumber(d.writeSpeedMbps) || 0;
        const t = toNumber(d.temperatureCelsius);
        if (t !== undefined && (hottest === undefined || t > hottest)) hottest = t;
      });
      addPoint("diskRead", now, read);
      addPoint("diskWrite", now, write);
      addPoint("diskTemp", now, hottest);
    }
  }

  // ---- the telemetry stream --------------------------------------------------

  let lastUpdateAt = 0;

  function render(update) {
    const sensors = isObject(update) ? update.sensors : null;
    if (!isObject(sensors)) return;
    const now = Date.now();
    lastUpdateAt = now;
    remember("cpu", sensors.cpu, now);
    remember("ram", sensors.ram, now);
    remember("gpu", arrayOr(sensors.gpus)[0], now);
    remember("storage", sensors.storageSummary, now);
    mergeRecords(adapters, sensors.networkAdapters, "adapterId", now);
    mergeRecords(drives, sensors.storageDevices, "deviceId", now);
    Object.keys(PROCESS_STREAM_KEYS).forEach(function (view) {
      const doc = update[PROCESS_STREAM_KEYS[view]];
      if (isObject(doc)) takeProcesses(view, doc, now);
    });
    recordPoints(sensors, now);
    renderLive();
    updateCharts();
    markStreamLost(false);
    setText("updated", "updated " + new Date(now).toLocaleTimeString());
  }

  function renderLive() {
    renderCpu();
    renderMemory();
    renderGpu();
    renderStorageSummary();
    renderDrives();
    renderAdapters();
  }

  function markStreamLost(lost) {
    document.body.classList.toggle("stream-lost", lost);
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
      if (isObject(data) && data.type === "connected") {
        setStatus(true);
        return;
      }
      render(data);
    };
  }

  // ---- views -----------------------------------------------------------------

  let currentView = "dashboard";

  function selectView(view) {
    currentView = view;
    // The stream follows the hardware views; the other pages keep the
    // dashboard's figures flowing for the charts.
    const streamView = HARDWARE_VIEWS.indexOf(view) >= 0 ? view : "dashboard";
    postJson("/api/set-view", { view: streamView });
    document.querySelectorAll("#views button").forEach(function (button) {
      button.classList.toggle("active", button.dataset.view === view);
    });
    document.body.dataset.view = view;
    document.querySelectorAll("[data-in]").forEach(function (element) {
      element.hidden = element.dataset.in.split(" ").indexOf(view) < 0;
    });
    const live = byId("live");
    if (live) live.hidden = HARDWARE_VIEWS.indexOf(view) < 0;
    if (PROCESS_COLUMNS[view]) showProcesses(view);
    if (view === "disk") refreshDiskProcesses();
    if (view === "alerts") refreshAlerts();
    if (view === "engine") refreshEngine();
    if (view === "settings") loadSettings();
    if (view === "updates") refreshVersions();
    updateCharts();
    if (history.replaceState) history.replaceState(null, "", "#" + view);
  }

  function showVersion() {
    request("/api/app/version").then(function (answer) {
      if (answer.ok && typeof answer.doc.version === "string") setText("version", "service " + answer.doc.version);
    });
  }

  // ---- health ----------------------------------------------------------------

  const VERDICTS = ["Good", "Monitoring", "Warning", "Critical", "Checking"];

  function showVerdict(id, word) {
    const verdict = byId(id);
    if (!verdict) return;
    const known = VERDICTS.indexOf(word) >= 0;
    verdict.textContent = known ? word : DASH;
    verdict.className = "verdict" + (known ? " " + word.toLowerCase() : "");
  }

  function stageText(stage) {
    if (typeof stage.stageName !== "string" || stage.stageName === "") return DASH;
    return stage.stageName + (isNumber(stage.stageNumber) ? " (" + stage.stageNumber + ")" : "");
  }

  let healthBusy = false;
  let healthAgain = false;

  function refreshHealth() {
    if (healthBusy) {
      healthAgain = true;
      return;
    }
    healthBusy = true;
    Promise.all([request("/api/health-predictions"), request("/api/degradation"), request("/api/che/status")])
      .then(function (answers) {
        const predictions = answers[0].ok ? answers[0].doc : {};
        const degradation = answers[1].ok ? objectOr(answers[1].doc.degradation) : {};
        const status = answers[2].ok ? answers[2].doc : {};
        showVerdict("health-verdict", predictions.systemHealth);
        setText("health-stage", stageText(objectOr(predictions.learningStage)));
        setText("health-overall", format(degradation.overall_health, 0, " %"));
        const fraction = toNumber(status.learningProgress);
        const percent = fraction === undefined ? undefined : Math.max(0, Math.min(100, fraction * 100));
        setText("health-progress", format(percent, 0, " %"));
        setMeter("health-progress-meter", percent);
        const failed = answers.filter(function (a) {
          return !a.ok;
        });
        showError("health-error", failed.length > 0 ? "Not known now: " + failed[0].error : "");
        if (currentView === "engine") refreshEngine();
      })
      .finally(function () {
        healthBusy = false;
        if (healthAgain) {
          healthAgain = false;
          refreshHealth();
        }
      });
  }

  // ---- the health engine's page ------------------------------------------------

  function addTerm(list, term, text) {
    list.appendChild(make("dt", "", term));
    list.appendChild(make("dd", "", text));
  }

  function humanise(key) {
    const words = String(key).replace(/_/g, " ").replace(/([a-z])([A-Z])/g, "$1 $2").toLowerCase();
    return words.charAt(0).toUpperCase() + words.slice(1);
  }

  function recordItem(record) {
    const item = make("li", "record " + (record.tier === "alarm" ? "alarm" : "early"));
    const head = make("div", "alert-head");
    head.appendChild(make("span", "severity " + (record.tier === "alarm" ? "critical" : "warning"),
      record.tier === "alarm" ? "alarm" : "early warning"));
    head.appendChild(make("strong", "", textOr(record.summary, textOr(record.metricName, "Finding"))));
    head.appendChild(make("span", "component", [textOr(record.componentType, ""), textOr(record.componentId, "")]
      .filter(Boolean).join(" \u00b7 ")));
    head.appendChild(make("time", "", formatTime(toNumber(record.lastUpdatedMs))));
    item.appendChild(head);
    const facts = make("p", "facts");
    const value = toNumber(record.metricValue);
    const reference = toNumber(record.referenceValue);
    const units = textOr(record.metricUnits, "");
    const parts = [];
    if (value !== undefined) parts.push(textOr(record.metricName, "value") + " " + value + (units ? " " + units : ""));
    if (reference !== undefined) parts.push("reference " + reference + (units ? " " + units : ""));
    if (toNumber(record.confidence) !== undefined) parts.push("confidence " + (toNumber(record.confidence) * 100).toFixed(0) + " %");
    if (toNumber(record.firstDetectedMs)) parts.push("first seen " + formatTime(toNumber(record.firstDetectedMs)));
    facts.textContent = parts.join(" \u00b7 ");
    item.appendChild(facts);
    if (typeof record.description === "string") item.appendChild(make("p", "message", inLanguage(record.description)));
    if (typeof record.recommendedAction === "string") {
      item.appendChild(labelled("What to do", inLanguage(record.recommendedAction)));
    }
    return item;
  }

  function labelled(label, text) {
    const block = make("div", "explain");
    block.appendChild(make("h4", "", label));
    block.appendChild(make("p", "", text));
    return block;
  }

  function refreshEngine() {
    Promise.all([
      request("/api/health-predictions"),
      request("/api/che/status"),
      request("/api/degradation"),
      request("/api/bottleneck"),
      request("/api/recommendations"),
      request("/api/che/decision-records"),
    ]).then(function (answers) {
      const failed = answers.filter(function (a) {
        return !a.ok;
      });
      showError("engine-error", failed.length > 0 ? "Part of the engine's report could not be read: " + failed[0].error : "");

      const predictions = answers[0].ok ? answers[0].doc : null;
      if (predictions) {
        showVerdict("engine-verdict", predictions.systemHealth);
        const stage = objectOr(predictions.learningStage);
        setText("engine-stage", stageText(stage));
        setText("engine-stage-text", textOr(stage.stageDescription, DASH));
        setText("engine-confidence", format(predictions.confidencePercentage, 0, " %"));
        const list = byId("engine-predictions");
        const items = arrayOr(predictions.predictions).filter(isObject).map(function (p) {
          const item = make("li", "record");
          const probability = toNumber(p.failureProbability);
          item.appendChild(make("strong", "", textOr(p.componentName, textOr(p.componentType, "Component"))));
          item.appendChild(make("span", "", " \u00b7 " + (probability === undefined ? DASH : (probability * 100).toFixed(0) + " % risk") +
            (toNumber(p.timeToFailureHours) > 0 ? " within " + toNumber(p.timeToFailureHours) + " h" : "")));
          if (typeof p.recommendation === "string" && p.recommendation) item.appendChild(make("p", "message", inLanguage(p.recommendation)));
          return item;
        });
        if (list) list.replaceChildren(...items);
        const empty = byId("engine-predictions-empty");
        if (empty) empty.hidden = items.length > 0;
      }

      if (answers[1].ok) {
        const status = answers[1].doc;
        const fraction = toNumber(status.learningProgress);
        setText("engine-progress", fraction === undefined ? DASH : (fraction * 100).toFixed(0) + " %" +
          (typeof status.phase === "string" && status.phase ? " \u00b7 " + status.phase : ""));
        setText("engine-anomalies", format(status.totalAnomaliesDetected, 0, ""));
      }

      const degradationList = byId("engine-degradation");
      if (degradationList && answers[2].ok) {
        const degradation = objectOr(answers[2].doc.degradation);
        degradationList.replaceChildren();
        addTerm(degradationList, "Overall health", format(degradation.overall_health, 0, " %"));
        addTerm(degradationList, "Status", textOr(String(degradation.system_status === undefined ? "" : degradation.system_status), DASH));
        addTerm(degradationList, "Change rate", format(degradation.degradation_rate, 2, ""));
        Object.keys(objectOr(degradation.components)).forEach(function (key) {
          addTerm(degradationList, humanise(key), format(degradation.components[key], 0, " %"));
        });
      }

      const bottleneckBox = byId("engine-bottleneck");
      if (bottleneckBox && answers[3].ok) {
        const list = arrayOr(answers[3].doc.bottlenecks).filter(isObject);
        bottleneckBox.replaceChildren();
        if (list.length === 0) bottleneckBox.appendChild(make("p", "hint", "No bottleneck found."));
        list.forEach(function (b) {
          const facts = make("dl");
          addTerm(facts, "Component", textOr(b.component, DASH));
          addTerm(facts, "Severity", format(b.severity, 2, ""));
          ["cpu_impact", "memory_impact", "gpu_impact", "disk_impact"].forEach(function (key) {
            if (toNumber(b[key]) !== undefined) addTerm(facts, humanise(key), format(b[key], 2, ""));
          });
          bottleneckBox.appendChild(facts);
          if (typeof b.recommendation === "string" && b.recommendation) {
            bottleneckBox.appendChild(make("p", "message", inLanguage(b.recommendation)));
          }
          const factors = arrayOr(b.contributing_factors).filter(function (f) {
            return typeof f === "string";
          });
          if (factors.length > 0) {
            const ul = make("ul");
            factors.forEach(function (f) {
              ul.appendChild(make("li", "", f));
            });
            bottleneckBox.appendChild(ul);
          }
        });
      }

      const recommendations = byId("engine-recommendations");
      if (recommendations && answers[4].ok) {
        const items = arrayOr(answers[4].doc.recommendations).map(function (r) {
          return make("li", "", inLanguage(typeof r === "string" ? r : textOr(objectOr(r).text, "")));
        });
        if (items.length === 0) items.push(make("li", "hint", "No recommendation now."));
        recommendations.replaceChildren(...items);
      }

      const records = byId("engine-records");
      if (records && answers[5].ok) {
        const doc = answers[5].doc;
        const all = arrayOr(doc.alarms).concat(arrayOr(doc.earlyWarnings)).filter(isObject);
        records.replaceChildren(...all.map(recordItem));
        const empty = byId("engine-records-empty");
        if (empty) {
          empty.hidden = all.length > 0;
          empty.textContent = doc.pipelineEnabled === false
            ? "The decision pipeline is switched off; it records no early warning."
            : "No early warning or alarm.";
        }
      }
    });
  }

  // ---- alerts ----------------------------------------------------------------

  const SEVERITIES = ["info", "warning", "critical", "emergency"];
  // A fetched list that a pushed one overtook is older than what is shown.
  let alertsVersion = 0;
  let lastAlerts = null;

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
    item.dataset.id = alert.id;

    const head = make("div", "alert-head");
    head.appendChild(make("span", "severity " + severity, severity));
    if (typeof alert.alertType === "string") head.appendChild(make("span", "tag", alert.alertType));
    head.appendChild(make("strong", "title", textOr(alert.title, textOr(alert.component, "Alert"))));
    const component = [textOr(alert.component, ""), textOr(alert.componentId, "")].filter(Boolean).join(" \u00b7 ");
    if (component) head.appendChild(make("span", "component", component));
    head.appendChild(make("time", "", formatTime(toNumber(alert.timestampMs))));
    if (alert.status && alert.status !== "active") head.appendChild(make("span", "tag", alert.status));
    item.appendChild(head);

    item.appendChild(make("p", "message", inLanguage(textOr(alert.message, ""))));
    if (typeof alert.whyImportant === "string" && alert.whyImportant) {
      item.appendChild(labelled("Why it matters", inLanguage(alert.whyImportant)));
    }
    if (typeof alert.howToFix === "string" && alert.howToFix) {
      item.appendChild(labelled("How to fix it", inLanguage(alert.howToFix)));
    }
    if (typeof alert.recommendedAction === "string" && alert.recommendedAction) {
      item.appendChild(labelled("Recommended action", inLanguage(alert.recommendedAction)));
    }

    const actions = make("div", "alert-actions");
    const acknowledge = actionButton(alert, "Acknowledge", "acknowledge", item);
    if (alert.acknowledged === true) {
      acknowledge.disabled = true;
      acknowledge.textContent = "Acknowledged";
    }
    actions.appendChild(acknowledge);
    actions.appendChild(actionButton(alert, "Dismiss", "dismiss", item));
    actions.appendChild(actionButton(alert, "Suppress " + SUPPRESS_DAYS + " days", "suppress", item));
    actions.appendChild(actionButton(alert, "Useful", "correct", item));
    actions.appendChild(actionButton(alert, "False alarm", "incorrect", item));
    actions.appendChild(make("span", "note action-note"));
    item.appendChild(actions);
    return item;
  }

  function showAlerts(doc, error) {
    const list = byId("alerts");
    if (!list) return;
    if (error) {
      // What was shown stays, marked as possibly old; never "No alerts".
      showError("alerts-error", "The alert list could not be read: " + error +
        (lastAlerts ? " \u2014 showing the list from " + new Date(lastAlerts).toLocaleTimeString() + "." : "."));
      const empty = byId("alerts-empty");
      if (empty) empty.hidden = true;
      return;
    }
    showError("alerts-error", "");
    lastAlerts = Date.now();
    const items = arrayOr(doc.alerts)
      .filter(function (alert) {
        return isObject(alert) && typeof alert.id === "string";
      })
      .map(alertItem);
    list.replaceChildren(...items);
    const empty = byId("alerts-empty");
    if (empty) empty.hidden = items.length > 0;
    const badge = byId("alerts-count");
    if (badge) {
      badge.textContent = String(items.length);
      badge.hidden = items.length === 0;
    }
  }

  function refreshAlerts() {
    const asked = ++alertsVersion;
    request("/api/alerts").then(function (answer) {
      if (asked !== alertsVersion) return;
      if (answer.ok) showAlerts(answer.doc, "");
      else showAlerts(null, answer.error);
    });
  }

  function actOnAlert(id, action, item) {
    const buttons = Array.from(item.querySelectorAll("button")).filter(function (button) {
      return !button.disabled;
    });
    buttons.forEach(function (button) {
      button.disabled = true;
    });
    const note = item.querySelector(".action-note");
    if (note) {
      note.textContent = "";
      note.classList.remove("error");
    }
    let done;
    if (action === "correct" || action === "incorrect") {
      done = postJson("/api/che/anomaly-feedback", { anomalyId: id, feedback: action });
    } else {
      done = postJson("/api/alerts/" + encodeURIComponent(id) + "/" + action,
        action === "suppress" ? { days: SUPPRESS_DAYS } : {});
    }
    done.then(function (answer) {
      if (answer.ok) {
        if (action === "correct" || action === "incorrect") {
          if (note) note.textContent = "Thank you: the engine learns from this.";
          buttons.forEach(function (button) {
            button.disabled = false;
          });
        } else {
          refreshAlerts();
        }
        return;
      }
      // The list stays as it is, so that the note can be read.
      if (note) {
        note.textContent = "The service did not take this: " + answer.error;
        note.classList.add("error");
      }
      buttons.forEach(function (button) {
        button.disabled = false;
      });
    });
  }

  // ---- settings --------------------------------------------------------------

  const LABELS = {
    "settings.language": "Language of the texts",
    "settings.temperatureUnit": "Temperature unit",
    "config.dateFormat.label": "Date format",
    "settings.startWithWindows": "Start with the computer",
    "settings.showInTray": "Show the tray icon",
    "settings.minimizeToTray": "Minimise to the tray",
    "settings.showTooltips": "Show tooltips",
    "settings.enableAlerts": "Raise alerts",
    "settings.cpuTempThreshold": "CPU temperature alert (\u00b0C)",
    "settings.gpuTempThreshold": "GPU temperature alert (\u00b0C)",
    "settings.updateInterval": "Sensor reading interval (ms)",
    "settings.general": "General",
    "settings.monitoring": "Monitoring",
    "settings.alerts": "Alerts",
    "settings.appearance": "Appearance",
  };
  const CHOICES = {
    en: "English", el: "Ελληνικά (Greek)", c: "Celsius", f: "Fahrenheit",
    dmy: "day/month/year", mdy: "month/day/year", ymd: "year-month-day",
  };

  function labelFor(key, fallback) {
    return LABELS[key] || humanise(fallback || key || "");
  }

  let settings = null;

  function loadSettings() {
    request("/api/config").then(function (answer) {
      if (!answer.ok) {
        showError("settings-error", "The settings could not be read: " + answer.error);
        return;
      }
      showError("settings-error", "");
      buildSettings(answer.doc);
    });
  }

  function optionValue(doc, option) {
    const values = objectOr(doc.values);
    const value = values[option.key];
    return typeof value === "string" ? value : textOr(option.defaultValue, "");
  }

  function buildSettings(doc) {
    settings = doc;
    const form = byId("settings-form");
    if (!form) return;
    const options = arrayOr(doc.options).filter(function (o) {
      return isObject(o) && typeof o.key === "string";
    });
    const sections = arrayOr(doc.sections).filter(isObject);
    const known = sections.map(function (s) {
      return s.id;
    });
    // Options of a section the schema does not list still get a place.
    options.forEach(function (o) {
      if (known.indexOf(o.section) < 0) {
        known.push(o.section);
        sections.push({ id: o.section, titleKey: "" });
      }
    });
    const parts = [];
    sections.forEach(function (section) {
      const members = options.filter(function (o) {
        return o.section === section.id;
      });
      if (members.length === 0) return;
      const fieldset = make("fieldset");
      fieldset.appendChild(make("legend", "", labelFor(section.titleKey, section.id)));
      members.forEach(function (option) {
        fieldset.appendChild(settingField(doc, option));
      });
      parts.push(fieldset);
    });
    const actions = make("div", "actions");
    const save = make("button", "primary", "Save");
    save.type = "submit";
    actions.appendChild(save);
    parts.push(actions);
    form.replaceChildren(...parts);
  }

  function settingField(doc, option) {
    const row = make("div", "field");
    const id = "setting-" + option.key;
    const label = make("label", "", labelFor(option.labelKey, option.key));
    label.htmlFor = id;
    const value = optionValue(doc, option);
    let input;
    if (option.type === "enum") {
      input = make("select");
      arrayOr(option.options).forEach(function (choice) {
        if (typeof choice !== "string") return;
        const entry = make("option", "", CHOICES[choice] || choice);
        entry.value = choice;
        input.appendChild(entry);
      });
      // A value outside the choices (edited by hand) is shown as it is.
      if (arrayOr(option.options).indexOf(value) < 0) {
        const entry = make("option", "", value + " (not a known choice)");
        entry.value = value;
        input.appendChild(entry);
      }
      input.value = value;
    } else if (option.type === "boolean") {
      input = make("input");
      input.type = "checkbox";
      input.checked = value === "true" || value === "1";
    } else {
      input = make("input");
      input.type = option.type === "int" ? "number" : "text";
      if (option.type === "int") input.step = "1";
      input.value = value;
    }
    input.id = id;
    input.name = option.key;
    input.dataset.original = option.type === "boolean" ? String(input.checked) : value;
    row.appendChild(label);
    row.appendChild(input);
    const hint = make("small", "hint", "Default: " + (CHOICES[option.defaultValue] || textOr(option.defaultValue, DASH)));
    row.appendChild(hint);
    return row;
  }

  function saveSettings(event) {
    event.preventDefault();
    const form = byId("settings-form");
    if (!form || !settings) return;
    const changes = {};
    form.querySelectorAll("[name]").forEach(function (input) {
      const value = input.type === "checkbox" ? String(input.checked) : input.value;
      if (value !== input.dataset.original) changes[input.name] = value;
    });
    const note = byId("settings-note");
    if (Object.keys(changes).length === 0) {
      if (note) {
        note.hidden = false;
        note.className = "note";
        note.textContent = "Nothing changed.";
      }
      return;
    }
    const save = form.querySelector("button[type=submit]");
    if (save) save.disabled = true;
    postJson("/api/config", changes).then(function (answer) {
      if (save) save.disabled = false;
      if (!note) return;
      note.hidden = false;
      if (!answer.ok) {
        note.className = "note error";
        note.textContent = "Not saved: " + answer.error;
        return;
      }
      buildSettings(answer.doc);
      note.className = "note ok";
      note.textContent = "Saved: " + Object.keys(changes).join(", ") + ".";
      if (changes.LANGUAGE) setLanguage(answer.doc.values && answer.doc.values.LANGUAGE);
    });
  }

  function setLanguage(value) {
    if (value !== "en" && value !== "el") return;
    language = value;
    const select = byId("language");
    if (select) select.value = value;
    document.documentElement.lang = value;
    if (lastAlerts) refreshAlerts();
    if (currentView === "engine") refreshEngine();
  }

  // ---- updates ---------------------------------------------------------------

  let versionsTable = null;
  let planTable = null;

  function refreshVersions() {
    request("/api/version").then(function (answer) {
      if (!answer.ok) {
        showError("updates-error", "The installed versions could not be read: " + answer.error);
        return;
      }
      const rows = Object.keys(answer.doc)
        .filter(function (key) {
          return isObject(answer.doc[key]);
        })
        .map(function (key) {
          const row = answer.doc[key];
          return { name: key, installed: textOr(row.installed, DASH), latest: row.isLatest === false ? "update available" : "up to date" };
        });
      if (versionsTable) versionsTable.show(rows);
    });
  }

  function showPlan(plan) {
    const components = arrayOr(objectOr(plan).components).filter(isObject);
    if (planTable) planTable.show(components);
    const wrap = byId("update-plan-wrap");
    if (wrap) wrap.hidden = components.length === 0;
    const empty = byId("update-plan-empty");
    if (empty) empty.hidden = components.length > 0 || !plan;
    const apply = byId("update-apply");
    if (apply) apply.disabled = components.length === 0;
  }

  function checkUpdates() {
    const button = byId("update-check");
    if (button) button.disabled = true;
    showError("updates-error", "");
    postJson("/api/update/check", {}).then(function (answer) {
      if (button) button.disabled = false;
      if (!answer.ok) {
        showError("updates-error", "The check failed: " + answer.error);
        return;
      }
      showPlan(answer.doc.updates);
      refreshVersions();
    });
  }

  function applyUpdates() {
    const button = byId("update-apply");
    if (button) button.disabled = true;
    postJson("/api/update/apply", {}).then(function (answer) {
      if (!answer.ok) {
        showError("updates-error", "The update did not start: " + answer.error);
        if (button) button.disabled = false;
        return;
      }
      showError("updates-error", "");
      const progressBox = byId("update-progress");
      if (progressBox) progressBox.hidden = false;
      setText("update-stage", "started");
    });
  }

  function showUpdateEvent(event) {
    if (!isObject(event)) return;
    const progressBox = byId("update-progress");
    if (progressBox) progressBox.hidden = false;
    const progress = toNumber(event.progress);
    if (progress !== undefined) setMeter("update-meter", progress * 100);
    const stage = textOr(event.stage, "");
    const text = stage + (event.componentId ? " \u00b7 " + event.componentId : "") + (event.message ? ": " + event.message : "");
    setText("update-stage", text || DASH);
    const log = byId("update-log");
    if (log && text) {
      log.appendChild(make("li", stage === "failed" ? "error" : "", (textOr(event.timestamp, "") + " " + text).trim()));
      while (log.childElementCount > 50) log.firstChild.remove();
    }
  }

  // ---- the event stream: alerts, engine summary, updates ---------------------

  function parsed(event) {
    try {
      return JSON.parse(event.data);
    } catch (e) {
      return null;
    }
  }

  function connectEvents() {
    if (typeof EventSource === "undefined") return;
    const source = new EventSource("/api/update/events");
    source.addEventListener("alerts", function (event) {
      const doc = parsed(event);
      ++alertsVersion;
      if (isObject(doc) && typeof doc.error !== "string") showAlerts(doc, "");
      else showAlerts(null, isObject(doc) && typeof doc.error === "string" ? doc.error : "unreadable event");
    });
    source.addEventListener("che-summary", refreshHealth);
    source.addEventListener("snapshot", function (event) {
      const doc = parsed(event);
      if (isObject(doc) && isObject(doc.updates)) showPlan(doc.updates);
    });
    source.addEventListener("update", function (event) {
      showUpdateEvent(parsed(event));
    });
    source.addEventListener("control", function (event) {
      const doc = parsed(event);
      if (isObject(doc) && doc.type === "uiReload") location.reload();
    });
    source.onerror = function () {
      if (source.readyState === EventSource.CLOSED) setTimeout(connectEvents, RECONNECT_MS);
    };
  }

  // ---- start -----------------------------------------------------------------

  function tick() {
    // Ages move on even when no update comes.
    if (Date.now() - lastUpdateAt > STALE_MS) {
      renderLive();
      updateCharts();
    }
  }

  document.addEventListener("DOMContentLoaded", function () {
    processTable = new Table("processes", PROCESS_COLUMNS.cpu, "cpuPercent");
    driveTable = new Table("drives", DRIVE_COLUMNS, "deviceId", false);
    adapterTable = new Table("adapters", ADAPTER_COLUMNS, "adapterName", false);
    versionsTable = new Table("versions", [textColumn("name", "Component"), textColumn("installed", "Installed"),
      textColumn("latest", "State")], "name", false);
    planTable = new Table("update-plan", [textColumn("name", "Component"), textColumn("installedVersion", "Installed"),
      textColumn("availableVersion", "Available")], "name", false);

    document.querySelectorAll("#views button").forEach(function (button) {
      button.addEventListener("click", function () {
        selectView(button.dataset.view);
      });
    });
    const languageSelect = byId("language");
    if (languageSelect) {
      languageSelect.addEventListener("change", function () {
        setLanguage(languageSelect.value);
      });
    }
    const form = byId("settings-form");
    if (form) form.addEventListener("submit", saveSettings);
    const check = byId("update-check");
    if (check) check.addEventListener("click", checkUpdates);
    const apply = byId("update-apply");
    if (apply) apply.addEventListener("click", applyUpdates);

    createCharts();
    if (window.matchMedia) {
      const scheme = window.matchMedia("(prefers-color-scheme: dark)");
      if (scheme.addEventListener) scheme.addEventListener("change", recolourCharts);
    }

    const wanted = location.hash.replace("#", "");
    const views = Array.from(document.querySelectorAll("#views button")).map(function (b) {
      return b.dataset.view;
    });
    selectView(views.indexOf(wanted) >= 0 ? wanted : "dashboard");
    request("/api/config").then(function (answer) {
      if (answer.ok) setLanguage(objectOr(answer.doc.values).LANGUAGE);
    });
    showVersion();
    connect();
    refreshHealth();
    setInterval(refreshHealth, HEALTH_REFRESH_MS);
    refreshAlerts();
    connectEvents();
    refreshMachine();
    setInterval(refreshMachine, DRIVES_REFRESH_MS);
    setInterval(refreshDiskProcesses, 5000);
    setInterval(tick, 1000);
  });
})();
