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
  const SERVICE_STATUS_MS = 10000;
  const DRIVES_REFRESH_MS = 10000;
  const DASHBOARD_EXTRAS_MS = 2000;
  const ALERTS_STALE_MS = 15000;
  const SUPPRESS_DAYS = 7;
  // A request the service has not answered in this long has failed: what
  // its view shows then says how old it is.
  const REQUEST_TIMEOUT_MS = 10000;
  // Points further apart than this in a chart have no figure between them:
  // the line breaks there instead of joining them.
  const CHART_GAP_MS = 6000;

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

  // A span of time in the chosen language: "12 s", "3 min", "2 h".
  function formatDuration(ms) {
    const seconds = Math.max(0, Math.round(ms / 1000));
    if (seconds < 120) return tf("{n} s", { n: seconds });
    const minutes = Math.round(seconds / 60);
    if (minutes < 120) return tf("{n} min", { n: minutes });
    return tf("{n} h", { n: Math.round(minutes / 60) });
  }

  function formatAge(ms) {
    return tf("{time} ago", { time: formatDuration(ms) });
  }

  // What the configuration says about how the page shows things and when it
  // warns; the defaults are the configuration's own until it has been read.
  const prefs = {
    unit: "c",
    dateFormat: "dmy",
    alerts: true,
    cpuThreshold: 80,
    gpuThreshold: 85,
    pollMs: 1000,
  };

  function toUnit(celsius) {
    return prefs.unit === "f" ? celsius * 9 / 5 + 32 : celsius;
  }

  function unitSymbol() {
    return prefs.unit === "f" ? "\u00b0F" : "\u00b0C";
  }

  function formatTemperature(value, digits) {
    const celsius = toNumber(value);
    return celsius === undefined ? DASH : toUnit(celsius).toFixed(digits) + " " + unitSymbol();
  }

  function pad(number) {
    return (number < 10 ? "0" : "") + number;
  }

  function formatClock(ms) {
    const d = new Date(ms);
    return pad(d.getHours()) + ":" + pad(d.getMinutes()) + ":" + pad(d.getSeconds());
  }

  // The configured date format, in every date the page shows; the clock in
  // 24 hours, which reads the same in every format.
  function formatTime(ms) {
    if (!isNumber(ms) || ms <= 0) return DASH;
    const d = new Date(ms);
    const day = pad(d.getDate());
    const month = pad(d.getMonth() + 1);
    const year = String(d.getFullYear());
    const date = prefs.dateFormat === "ymd" ? year + "-" + month + "-" + day
      : prefs.dateFormat === "mdy" ? month + "/" + day + "/" + year
      : day + "/" + month + "/" + year;
    return date + " " + formatClock(ms);
  }

  function make(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // Only a text that changed is set: one that did not keeps a selection in it.
  function setText(id, text) {
    const element = byId(id);
    if (element && element.textContent !== text) element.textContent = text;
  }

  // A list redrawn from a new answer keeps every element that shows the
  // same as before, and with it the focus and a selection in it: only the
  // nodes that changed are touched, a text that changed is set in place.
  function keepOrReplace(element, children) {
    const old = Array.from(element.childNodes);
    children.forEach(function (child, i) {
      if (i < old.length) reconcile(old[i], child);
      else element.appendChild(child);
    });
    for (let i = old.length - 1; i >= children.length; i--) old[i].remove();
  }

  function sameAttributes(a, b) {
    if (a.attributes.length !== b.attributes.length) return false;
    return Array.from(a.attributes).every(function (attribute) {
      return b.getAttribute(attribute.name) === attribute.value;
    });
  }

  function reconcile(old, fresh) {
    if (old.isEqualNode(fresh)) return;
    if (old.nodeType === Node.TEXT_NODE && fresh.nodeType === Node.TEXT_NODE) {
      old.textContent = fresh.textContent;
      return;
    }
    // Elements with listeners (buttons) are made afresh, never patched.
    if (old.nodeType !== Node.ELEMENT_NODE || fresh.nodeType !== Node.ELEMENT_NODE || old.tagName !== fresh.tagName ||
        old.tagName === "BUTTON" || !sameAttributes(old, fresh)) {
      old.replaceWith(fresh);
      return;
    }
    keepOrReplace(old, Array.from(fresh.childNodes));
  }

  // A note made of the page's words is kept as the way to say it, so that
  // it is said again in a language chosen after it was shown.
  const saying = new Set();

  function say(element, words) {
    if (!element) return;
    element.$words = words;
    if (typeof words === "function") saying.add(element);
    else saying.delete(element);
    const text = typeof words === "function" ? words() : words || "";
    if (element.textContent !== text || element.childElementCount > 0) element.replaceChildren(...[].concat(text));
  }

  function sayAgain() {
    saying.forEach(function (element) {
      if (!element.isConnected) saying.delete(element);
      else say(element, element.$words);
    });
  }

  function showError(id, message) {
    const element = byId(id);
    if (!element) return;
    say(element, message);
    element.hidden = !element.textContent;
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
    let timer = null;
    if (typeof AbortController === "function") {
      const abort = new AbortController();
      init.signal = abort.signal;
      timer = setTimeout(function () {
        abort.abort();
      }, REQUEST_TIMEOUT_MS);
    }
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
            let detail = isObject(doc) && typeof doc.error === "string" ? doc.error : "status " + response.status;
            if (isObject(doc) && typeof doc.reason === "string" && doc.reason !== "" && doc.reason !== detail) detail += ": " + doc.reason;
            return { ok: false, doc: doc, error: detail, status: response.status };
          }
          if (!isObject(doc)) return { ok: false, doc: null, error: "unreadable answer", status: response.status };
          if (typeof doc.error === "string") {
            const reason = typeof doc.reason === "string" && doc.reason !== "" && doc.reason !== doc.error ? ": " + doc.reason : "";
            return { ok: false, doc: doc, error: doc.error + reason, status: response.status };
          }
          return { ok: true, doc: doc, error: "", status: response.status };
        });
      })
      .catch(function () {
        return { ok: false, doc: null, error: t("the service did not answer"), status: 0 };
      })
      .finally(function () {
        if (timer !== null) clearTimeout(timer);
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

  // The page's own words in Greek; a word missing here stays in English.
  const GREEK = {
    "Dashboard": "Πίνακας", "CPU": "Επεξεργαστής", "Memory": "Μνήμη", "GPU": "Κάρτα γραφικών", "Disk": "Δίσκος",
    "Network": "Δίκτυο", "Alerts": "Ειδοποιήσεις", "Health engine": "Μηχανή υγείας", "Settings": "Ρυθμίσεις",
    "Updates": "Ενημερώσεις", "Language": "Γλώσσα", "Health": "Υγεία", "Overall health": "Συνολική υγεία",
    "Learning stage": "Στάδιο εκμάθησης", "Learning progress": "Πρόοδος εκμάθησης", "Load": "Φορτίο",
    "Clock": "Συχνότητα", "Temperature": "Θερμοκρασία", "Power": "Ισχύς", "Voltage": "Τάση", "Fan": "Ανεμιστήρας",
    "Used": "Σε χρήση", "Available": "Διαθέσιμη", "Total": "Σύνολο", "Page file": "Αρχείο σελιδοποίησης",
    "Type": "Τύπος", "Video memory": "Μνήμη βίντεο", "Core clock": "Συχνότητα πυρήνα", "Storage": "Αποθήκευση",
    "Free": "Ελεύθερος", "Drives": "Δίσκοι", "Cores": "Πυρήνες", "Network adapters": "Κάρτες δικτύου",
    "Last 10 minutes": "Τελευταία 10 λεπτά", "Processes": "Διεργασίες", "Verdict": "Εκτίμηση",
    "Stage": "Στάδιο", "Progress": "Πρόοδος", "Confidence": "Βεβαιότητα", "Anomalies found": "Ανωμαλίες",
    "Degradation": "Φθορά", "Bottleneck": "Συμφόρηση", "Recommendations": "Συστάσεις",
    "Early warnings and alarms": "Έγκαιρες προειδοποιήσεις και συναγερμοί",
    "Failure predictions": "Προβλέψεις βλάβης", "Check for updates": "Έλεγχος για ενημερώσεις",
    "Install updates": "Εγκατάσταση ενημερώσεων", "No update available.": "Καμία διαθέσιμη ενημέρωση.",
    "Acknowledge": "Επιβεβαίωση", "Acknowledged": "Επιβεβαιώθηκε", "Dismiss (removes it)": "Απόρριψη (τη διαγράφει)",
    "Useful": "Χρήσιμη", "False alarm": "Ψευδής συναγερμός", "Feedback given": "Η γνώμη σας δόθηκε",
    "Why it matters": "Γιατί έχει σημασία", "How to fix it": "Πώς διορθώνεται",
    "Recommended action": "Προτεινόμενη ενέργεια", "What to do": "Τι να κάνετε", "No alerts": "Καμία ειδοποίηση",
    "live": "ζωντανά", "reconnecting\u2026": "επανασύνδεση\u2026", "connecting\u2026": "σύνδεση\u2026",
    "Good": "Καλή", "Monitoring": "Παρακολούθηση", "Warning": "Προειδοποίηση", "Critical": "Κρίσιμη",
    "Checking": "Έλεγχος", "info": "πληροφορία", "warning": "προειδοποίηση", "critical": "κρίσιμη",
    "emergency": "έκτακτη", "Processes by CPU": "Διεργασίες κατά επεξεργαστή",
    "Processes by memory": "Διεργασίες κατά μνήμη", "Processes by GPU": "Διεργασίες κατά κάρτα γραφικών",
    "Processes by disk": "Διεργασίες κατά δίσκο", "Processes by network": "Διεργασίες κατά δίκτυο",
    "Process": "Διεργασία", "State": "Κατάσταση", "Save": "Αποθήκευση", "Measured": "Μέτρηση",
    "threshold": "όριο", "Severity": "Σοβαρότητα", "Component": "Εξάρτημα", "Installed": "Εγκατεστημένη",
    "not installed": "δεν έχει εγκατασταθεί", "up to date": "ενημερωμένο", "update available": "υπάρχει ενημέρωση",
    "not checked yet": "δεν ελέγχθηκε ακόμη", "not known: the check failed": "άγνωστο: ο έλεγχος απέτυχε",
    "Received": "Λήψη", "Sent": "Αποστολή", "Connections": "Συνδέσεις", "Private": "Ιδιωτική",
    "Private working set": "Ιδιωτικό σύνολο εργασίας", "GPU memory": "Μνήμη γραφικών", "Engine": "Μονάδα",
    "Drive": "Δίσκος", "Read / write": "Ανάγνωση / εγγραφή", "Active": "Ενεργός", "Temp.": "Θερμ.",
    "Adapter": "Κάρτα", "Down": "Λήψη", "Up": "Αποστολή", "Latency": "Καθυστέρηση", "Address": "Διεύθυνση",
    "Gateway": "Πύλη",
    "Learning": "Εκμάθηση",
    "{n} s": "{n} δευτ.", "{n} min": "{n} λεπ.", "{n} h": "{n} ώρ.", "{time} ago": "πριν από {time}",
    "the service did not answer": "η υπηρεσία δεν απάντησε", " \u2265 {limit} threshold": " \u2265 όριο {limit}",
    "{used} of {limit} limit": "{used} από όριο {limit}", "{used} of {total}": "{used} από {total}",
    "No per-core load yet.": "Δεν υπάρχει ακόμη φορτίο ανά πυρήνα.", "Per-core loads as of {age}.": "Φορτία ανά πυρήνα, {age}.",
    "Core {n}": "Πυρήνας {n}", "Sort by": "Ταξινόμηση κατά", "The process list could not be read:": "Η λίστα διεργασιών δεν διαβάστηκε:",
    "As of {age} ({clock}).": "Κατάσταση {age} ({clock}).", "Failing (drive predicts failure)": "Αποτυγχάνει (ο δίσκος προβλέπει βλάβη)",
    "{n} reallocated": "{n} ανακατανεμημένοι", "{n} pending": "{n} σε αναμονή", "{n} media errors": "{n} σφάλματα μέσου",
    "{n} % worn": "{n} % φθορά", "(as of {age})": "(κατάσταση {age})", "Temperatures ({unit})": "Θερμοκρασίες ({unit})",
    "now": "τώρα", "no data": "χωρίς δεδομένα", "{name} {value} {age}": "{name} {value} {age}",
    "{name} now {value}": "{name} τώρα {value}", "(from {low} to {high})": "(από {low} έως {high})",
    "{caption}, last 10 minutes: {parts}.": "{caption}, τελευταία 10 λεπτά: {parts}.", "updated {clock}": "ενημέρωση {clock}",
    "no update for {time}": "καμία ενημέρωση για {time}", "not supported by this browser": "δεν υποστηρίζεται από αυτό το πρόγραμμα περιήγησης",
    "service {version}": "υπηρεσία {version}", "stage {n}": "στάδιο {n}",
    "Learning {percent} % of this stage": "Εκμάθηση {percent} % αυτού του σταδίου", "confidence {percent} %": "βεβαιότητα {percent} %",
    ": the verdict comes once the engine can judge.": ": η εκτίμηση έρχεται μόλις η μηχανή μπορεί να κρίνει.",
    "Not known now: {error}": "Άγνωστο τώρα: {error}", "Shown as of {time}.": "Όπως ήταν στις {time}.",
    "Data folder full ({free} MB free): the history is not being written.": "Ο φάκελος δεδομένων γέμισε ({free} MB ελεύθερα): το ιστορικό δεν γράφεται.",
    "Data folder full: the history is not being written.": "Ο φάκελος δεδομένων γέμισε: το ιστορικό δεν γράφεται.",
    "Database not open: {reason}.": "Η βάση δεδομένων δεν είναι ανοιχτή: {reason}.", "Database not open.": "Η βάση δεδομένων δεν είναι ανοιχτή.",
    "The database was damaged: it was set aside as {file} and a new one was made; the history before is in that file.": "Η βάση δεδομένων είχε βλάβη: φυλάχτηκε ως {file} και φτιάχτηκε νέα· το προηγούμενο ιστορικό είναι σε εκείνο το αρχείο.",
    "{n} of 100": "{n} στα 100", "(no unit given)": "(χωρίς μονάδα)", "Finding": "Εύρημα", "Measured {value}": "Μέτρηση {value}",
    "usual {value}": "συνήθως {value}", "first seen {time}": "πρώτη φορά {time}",
    "Part of the engine's report could not be read: {error}": "Μέρος της αναφοράς της μηχανής δεν διαβάστηκε: {error}",
    "{percent} % risk of failure": "{percent} % κίνδυνος βλάβης", "within {n} h": "μέσα σε {n} ώρ.",
    "{percent} % of full health": "{percent} % της πλήρους υγείας", "No bottleneck found.": "Δεν βρέθηκε συμφόρηση.",
    "No recommendation now.": "Καμία σύσταση τώρα.", "threshold {value}": "όριο {value}", "early warning": "έγκαιρη προειδοποίηση",
    "alarm": "συναγερμός", "Alert": "Ειδοποίηση", "The alert list could not be read: {error}": "Η λίστα ειδοποιήσεων δεν διαβάστηκε: {error}",
    "showing the list from {time}.": "εμφανίζεται η λίστα της {time}.", "{n} alerts need attention": "{n} ειδοποιήσεις θέλουν προσοχή",
    "New alert:": "Νέα ειδοποίηση:", "{n} new alerts, the first:": "{n} νέες ειδοποιήσεις, η πρώτη:",
    "Thank you: the engine learns from this.": "Ευχαριστούμε: η μηχανή μαθαίνει από αυτό.",
    "The service did not take this: {error}": "Η υπηρεσία δεν το δέχτηκε: {error}",
    "The settings could not be read: {error}": "Οι ρυθμίσεις δεν διαβάστηκαν: {error}", "no data yet": "χωρίς δεδομένα ακόμη",
    "(not a known choice)": "(άγνωστη επιλογή)", "Default: {value}": "Προεπιλογή: {value}", "Nothing changed.": "Τίποτα δεν άλλαξε.",
    "Not saved: {error}": "Δεν αποθηκεύτηκε: {error}", "Saved: {names}.": "Αποθηκεύτηκε: {names}.",
    "{names}: takes effect when the service next starts.": "{names}: ισχύει από την επόμενη εκκίνηση της υπηρεσίας.",
    "The language was not saved: {error}": "Η γλώσσα δεν αποθηκεύτηκε: {error}",
    "The installed versions could not be read: {error}": "Οι εγκατεστημένες εκδόσεις δεν διαβάστηκαν: {error}",
    "the service gave no reason": "η υπηρεσία δεν έδωσε αιτία", "the answer holds no update plan": "η απάντηση δεν έχει σχέδιο ενημέρωσης",
    "Checking\u2026": "Έλεγχος\u2026", "Checked at {time}.": "Ελέγχθηκε στις {time}.", "The check failed: {reason}": "Ο έλεγχος απέτυχε: {reason}",
    "The update did not start: {error}": "Η ενημέρωση δεν ξεκίνησε: {error}", "started": "ξεκίνησε",
    "List as of {clock} ({age}).": "Λίστα της {clock} ({age}).",
    "Another tab or window of this page holds the live view now: the lists in this tab are paused.":
      "Άλλη καρτέλα ή παράθυρο αυτής της σελίδας έχει τώρα τη ζωντανή προβολή: οι λίστες εδώ είναι σε παύση.",
    "Resume here": "Συνέχεια εδώ", "Progress in this stage": "Πρόοδος σταδίου", "Committed memory": "Δεσμευμένη μνήμη",
    "No drive reported yet.": "Δεν αναφέρθηκε ακόμη δίσκος.", "No adapter reported yet.": "Δεν αναφέρθηκε ακόμη κάρτα δικτύου.",
    "Charts need the charting library, which this page could not load.": "Τα γραφήματα θέλουν τη βιβλιοθήκη γραφημάτων, που η σελίδα δεν φόρτωσε.",
    "Load (%)": "Φορτίο (%)", "Disk (MB/s)": "Δίσκος (MB/s)", "Network (Mbit/s)": "Δίκτυο (Mbit/s)",
    "No process list yet.": "Δεν υπάρχει ακόμη λίστα διεργασιών.", "No process uses this now.": "Καμία διεργασία δεν το χρησιμοποιεί τώρα.",
    "No early warning or alarm.": "Καμία έγκαιρη προειδοποίηση ή συναγερμός.", "No failure predicted.": "Δεν προβλέπεται βλάβη.",
    "The decision pipeline is switched off; it records no early warning.": "Η διαδικασία αποφάσεων είναι κλειστή· δεν καταγράφει έγκαιρες προειδοποιήσεις.",
    "PID": "Αρ. διεργασίας", "Temperature unit": "Μονάδα θερμοκρασίας", "Date format": "Μορφή ημερομηνίας",
    "Raise alerts": "Ειδοποιήσεις ενεργές", "CPU temperature alert": "Όριο θερμοκρασίας επεξεργαστή",
    "GPU temperature alert": "Όριο θερμοκρασίας κάρτας γραφικών", "Sensor reading interval (ms)": "Διάστημα ανάγνωσης αισθητήρων (ms)",
    "General": "Γενικά", "Appearance": "Εμφάνιση", "English": "Αγγλικά", "Ελληνικά (Greek)": "Ελληνικά", "Celsius": "Κελσίου",
    "Fahrenheit": "Φαρενάιτ", "day/month/year": "ημέρα/μήνας/έτος", "month/day/year": "μήνας/ημέρα/έτος", "year-month-day": "έτος-μήνας-ημέρα",
    "Disk rates per process are not available on this system.": "Οι ρυθμοί δίσκου ανά διεργασία δεν είναι διαθέσιμοι σε αυτό το σύστημα.",
    "Takes effect when the service next starts.": "Ισχύει από την επόμενη εκκίνηση της υπηρεσίας.",
    "CPU health": "Υγεία επεξεργαστή", "Memory health": "Υγεία μνήμης", "GPU health": "Υγεία κάρτας γραφικών",
    "Storage health": "Υγεία αποθήκευσης", "Network health": "Υγεία δικτύου", "Thermal health": "Θερμική υγεία",
    "Good (overall health 85 % or more)": "Καλή (συνολική υγεία 85 % ή περισσότερο)",
    "Fair (overall health 70 to 85 %)": "Μέτρια (συνολική υγεία 70 έως 85 %)",
    "Degraded (overall health 50 to 70 %)": "Μειωμένη (συνολική υγεία 50 έως 70 %)",
    "Poor (overall health 30 to 50 %)": "Κακή (συνολική υγεία 30 έως 50 %)",
    "Critical (overall health under 30 %)": "Κρίσιμη (συνολική υγεία κάτω από 30 %)",
    "Read": "Ανάγνωση", "Write": "Εγγραφή", "Hottest drive": "Θερμότερος δίσκος", "CPU load": "Φορτίο επεξεργαστή",
    "Memory used": "Μνήμη σε χρήση", "GPU load": "Φορτίο κάρτας γραφικών", "Disk pressure": "Πίεση δίσκου",
    "Network pressure": "Πίεση δικτύου", "Health lost": "Απώλεια υγείας", "Model confidence": "Βεβαιότητα μοντέλου",
    "Suppress 7 days": "Σίγαση για 7 ημέρες", "A to Z": "Α έως Ω", "Z to A": "Ω έως Α", "highest first": "μεγαλύτερα πρώτα",
    "lowest first": "μικρότερα πρώτα", "threshold": "όριο", "anomaly": "ανωμαλία", "prediction": "πρόβλεψη",
    "degradation": "φθορά", "acknowledged": "επιβεβαιωμένη", "resolved": "επιλύθηκε", "suppressed": "σε σίγαση",
    "OK": "Εντάξει", "Caution": "Προσοχή", "Bad": "Κακή", "Unknown": "Άγνωστο", "None": "Καμία",
    "CPU temperature {value} is at or above its alert threshold of {limit}.":
      "Η θερμοκρασία του επεξεργαστή {value} έφτασε ή ξεπέρασε το όριο ειδοποίησης {limit}.",
    "GPU temperature {value} is at or above its alert threshold of {limit}.":
      "Η θερμοκρασία της κάρτας γραφικών {value} έφτασε ή ξεπέρασε το όριο ειδοποίησης {limit}.",
    "no version recorded": "δεν έχει καταγραφεί έκδοση",
    "on": "ενεργό", "off": "ανενεργό", "Initial Learning": "Αρχική εκμάθηση", "Pattern Discovery": "Εύρεση μοτίβων",
    "Behavior Profiling": "Καταγραφή συμπεριφοράς", "Deep Learning": "Βαθιά μάθηση",
    "Continuous Refinement": "Συνεχής βελτίωση",
    "last known": "τελευταίες γνωστές τιμές", "Security check": "Έλεγχος ασφάλειας", "safe": "ασφαλής",
    "being checked": "υπό έλεγχο", "suspicious": "ύποπτη",
    "{percent} % of full health a day": "{percent} % της πλήρους υγείας την ημέρα",
    "{name}: kept in whole degrees Celsius, {celsius} \u00b0C, shown as {shown}.":
      "{name}: αποθηκεύεται σε ακέραιους βαθμούς Κελσίου, {celsius} \u00b0C, και εμφανίζεται ως {shown}.",
  };

  function t(english) {
    return language === "el" && Object.prototype.hasOwnProperty.call(GREEK, english) ? GREEK[english] : english;
  }

  // A sentence with figures in it: the template is translated whole, then
  // its {names} filled in.
  function tf(template, values) {
    return t(template).replace(/\{(\w+)\}/g, function (whole, name) {
      return values && values[name] !== undefined ? String(values[name]) : whole;
    });
  }

  // The page's fixed words are kept in English on their elements and shown
  // in the chosen language.
  function translatePage() {
    document.querySelectorAll("[data-t]").forEach(function (element) {
      setWords(element, t(element.dataset.t));
    });
  }

  // An element's own words, set in place and only when they changed: a
  // selection in them outlives a redraw, and the note the page puts after a
  // card's heading while the stream is lost stays with it.
  function setWords(element, text) {
    if (!element) return;
    const first = element.firstChild;
    if (!first || first.nodeType !== Node.TEXT_NODE) {
      element.textContent = text;
      return;
    }
    if (first.data !== text) first.data = text;
    Array.from(element.childNodes).slice(1).forEach(function (node) {
      if (!(node.nodeType === Node.ELEMENT_NODE && node.classList.contains("lost-note"))) node.remove();
    });
  }

  function hasGreek(line) {
    return /[\u0370-\u03ff\u1f00-\u1fff]/.test(line);
  }

  // The lines of a service text in the chosen language; a text that has
  // none in it is shown in the language it has, never with its "EN:" or
  // "EL:" marks.
  function inLanguage(text) {
    if (typeof text !== "string") return "";
    const lines = text.split("\n");
    const strip = function (line) {
      return line.replace(/^E[NL]:\s?/, "");
    };
    const filled = function (line) {
      return line.trim() !== "";
    };
    const picked = lines
      .filter(function (line) {
        if (/^EL:\s?/.test(line)) return language === "el";
        if (/^EN:\s?/.test(line)) return language === "en";
        return language === "el" ? hasGreek(line) : !hasGreek(line);
      })
      .map(strip)
      .filter(filled);
    return picked.length > 0 ? picked.join("\n") : lines.map(strip).filter(filled).join("\n");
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

  // A figure: its text and, when the value is old, how old; with `limit`,
  // marked as at or above that threshold. Left alone when nothing changed,
  // so that a selection in it survives.
  function showFigure(id, section, key, formatter, limit) {
    const element = byId(id);
    if (!element) return;
    const value = keptValue(section, key);
    const at = keptAt(section, key);
    const text = value === undefined ? DASH : formatter(value);
    const stale = at !== undefined && Date.now() - at > STALE_MS && text !== DASH;
    const notes = [];
    if (limit !== undefined && text !== DASH) notes.push(["limit", tf(" \u2265 {limit} threshold", { limit: formatTemperature(limit, 0) })]);
    if (stale) notes.push(["age", " " + formatAge(Date.now() - at)]);
    element.classList.toggle("stale", stale);
    element.classList.toggle("over", limit !== undefined && text !== DASH);
    const shown = text + notes.map(function (note) {
      return note[1];
    }).join("");
    if (element.textContent === shown) return;
    // The value's own text stays when only its notes change (a figure that
    // turns old), so that a selection in it survives.
    const first = element.firstChild;
    if (first && first.nodeType === 3) {
      if (first.data !== text) first.data = text;
      while (first.nextSibling) first.nextSibling.remove();
    } else {
      element.textContent = text;
    }
    notes.forEach(function (note) {
      element.appendChild(make("small", note[0], note[1]));
    });
  }

  // The threshold a part's temperature has reached, if it has.
  function reachedThreshold(section, threshold) {
    const value = toNumber(keptValue(section, "temperatureCelsius"));
    return value !== undefined && value > 0 && value >= threshold ? threshold : undefined;
  }

  function temperature(value) {
    return formatTemperature(value, 1);
  }

  function unit(digits, suffix) {
    return function (value) {
      return format(value, digits, suffix);
    };
  }

  function renderCpu() {
    showFigure("cpu-load", "cpu", "utilizationPercent", unit(1, " %"));
    showFigure("cpu-clock", "cpu", "frequencyGhz", unit(2, " GHz"));
    showFigure("cpu-temp", "cpu", "temperatureCelsius", temperature, reachedThreshold("cpu", prefs.cpuThreshold));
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
    // The feed's "page file" is the commit charge against the commit limit
    // (memory plus swap): on Linux that is committed memory, not swap.
    showFigure("ram-committed", "ram", "pageFileUsageMb", function (used) {
      const total = keptValue("ram", "pageFileTotalMb");
      return total !== undefined ? tf("{used} of {limit} limit", { used: formatMegabytes(used), limit: formatMegabytes(total) })
        : formatMegabytes(used);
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
    showFigure("gpu-temp", "gpu", "temperatureCelsius", temperature, reachedThreshold("gpu", prefs.gpuThreshold));
    showFigure("gpu-vram", "gpu", "vramUsageMb", formatMegabytes);
    showFigure("gpu-clock", "gpu", "coreClockMhz", unit(0, " MHz"));
    showFigure("gpu-power", "gpu", "powerWatts", unit(1, " W"));
    setMeter("gpu-meter", keptValue("gpu", "utilizationPercent"));
  }

  function renderStorageSummary() {
    showFigure("storage-used", "storage", "totalUsedGB", function (used) {
      const total = keptValue("storage", "totalCapacityGB");
      return toNumber(total) > 0 ? tf("{used} of {total}", { used: formatGigabytes(used), total: formatGigabytes(total) })
        : formatGigabytes(used);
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
      if (hint) {
        hint.hidden = false;
        setText("cores-hint", t("No per-core load yet."));
      }
      return;
    }
    const stale = at !== undefined && Date.now() - at > STALE_MS;
    if (hint) {
      hint.hidden = !stale;
      const text = stale ? tf("Per-core loads as of {age}.", { age: formatAge(Date.now() - at) }) : t("No per-core load yet.");
      if (hint.textContent !== text) hint.textContent = text;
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
      const name = tf("Core {n}", { n: index });
      const figure = format(load, 0, " %");
      const label = cell.querySelector("b");
      const value = cell.querySelector("i");
      if (label.textContent !== name) label.textContent = name;
      if (value.textContent !== figure) value.textContent = figure;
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
    // A phone hides the table's head, and with it the sort buttons: a
    // choice of order stands above the rows there instead.
    this.sortChoice = null;
    if (this.sortable && this.table.parentElement) {
      const self = this;
      const label = make("label", "phone-sort");
      label.appendChild(make("span", "", t("Sort by")));
      this.sortChoice = make("select");
      this.sortChoice.id = tableId + "-sort";
      this.sortChoice.addEventListener("change", function () {
        const parts = self.sortChoice.value.split(":");
        self.sortKey = parts[0];
        self.descending = parts[1] === "desc";
        self.render();
      });
      label.appendChild(this.sortChoice);
      this.table.parentElement.before(label);
    }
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

  // Updates change the cells in place: a row, a cell or a heading that keeps
  // its text is left alone, so that focus and a selection in it survive.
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
    const headKey = columns.map(function (c) {
      return c.key;
    }).join("|") + "/" + language;
    if (!this.table.tHead || this.headKey !== headKey) {
      this.headKey = headKey;
      const head = make("thead");
      const headRow = make("tr");
      columns.forEach(function (column) {
        const cell = make("th", column.numeric ? "num" : "");
        if (self.sortable) {
          const button = make("button", "sort", t(column.title));
          button.type = "button";
          button.dataset.key = column.key;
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
          cell.textContent = t(column.title);
        }
        headRow.appendChild(cell);
      });
      head.appendChild(headRow);
      if (this.table.tHead) this.table.tHead.replaceWith(head);
      else this.table.prepend(head);
      if (this.sortChoice) {
        const choices = [];
        columns.forEach(function (column) {
          [["desc", column.numeric ? "highest first" : "Z to A"], ["asc", column.numeric ? "lowest first" : "A to Z"]]
            .forEach(function (order) {
              const option = make("option", "", t(column.title) + ", " + t(order[1]));
              option.value = column.key + ":" + order[0];
              choices.push(option);
            });
        });
        this.sortChoice.replaceChildren(...choices);
        const label = this.sortChoice.previousElementSibling;
        if (label) label.textContent = t("Sort by");
      }
    }
    if (this.sortChoice) {
      const chosen = this.sortKey + ":" + (this.descending ? "desc" : "asc");
      if (this.sortChoice.value !== chosen) this.sortChoice.value = chosen;
    }
    Array.from(this.table.tHead.rows[0].cells).forEach(function (cell, index) {
      const column = columns[index];
      const sorted = self.sortable && column && column.key === self.sortKey;
      const order = sorted ? (self.descending ? "descending" : "ascending") : null;
      if (order) {
        if (cell.getAttribute("aria-sort") !== order) cell.setAttribute("aria-sort", order);
      } else if (cell.hasAttribute("aria-sort")) {
        cell.removeAttribute("aria-sort");
      }
      const button = cell.querySelector("button.sort");
      if (button) {
        button.classList.toggle("down", sorted && self.descending);
        button.classList.toggle("up", sorted && !self.descending);
      }
    });
    let body = this.table.tBodies[0];
    if (!body) {
      body = make("tbody");
      this.table.appendChild(body);
    }
    while (body.rows.length > rows.length) body.lastElementChild.remove();
    rows.forEach(function (row, index) {
      let line = body.rows[index];
      if (!line) {
        line = make("tr");
        body.appendChild(line);
      }
      while (line.cells.length > columns.length) line.lastElementChild.remove();
      columns.forEach(function (column, position) {
        let cell = line.cells[position];
        if (!cell) {
          cell = make("td");
          line.appendChild(cell);
        }
        const className = column.numeric ? "num" : column.raw ? "raw" : "";
        if (cell.className !== className) cell.className = className;
        const text = column.text(row);
        if (cell.textContent !== text) cell.textContent = text;
        const label = t(column.title || "");
        if (cell.dataset.label !== label) cell.dataset.label = label;
      });
    });
  };

  // A sensor reading the source could not take comes as 0 in the full
  // snapshot: shown as not known.
  function temperatureColumn(key, title) {
    const column = numberColumn(key, title, 0, "");
    column.text = function (row) {
      return toNumber(row[key]) > 0 ? formatTemperature(row[key], 0) : DASH;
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

  // `raw`: the service's own text (a name, an address), shown as it came.
  function textColumn(key, title, raw) {
    return {
      key: key,
      title: title,
      raw: raw === true,
      value: function (row) {
        return textOr(row[key], "");
      },
      text: function (row) {
        return textOr(row[key], DASH);
      },
    };
  }

  // The service's security verdict on a process's program, in the page's words.
  const SECURITY_WORDS = { SAFE: "safe", CHECKING: "being checked", SUSPICIOUS: "suspicious" };

  function securityColumn() {
    const column = textColumn("state", "Security check");
    column.text = function (row) {
      const word = SECURITY_WORDS[textOr(row.state, "").toUpperCase()];
      return word ? t(word) : textOr(row.state, DASH);
    };
    return column;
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

  const NAME = textColumn("name", "Process", true);
  const PID = numberColumn("pid", "PID", 0, "");
  // Process rates of disk and network are MiB per second.
  const PROCESS_COLUMNS = {
    cpu: [NAME, PID, numberColumn("cpuPercent", "CPU", 1, " %"), kibColumn("memoryMb", "Memory"), securityColumn()],
    memory: [NAME, PID, kibColumn("memoryMb", "Memory"), kibColumn("privateMemoryMb", "Private"),
      kibColumn("privateWorkingSetMb", "Private working set"), numberColumn("cpuPercent", "CPU", 1, " %")],
    gpu: [NAME, PID, numberColumn("gpuPercent", "GPU", 1, " %"), kibColumn("gpuMemoryMb", "GPU memory"),
      textColumn("gpuEngine", "Engine", true), numberColumn("cpuPercent", "CPU", 1, " %")],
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

  // The service measures no disk rate per process: its disk list stays
  // empty, which is not the same as no process using the disk.
  const NOT_MEASURED = { disk: "Disk rates per process are not available on this system." };

  function showProcesses(view) {
    if (!processTable || !PROCESS_COLUMNS[view]) return;
    processTable.setColumns(PROCESS_COLUMNS[view], PROCESS_SORT[view]);
    setWords(byId("processes-title"), t(PROCESS_TITLES[view]));
    const list = processLists[view];
    const rows = list ? list.rows : [];
    processTable.show(rows);
    const empty = byId("processes-empty");
    if (empty) {
      empty.hidden = rows.length > 0;
      const text = t(!list ? "No process list yet." : NOT_MEASURED[view] || "No process uses this now.");
      if (empty.textContent !== text) empty.textContent = text;
    }
    showProcessAge(view);
    showError("processes-error", list && list.error ? t("The process list could not be read:") + " " + list.error : "");
  }

  // A list that stopped coming says how old it is.
  function showProcessAge(view) {
    const age = byId("processes-age");
    if (!age) return;
    const list = processLists[view];
    const old = list && list.at !== undefined ? Date.now() - list.at : 0;
    const text = list && list.at !== undefined && old > STALE_MS
      ? tf("As of {age} ({clock}).", { age: formatAge(old), clock: formatClock(list.at) }) : "";
    if (age.textContent !== text) age.textContent = text;
    age.hidden = text === "";
  }

  // The service dates a list from the scan that made it: on a busy machine
  // a scan takes many seconds, and a list answered while one runs is the
  // last finished one's. One that came already older than a live list may
  // be is dated from its scan; a younger one counts as live, from its
  // arrival.
  function takeProcesses(view, doc, now) {
    const rows = arrayOr(objectOr(doc).processes).filter(isObject);
    const scanned = toNumber(objectOr(doc).timestampMs);
    const at = now !== undefined && scanned > 0 && now - scanned > STALE_MS ? scanned : now;
    processLists[view] = { rows: rows, at: at, error: "" };
    if (currentView === view) showProcesses(view);
  }

  // The disk view's list is not pushed; it is asked for when the view is
  // shown. The service measures no disk rate per process here, so it is not
  // asked again and again for a list that stays empty. An empty list is no
  // figure that ages.
  function refreshDiskProcesses() {
    if (currentView !== "disk" || document.hidden) return;
    request("/api/processes/disk?limit=40").then(function (answer) {
      if (answer.ok) {
        const rows = arrayOr(objectOr(answer.doc).processes);
        takeProcesses("disk", answer.doc, rows.length > 0 ? Date.now() : undefined);
      }
      else {
        const old = processLists.disk;
        processLists.disk = { rows: old ? old.rows : [], at: old ? old.at : undefined, error: answer.error };
        if (currentView === "disk") showProcesses("disk");
      }
    });
  }

  // ---- drives and adapters ---------------------------------------------------

  function healthOf(drive) {
    if (drive.predictiveFailure === true) return t("Failing (drive predicts failure)");
    const status = textOr(drive.smartStatus, "");
    const known = { OK: "OK", Good: "Good", Caution: "Caution", Bad: "Bad", Unknown: "Unknown" };
    const parts = [];
    if (status) parts.push(known[status] ? t(known[status]) : status);
    const reallocated = toNumber(drive.reallocatedSectors);
    if (reallocated > 0) parts.push(tf("{n} reallocated", { n: reallocated }));
    const pending = toNumber(drive.pendingSectors);
    if (pending > 0) parts.push(tf("{n} pending", { n: pending }));
    const media = toNumber(drive.mediaErrors);
    if (media > 0) parts.push(tf("{n} media errors", { n: media }));
    const used = toNumber(drive.percentageUsed);
    if (used > 0) parts.push(tf("{n} % worn", { n: used.toFixed(0) }));
    return parts.length > 0 ? parts.join(", ") : DASH;
  }

  const DRIVE_COLUMNS = [
    {
      key: "deviceId", title: "Drive", raw: true,
      value: function (d) { return textOr(d.deviceId, ""); },
      text: function (d) {
        const model = textOr(d.model, "");
        return textOr(d.deviceId, DASH) + (model ? " \u00b7 " + model : "") + (d._stale ? " " + tf("(as of {age})", { age: d._stale }) : "");
      },
    },
    {
      key: "capacity", title: "Used", numeric: true,
      value: function (d) { return toNumber(d.usagePercent) || 0; },
      text: function (d) {
        const total = toNumber(d.totalGb);
        if (!(total > 0)) return DASH;
        return tf("{used} of {total}", { used: formatGigabytes(d.usedGb), total: formatGigabytes(total) }) +
          " (" + format(d.usagePercent, 0, " %") + ")";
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
    temperatureColumn("temperatureCelsius", "Temp."),
    { key: "health", title: "Health", value: healthOf, text: healthOf },
  ];

  const ADAPTER_COLUMNS = [
    {
      key: "adapterName", title: "Adapter", raw: true,
      value: function (a) { return textOr(a.adapterName, textOr(a.adapterId, "")); },
      text: function (a) {
        const name = textOr(a.adapterName, textOr(a.adapterId, DASH));
        const type = textOr(a.connectionType, "");
        return name + (type ? " \u00b7 " + type : "") + (a._stale ? " " + tf("(as of {age})", { age: a._stale }) : "");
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
        // "Gateway" is the service's word for the router it measured; any
        // other host is a name and stays as it is.
        return format(a.latencyMs, 0, " ms") + (host ? " (" + t(host) + ")" : "");
      },
    },
    textColumn("ipAddress", "Address", true),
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

  // The dashboard's stream carries neither the drives nor the per-core
  // loads: on the dashboard they come from the whole snapshot, at the
  // route's pace, and give the disk chart its points.
  let machineBusy = false;

  function refreshMachine() {
    if (machineBusy) return;
    machineBusy = true;
    request("/api/sensors").then(function (answer) {
      machineBusy = false;
      if (!answer.ok) return;
      const now = Date.now();
      const ram = objectOr(answer.doc.ram);
      remember("ram", knownFacts(ram, ["totalMb", "pageFileUsageMb", "pageFileTotalMb", "memoryType", "memorySpeed"]), now);
      const cores = arrayOr(objectOr(answer.doc.cpu).coreUsages).filter(function (v) {
        return toNumber(v) !== undefined;
      });
      if (cores.length > 0 && currentView !== "cpu") remember("cpu", { coreUsages: cores }, now);
      mergeRecords(drives, answer.doc.storageDevices, "deviceId", now);
      mergeRecords(adapters, answer.doc.networkAdapters, "adapterId", now);
      if (currentView === "dashboard") recordDrivePoints(arrayOr(answer.doc.storageDevices).filter(isObject), now);
      scheduleDraw();
    });
  }

  function refreshDashboardExtras() {
    if (currentView === "dashboard" && !document.hidden) refreshMachine();
  }

  // ---- charts ----------------------------------------------------------------

  const charts = {};
  const series = {};
  // Bumped with every point: a chart is drawn again only when a point came
  // or its time axis moved, and only while it can be seen.
  let seriesVersion = 0;

  function seriesOf(name) {
    return series[name] || (series[name] = []);
  }

  // A point after a gap of no figures first closes the line: an empty point
  // (y null) just after the last one, so the chart breaks there.
  function addPoint(name, at, value) {
    const number = toNumber(value);
    if (number === undefined) return;
    const points = seriesOf(name);
    const last = points.length > 0 ? points[points.length - 1] : null;
    if (last && at <= last.x) return;
    if (last && at - last.x > CHART_GAP_MS) points.push({ x: last.x + 1, y: null });
    points.push({ x: at, y: number });
    while (points.length > 0 && (points[0].x < at - CHART_WINDOW_MS || points[0].y === null)) points.shift();
    seriesVersion++;
  }

  // The newest figure of a series, and whether it is fresh enough to be
  // called "now".
  function newestPoint(name) {
    const points = seriesOf(name);
    for (let i = points.length - 1; i >= 0; i--) {
      if (points[i].y !== null) return points[i];
    }
    return null;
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
  const CHART_CAPTIONS = { load: "Load (%)", disk: "Disk (MB/s)", network: "Network (Mbit/s)" };

  function chartCaption(name) {
    return name === "temperature" ? tf("Temperatures ({unit})", { unit: unitSymbol() }) : t(CHART_CAPTIONS[name]);
  }

  function timeLabel(value) {
    const seconds = Math.round((Date.now() - value) / 1000);
    if (seconds <= 0) return t("now");
    return "-" + (seconds >= 60 ? tf("{n} min", { n: Math.round(seconds / 60) }) : tf("{n} s", { n: seconds }));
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
            // Temperatures are drawn from converted copies (see drawCharts).
            const data = name === "temperature" ? [] : seriesOf(line[0]);
            return { label: t(line[1]), data: data, borderColor: color, backgroundColor: color,
              borderWidth: 1.5, pointRadius: 0, pointHoverRadius: 0, tension: 0, spanGaps: false };
          }),
        },
        options: {
          animation: false,
          responsive: true,
          maintainAspectRatio: false,
          parsing: false,
          normalized: true,
          events: [],
          scales: {
            x: { type: "linear", ticks: { color: text, maxTicksLimit: 6, callback: timeLabel }, grid: { color: grid } },
            y: { beginAtZero: true, ticks: { color: text }, grid: { color: grid },
              suggestedMax: name === "load" ? 100 : undefined },
          },
          plugins: { legend: { labels: { color: text, boxWidth: 12 } }, tooltip: { enabled: false } },
        },
      });
      charts[name].$drawn = -1;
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
      chart.$drawn = -1;
    });
    drawCharts();
  }

  // The captions, the words and the charts that can be seen; a chart out
  // of view or unchanged since it was drawn is left alone.
  let chartsDrawnFor = "";

  function drawCharts() {
    const now = Date.now();
    // Temperatures only where the machine has a sensor for them.
    const temperatures = document.querySelector('[data-chart="temperature"]');
    if (temperatures) {
      const any = ["cpuTemp", "gpuTemp", "diskTemp"].some(function (name) {
        return seriesOf(name).length > 0;
      });
      temperatures.classList.toggle("no-data", !any);
    }
    const words = language + "|" + prefs.unit;
    if (words !== chartsDrawnFor) {
      chartsDrawnFor = words;
      document.querySelectorAll("[data-chart]").forEach(function (figure) {
        const caption = figure.querySelector("figcaption");
        if (caption) caption.textContent = chartCaption(figure.dataset.chart);
        const chart = charts[figure.dataset.chart];
        if (chart) {
          chart.data.datasets.forEach(function (dataset, index) {
            dataset.label = t(CHART_LINES[figure.dataset.chart][index][1]);
          });
          chart.$drawn = -1;
        }
      });
    }
    describeCharts();
    Object.keys(charts).forEach(function (name) {
      const chart = charts[name];
      if (!chart.canvas || !onView(chart.canvas) || chart.canvas.closest(".no-data")) return;
      const version = seriesVersion + "|" + words + "|" + Math.floor(now / 1000);
      if (chart.$drawn === version) return;
      chart.$drawn = version;
      if (name === "temperature") {
        // Kept in Celsius; drawn in the unit the settings ask for.
        chart.data.datasets.forEach(function (dataset, index) {
          dataset.data = seriesOf(CHART_LINES.temperature[index][0]).map(function (point) {
            return { x: point.x, y: point.y === null ? null : toUnit(point.y) };
          });
        });
      }
      chart.options.scales.x.min = now - CHART_WINDOW_MS;
      chart.options.scales.x.max = now;
      chart.update("none");
    });
  }

  const CHART_UNITS = { load: " %", disk: " MB/s", network: " Mbit/s" };

  // What each chart shows, in words: its last values and their range over
  // the window, for whoever cannot see the lines. "now" only of a figure
  // that is fresh; an older one says how old it is.
  function describeCharts() {
    const now = Date.now();
    Object.keys(CHART_LINES).forEach(function (name) {
      const figure = document.querySelector('[data-chart="' + name + '"]');
      if (!figure || !onView(figure) || figure.classList.contains("no-data")) return;
      const parts = CHART_LINES[name].map(function (line) {
        const points = seriesOf(line[0]).filter(function (p) {
          return p.y !== null;
        });
        const label = t(line[1]);
        if (points.length === 0) return label + ": " + t("no data");
        const show = function (value) {
          return name === "temperature" ? formatTemperature(value, 0) : value.toFixed(1) + CHART_UNITS[name];
        };
        let low = points[0].y;
        let high = points[0].y;
        points.forEach(function (p) {
          low = Math.min(low, p.y);
          high = Math.max(high, p.y);
        });
        const newest = points[points.length - 1];
        const old = now - newest.x;
        const latest = old > STALE_MS
          ? tf("{name} {value} {age}", { name: label, value: show(newest.y), age: formatAge(old) })
          : tf("{name} now {value}", { name: label, value: show(newest.y) });
        return latest + " " + tf("(from {low} to {high})", { low: show(low), high: show(high) });
      });
      const text = tf("{caption}, last 10 minutes: {parts}.", { caption: chartCaption(name), parts: parts.join("; ") });
      const canvas = figure.querySelector("canvas");
      if (canvas && canvas.getAttribute("aria-label") !== text) canvas.setAttribute("aria-label", text);
      const words = figure.querySelector(".chart-text");
      if (words && words.textContent !== text) words.textContent = text;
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
    recordDrivePoints(arrayOr(sensors.storageDevices).filter(isObject), now);
  }

  function recordDrivePoints(driveList, now) {
    if (driveList.length > 0) {
      let read = 0;
      let write = 0;
      let hottest;
      driveList.forEach(function (d) {
        read += toNumber(d.readSpeedMbps) || 0;
        write += toNumber(d.writeSpeedMbps) || 0;
        const t = toNumber(d.temperatureCelsius);
        // 0: no sensor (the whole snapshot writes every member).
        if (t !== undefined && t > 0 && (hottest === undefined || t > hottest)) hottest = t;
      });
      addPoint("diskRead", now, read);
      addPoint("diskWrite", now, write);
      addPoint("diskTemp", now, hottest);
    }
  }

  // ---- the telemetry stream --------------------------------------------------

  let lastUpdateAt = 0;
  let streamOpen = false;

  // The service streams one view for all its pages: the tab the user looks
  // at claims it (when shown, focused, reconnected). An update made for
  // another view means another tab holds it, and this tab's lists pause.
  let viewPostedAt = 0;
  let paused = false;

  function streamViewOf(view) {
    return HARDWARE_VIEWS.indexOf(view) >= 0 ? view : "dashboard";
  }

  function updateView(update, sensors) {
    const found = Object.keys(PROCESS_STREAM_KEYS).find(function (view) {
      return isObject(update[PROCESS_STREAM_KEYS[view]]);
    });
    if (found) return found;
    if (isObject(sensors.storageSummary)) return "dashboard";
    return "disk";
  }

  // A claim the service did not take (it was hung or gone) is made again
  // until one is taken, unless a later claim was made meanwhile.
  // A claim that got no answer may still reach the service later, after a
  // newer one (a service that was frozen takes the requests it held in any
  // order): an update for a view this tab claimed without an answer is taken
  // for that late claim, and this tab claims its own view once more. A view
  // another tab claimed is never one of those, and pauses this tab.
  let viewClaims = 0;
  const unansweredViews = new Set();

  function postView() {
    const claim = ++viewClaims;
    const view = streamViewOf(currentView);
    viewPostedAt = Date.now();
    postJson("/api/set-view", { view: view }).then(function (answer) {
      if (!answer.ok) unansweredViews.add(view);
      if (!answer.ok && claim === viewClaims) {
        setTimeout(function () {
          if (claim === viewClaims && !document.hidden) postView();
        }, RECONNECT_MS);
      }
    });
  }

  // Said only on the views that show the streamed figures: the alerts,
  // the engine, the settings and the updates do not depend on them.
  function setPaused(value) {
    paused = value;
    const note = byId("paused");
    if (note) note.hidden = !(value && HARDWARE_VIEWS.indexOf(currentView) >= 0);
  }

  function render(update) {
    const sensors = isObject(update) ? update.sensors : null;
    if (!isObject(sensors)) return;
    const now = Date.now();
    lastUpdateAt = now;
    const streamed = updateView(update, sensors);
    if (streamed === streamViewOf(currentView)) {
      setPaused(false);
    } else if (now - viewPostedAt > 2000) {
      if (unansweredViews.delete(streamed) && !document.hidden) postView();
      else setPaused(true);
    }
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
    showSensorStatus(sensors.sensorStatus);
    scheduleDraw();
    markStreamLost(false);
    setStatus();
    setText("updated", tf("updated {clock}", { clock: formatClock(now) }));
  }

  // Whether an element is on the view shown: its own and its parents'
  // data-in list the view. Read from the markup, so that asking forces no
  // layout.
  function onView(element) {
    for (let e = element; e && e !== document.body; e = e.parentElement) {
      if (e.dataset && e.dataset.in !== undefined && e.dataset.in.split(" ").indexOf(currentView) < 0) return false;
    }
    return !!element;
  }

  function onViewById(id) {
    return onView(byId(id));
  }

  // Figures and charts are drawn once for everything that came since the
  // last drawing: at the next frame (a hidden tab has none, and draws when
  // shown again), or within half a second where frames do not come.
  let drawPending = false;

  function drawNow() {
    if (!drawPending) return;
    drawPending = false;
    renderLive();
    drawCharts();
  }

  function scheduleDraw() {
    if (drawPending) return;
    drawPending = true;
    if (typeof requestAnimationFrame === "function" && !document.hidden) requestAnimationFrame(drawNow);
    setTimeout(drawNow, 500);
  }

  // The service goes on sending the sensor service's last readings while
  // that one does not answer, and then says how old they are: every
  // temperature, fan and clock shown is that old. Fresh readings say nothing.
  function showSensorStatus(text) {
    const note = byId("sensor-status");
    if (!note) return;
    const shown = typeof text === "string" ? text : "";
    if (note.textContent !== shown) note.textContent = shown;
    note.hidden = shown === "";
  }

  // What the view shows, and nothing it does not.
  function renderLive() {
    if (onViewById("cpu-card")) renderCpu();
    else if (onViewById("cores-card")) renderCores();
    if (onViewById("memory-card")) renderMemory();
    if (onViewById("gpu-card")) renderGpu();
    if (onViewById("storage-card")) renderStorageSummary();
    if (onViewById("drives-card")) renderDrives();
    if (onViewById("adapters-card")) renderAdapters();
    renderThresholds();
    if (PROCESS_COLUMNS[currentView]) showProcessAge(currentView);
  }

  // ---- temperature thresholds ------------------------------------------------

  // The page hosts the desktop's temperature alerts: a temperature at or
  // above its configured threshold is marked wherever it is shown and, with
  // alerts on, raises a warning over every view, whatever the engine learnt.
  function overThreshold() {
    const found = [];
    [["cpu", "CPU", prefs.cpuThreshold], ["gpu", "GPU", prefs.gpuThreshold]].forEach(function (part) {
      if (reachedThreshold(part[0], part[2]) === undefined) return;
      found.push(tf(part[1] + " temperature {value} is at or above its alert threshold of {limit}.",
        { value: formatTemperature(keptValue(part[0], "temperatureCelsius"), 1), limit: formatTemperature(part[2], 0) }));
    });
    return found;
  }

  function renderThresholds() {
    const found = overThreshold();
    const warning = byId("threshold-warning");
    if (!warning) return;
    const text = prefs.alerts ? found.join(" ") : "";
    if (warning.textContent !== text) warning.textContent = text;
    warning.hidden = text === "";
  }

  // Each card says its figures are the last known ones, in words that
  // follow the language.
  function markStreamLost(lost) {
    document.body.classList.toggle("stream-lost", lost);
    document.querySelectorAll("#live .card h2").forEach(function (heading) {
      let label = heading.querySelector(".lost-note");
      if (!lost) {
        if (label) label.remove();
        return;
      }
      if (!label) {
        label = make("span", "lost-note");
        heading.appendChild(label);
      }
      const text = " \u2013 " + t("last known");
      if (label.textContent !== text) label.textContent = text;
      label.hidden = false;
    });
  }

  // "live" only while updates come; a stream that is open but silent says
  // for how long it has been.
  function setStatus() {
    const status = byId("status");
    if (!status) return;
    const silent = lastUpdateAt > 0 ? Date.now() - lastUpdateAt : 0;
    let text;
    let live = false;
    if (!streamOpen) text = t(lastUpdateAt > 0 ? "reconnecting\u2026" : "connecting\u2026");
    else if (lastUpdateAt === 0) text = t("connecting\u2026");
    else if (silent > STALE_MS) text = tf("no update for {time}", { time: formatDuration(silent) });
    else {
      text = t("live");
      live = true;
    }
    if (status.textContent !== text) status.textContent = text;
    status.className = "status " + (live ? "live" : "offline");
  }

  function connect() {
    if (typeof EventSource === "undefined") {
      setText("status", t("not supported by this browser"));
      return;
    }
    const source = new EventSource("/api/stream");
    source.onopen = function () {
      streamOpen = true;
      // A service that restarted streams its default view: claim ours again.
      postView();
      setStatus();
    };
    source.onerror = function () {
      streamOpen = false;
      setStatus();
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
        setStatus();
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
    postView();
    setPaused(false);
    document.querySelectorAll("#views button").forEach(function (button) {
      const active = button.dataset.view === view;
      button.classList.toggle("active", active);
      if (active) button.setAttribute("aria-current", "page");
      else button.removeAttribute("aria-current");
    });
    document.body.dataset.view = view;
    document.querySelectorAll("[data-in]").forEach(function (element) {
      element.hidden = element.dataset.in.split(" ").indexOf(view) < 0;
    });
    const live = byId("live");
    if (live) live.hidden = HARDWARE_VIEWS.indexOf(view) < 0;
    if (PROCESS_COLUMNS[view]) showProcesses(view);
    if (view === "disk") refreshDiskProcesses();
    if (view === "dashboard") refreshMachine();
    if (view === "alerts") refreshAlerts();
    if (view === "engine") refreshEngine();
    if (view === "settings") loadSettings();
    if (view === "updates") refreshVersions();
    renderLive();
    // A chart shown again may have a new size: it is measured and drawn
    // whole at the next frame, whatever it drew before.
    Object.keys(charts).forEach(function (name) {
      charts[name].$drawn = -1;
    });
    drawCharts();
    if (typeof requestAnimationFrame === "function") {
      requestAnimationFrame(function () {
        Object.keys(charts).forEach(function (name) {
          const chart = charts[name];
          if (chart.canvas && onView(chart.canvas) && !chart.canvas.closest(".no-data")) {
            chart.resize();
            chart.$drawn = -1;
          }
        });
        drawCharts();
      });
    }
    if (history.replaceState) history.replaceState(null, "", "#" + view);
  }

  let serviceVersion = "";

  function showVersion() {
    request("/api/app/version").then(function (answer) {
      if (answer.ok && typeof answer.doc.version === "string") {
        serviceVersion = answer.doc.version;
        setText("version", tf("service {version}", { version: serviceVersion }));
      }
    });
  }

  // ---- health ----------------------------------------------------------------

  const VERDICTS = ["Good", "Monitoring", "Warning", "Critical", "Checking"];

  function showVerdict(id, word) {
    const verdict = byId(id);
    if (!verdict) return;
    const known = VERDICTS.indexOf(word) >= 0;
    verdict.textContent = known ? t(word) : DASH;
    verdict.className = "verdict" + (known ? " " + word.toLowerCase() : "");
  }

  // The progress the engine reports is of its current stage: it starts
  // again from 0 at each new stage, so the stage is said with it.
  function stageText(stage) {
    if (typeof stage.stageName !== "string" || stage.stageName === "") return DASH;
    return (isNumber(stage.stageNumber) ? tf("stage {n}", { n: stage.stageNumber }) + ": " : "") + t(stage.stageName);
  }

  // Until the engine can judge, its verdict is no verdict: "Checking", with
  // how far the learning has come, from the first sample on.
  function verdictOf(predictions) {
    if (!isObject(predictions)) return undefined;
    const stage = objectOr(predictions.learningStage);
    const start = objectOr(predictions.initializationStatus);
    const judged = stage.canMakePredictions === true && start.isInitializing !== true;
    return judged ? predictions.systemHealth : "Checking";
  }

  function learningText(predictions, status) {
    if (verdictOf(predictions) !== "Checking") return "";
    const fraction = toNumber(objectOr(status).learningProgress);
    const confidence = toNumber(objectOr(predictions).confidencePercentage);
    const parts = [];
    if (fraction !== undefined) {
      parts.push(tf("Learning {percent} % of this stage", { percent: Math.max(0, Math.min(100, fraction * 100)).toFixed(0) }));
    }
    if (confidence !== undefined) parts.push(tf("confidence {percent} %", { percent: confidence.toFixed(1) }));
    return (parts.length > 0 ? parts.join(", ") : t("Learning")) + t(": the verdict comes once the engine can judge.");
  }

  let healthBusy = false;
  let healthAgain = false;
  // When the health card last had all of its answers, and the last of each.
  let healthAt = 0;
  const healthDocs = { predictions: null, degradation: {}, status: {} };

  function showHealthCard() {
    const predictions = healthDocs.predictions;
    const degradation = healthDocs.degradation;
    const status = healthDocs.status;
    showVerdict("health-verdict", verdictOf(predictions));
    const learning = learningText(predictions, status);
    setText("health-learning", learning);
    const learningLine = byId("health-learning");
    if (learningLine) learningLine.hidden = learning === "";
    setText("health-stage", stageText(objectOr(objectOr(predictions).learningStage)));
    setText("health-overall", format(degradation.overall_health, 0, " %"));
    const fraction = toNumber(status.learningProgress);
    const percent = fraction === undefined ? undefined : Math.max(0, Math.min(100, fraction * 100));
    setText("health-progress", format(percent, 0, " %"));
    setMeter("health-progress-meter", percent);
  }

  function refreshHealth() {
    if (healthBusy) {
      healthAgain = true;
      return;
    }
    healthBusy = true;
    Promise.all([request("/api/health-predictions"), request("/api/degradation"), request("/api/che/status")])
      .then(function (answers) {
        // An answer that did not come leaves what the last one showed,
        // which the error line then dates.
        if (answers[0].ok) healthDocs.predictions = answers[0].doc;
        if (answers[1].ok) healthDocs.degradation = objectOr(answers[1].doc.degradation);
        if (answers[2].ok) healthDocs.status = answers[2].doc;
        showHealthCard();
        const failed = answers.filter(function (a) {
          return !a.ok;
        });
        if (failed.length === 0) healthAt = Date.now();
        showError("health-error", failed.length > 0 ? tf("Not known now: {error}", { error: failed[0].error }) +
          (healthAt ? ". " + tf("Shown as of {time}.", { time: formatTime(healthAt) }) : ".") : "");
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

  // The service's own state: a data folder too full to write history in,
  // a database that is not open. An unanswered question changes nothing
  // shown: the next answer does.
  let serviceStatus = null;

  function refreshServiceStatus() {
    request("/api/system-status").then(function (answer) {
      if (!answer.ok) return;
      serviceStatus = answer.doc;
      showServiceStatus();
    });
  }

  function showServiceStatus() {
    const doc = objectOr(serviceStatus);
    const full = doc.dataFolderFull === true;
    const free = toNumber(doc.dataFolderFreeBytes);
    const folder = full ? (free !== undefined && free > 0
      ? tf("Data folder full ({free} MB free): the history is not being written.", { free: Math.floor(free / 1048576) })
      : t("Data folder full: the history is not being written.")) : "";
    setText("data-folder", folder);
    const folderNote = byId("data-folder");
    if (folderNote) folderNote.hidden = folder === "";
    const closed = doc.databaseOpen === false;
    const reason = textOr(doc.databaseError, "");
    const setAside = textOr(doc.databaseSetAside, "");
    const database = closed ? (reason ? tf("Database not open: {reason}.", { reason: reason }) : t("Database not open."))
      : setAside ? tf("The database was damaged: it was set aside as {file} and a new one was made; the history before is in that file.", { file: setAside }) : "";
    setText("database-state", database);
    const databaseNote = byId("database-state");
    if (databaseNote) databaseNote.hidden = database === "";
  }

  // ---- the health engine's page ------------------------------------------------

  function addTerm(list, term, text) {
    list.appendChild(make("dt", "", t(term)));
    list.appendChild(make("dd", "", text));
  }

  // A measured value in the unit the service names, temperatures in the
  // unit of the settings.
  function formatWithUnit(value, units) {
    const number = toNumber(value);
    if (number === undefined) return DASH;
    switch (String(units || "").trim()) {
      case "C":
      case "\u00b0C":
      case "celsius":
        return formatTemperature(number, 1);
      case "%":
      case "percent":
        return number.toFixed(1) + " %";
      case "Mbps":
      case "Mbit/s":
        return number.toFixed(2) + " Mbit/s";
      case "MB/s":
        return number.toFixed(2) + " MB/s";
      case "MB":
        return formatMegabytes(number);
      case "GB":
        return formatGigabytes(number);
      case "score":
        return tf("{n} of 100", { n: number.toFixed(1) });
      case "ratio":
        return (number * 100).toFixed(0) + " %";
      case "":
        return number.toFixed(2) + " " + t("(no unit given)");
      default:
        return number.toFixed(2) + " " + units;
    }
  }

  // The engine's overall state, 0 (best) to 4, by its overall health.
  const SYSTEM_STATUS = ["Good (overall health 85 % or more)", "Fair (overall health 70 to 85 %)",
    "Degraded (overall health 50 to 70 %)", "Poor (overall health 30 to 50 %)", "Critical (overall health under 30 %)"];

  function systemStatusText(value) {
    const number = toNumber(value);
    if (number !== undefined && SYSTEM_STATUS[number] !== undefined) return t(SYSTEM_STATUS[number]);
    return typeof value === "string" && value !== "" ? value : DASH;
  }

  const COMPONENT_HEALTH = { cpu_health: "CPU health", memory_health: "Memory health", gpu_health: "GPU health",
    storage_health: "Storage health", network_health: "Network health", thermal_health: "Thermal health" };

  // The engine appends its model's confidence to a recommendation in its
  // own words; it is shown as a figure of its own.
  function splitConfidence(text) {
    const found = /\s*\(ML confidence: (\d+)%\)/.exec(text);
    if (!found) return { text: text, confidence: undefined };
    return { text: text.replace(found[0], ""), confidence: Number(found[1]) };
  }

  function humanise(key) {
    const words = String(key).replace(/_/g, " ").replace(/([a-z])([A-Z])/g, "$1 $2").toLowerCase();
    return words.charAt(0).toUpperCase() + words.slice(1);
  }

  function recordItem(record) {
    const item = make("li", "record " + (record.tier === "alarm" ? "alarm" : "early"));
    const head = make("div", "alert-head");
    head.appendChild(make("span", "severity " + (record.tier === "alarm" ? "critical" : "warning"),
      t(record.tier === "alarm" ? "alarm" : "early warning")));
    head.appendChild(make("strong", "raw", textOr(record.summary, textOr(record.metricName, t("Finding")))));
    head.appendChild(make("span", "component raw", [textOr(record.componentType, ""), textOr(record.componentId, "")]
      .filter(Boolean).join(" \u00b7 ")));
    head.appendChild(make("time", "", formatTime(toNumber(record.lastUpdatedMs))));
    item.appendChild(head);
    const facts = make("p", "facts");
    const value = toNumber(record.metricValue);
    const reference = toNumber(record.referenceValue);
    const units = textOr(record.metricUnits, "");
    const parts = [];
    if (value !== undefined) parts.push(tf("Measured {value}", { value: formatWithUnit(value, units) }));
    if (reference !== undefined) parts.push(tf("usual {value}", { value: formatWithUnit(reference, units) }));
    if (toNumber(record.confidence) !== undefined) {
      parts.push(tf("confidence {percent} %", { percent: (toNumber(record.confidence) * 100).toFixed(0) }));
    }
    if (toNumber(record.firstDetectedMs)) parts.push(tf("first seen {time}", { time: formatTime(toNumber(record.firstDetectedMs)) }));
    facts.textContent = parts.join(" \u00b7 ");
    item.appendChild(facts);
    if (typeof record.description === "string") item.appendChild(make("p", "message", inLanguage(record.description)));
    if (typeof record.recommendedAction === "string") {
      item.appendChild(labelled(t("What to do"), inLanguage(record.recommendedAction)));
    }
    return item;
  }

  function labelled(label, text) {
    const block = make("div", "explain");
    block.appendChild(make("h4", "", label));
    block.appendChild(make("p", "", text));
    return block;
  }

  // Asking for the bottleneck makes the engine analyse afresh, and record
  // what it finds: never more often than its own analysis runs, once every
  // 20 samples (one sample per reading, a reading a second or slower).
  const BOTTLENECK_SAMPLES = 20;
  let bottleneckAnswer = null;
  let bottleneckAt = 0;
  let bottleneckAsked = null;

  function bottleneck() {
    const gap = BOTTLENECK_SAMPLES * Math.max(prefs.pollMs, 1000);
    if (bottleneckAsked) return bottleneckAsked;
    if (bottleneckAnswer && Date.now() - bottleneckAt < gap) return Promise.resolve(bottleneckAnswer);
    bottleneckAt = Date.now();
    bottleneckAsked = request("/api/bottleneck").then(function (answer) {
      bottleneckAnswer = answer;
      bottleneckAsked = null;
      return answer;
    });
    return bottleneckAsked;
  }

  // When the engine's page last had all of its answers.
  let engineAt = 0;

  // The engine's newest answers: drawn again from these when the language
  // changes, so that no word of the language before stays on the page until
  // the engine answers again. An older round that answers after a newer one
  // is not drawn over it.
  let engineAnswers = null;
  let engineAsked = 0;
  let engineShown = 0;

  function refreshEngine() {
    const asked = ++engineAsked;
    Promise.all([
      request("/api/health-predictions"),
      request("/api/che/status"),
      request("/api/degradation"),
      bottleneck(),
      request("/api/recommendations"),
      request("/api/che/decision-records"),
    ]).then(function (answers) {
      if (asked < engineShown) return;
      engineShown = asked;
      if (answers.every(function (a) {
        return a.ok;
      })) engineAt = Date.now();
      engineAnswers = answers;
      showEngine(answers);
    });
  }

  function showEngine(answers) {
    const failed = answers.filter(function (a) {
      return !a.ok;
    });
    showError("engine-error", failed.length > 0 ? tf("Part of the engine's report could not be read: {error}", { error: failed[0].error }) +
      (engineAt ? ". " + tf("Shown as of {time}.", { time: formatTime(engineAt) }) : ".") : "");

    const predictions = answers[0].ok ? answers[0].doc : null;
    if (predictions) {
      showVerdict("engine-verdict", verdictOf(predictions));
      const stage = objectOr(predictions.learningStage);
      setText("engine-stage", stageText(stage));
      setText("engine-stage-text", textOr(stage.stageDescription, DASH));
      setText("engine-confidence", format(predictions.confidencePercentage, 0, " %"));
      const list = byId("engine-predictions");
      const items = arrayOr(predictions.predictions).filter(isObject).map(function (p) {
        const item = make("li", "record");
        const probability = toNumber(p.failureProbability);
        item.appendChild(make("strong", "raw", textOr(p.componentName, textOr(p.componentType, t("Component")))));
        item.appendChild(make("span", "", " \u00b7 " + (probability === undefined ? DASH
          : tf("{percent} % risk of failure", { percent: (probability * 100).toFixed(0) })) +
          (toNumber(p.timeToFailureHours) > 0 ? " " + tf("within {n} h", { n: toNumber(p.timeToFailureHours) }) : "")));
        if (typeof p.recommendation === "string" && p.recommendation) item.appendChild(make("p", "message", inLanguage(p.recommendation)));
        return item;
      });
      if (list) keepOrReplace(list, items);
      const empty = byId("engine-predictions-empty");
      if (empty) empty.hidden = items.length > 0;
    }

    if (answers[1].ok) {
      const status = answers[1].doc;
      const fraction = toNumber(status.learningProgress);
      setText("engine-progress", fraction === undefined ? DASH : (fraction * 100).toFixed(0) + " %" +
        (typeof status.phase === "string" && status.phase ? " \u00b7 " + t(status.phase) : ""));
      setText("engine-anomalies", format(status.totalAnomaliesDetected, 0, ""));
    }

    const degradationList = byId("engine-degradation");
    if (degradationList && answers[2].ok) {
      const degradation = objectOr(answers[2].doc.degradation);
      const terms = make("dl");
      addTerm(terms, "Overall health", format(degradation.overall_health, 0, " %"));
      addTerm(terms, "State", systemStatusText(degradation.system_status));
      const lost = toNumber(degradation.degradation_rate);
      addTerm(terms, "Health lost", lost === undefined ? DASH : tf("{percent} % of full health a day", { percent: (lost * 100).toFixed(0) }));
      Object.keys(objectOr(degradation.components)).forEach(function (key) {
        addTerm(terms, COMPONENT_HEALTH[key] || humanise(key), format(degradation.components[key], 0, " %"));
      });
      keepOrReplace(degradationList, Array.from(terms.childNodes));
    }

    const bottleneckBox = byId("engine-bottleneck");
    if (bottleneckBox && answers[3].ok) {
      const list = arrayOr(answers[3].doc.bottlenecks).filter(isObject);
      const box = make("div");
      if (list.length === 0) box.appendChild(make("p", "hint", t("No bottleneck found.")));
      list.forEach(function (b) {
        const facts = make("dl");
        const advice = splitConfidence(typeof b.recommendation === "string" ? b.recommendation : "");
        addTerm(facts, "Component", t(textOr(b.component, DASH)));
        addTerm(facts, "Severity", toNumber(b.severity) === undefined ? DASH : tf("{n} of 100", { n: toNumber(b.severity).toFixed(1) }));
        // What the engine weighed: the loads in per cent, disk and
        // network as pressure scores.
        [["cpu_impact", "CPU load", "%"], ["memory_impact", "Memory used", "%"], ["gpu_impact", "GPU load", "%"],
          ["disk_impact", "Disk pressure", "score"], ["network_impact", "Network pressure", "score"]].forEach(function (field) {
          if (toNumber(b[field[0]]) !== undefined) addTerm(facts, field[1], formatWithUnit(b[field[0]], field[2]));
        });
        if (advice.confidence !== undefined) addTerm(facts, "Model confidence", advice.confidence + " %");
        box.appendChild(facts);
        if (advice.text) {
          box.appendChild(make("p", "message", inLanguage(advice.text)));
        }
        const factors = arrayOr(b.contributing_factors).filter(function (f) {
          return typeof f === "string";
        });
        if (factors.length > 0) {
          const ul = make("ul");
          factors.forEach(function (f) {
            ul.appendChild(make("li", "raw", f));
          });
          box.appendChild(ul);
        }
      });
      keepOrReplace(bottleneckBox, Array.from(box.childNodes));
    }

    const recommendations = byId("engine-recommendations");
    if (recommendations && answers[4].ok) {
      const items = arrayOr(answers[4].doc.recommendations).map(function (r) {
        return make("li", "message", inLanguage(typeof r === "string" ? r : textOr(objectOr(r).text, "")));
      });
      if (items.length === 0) items.push(make("li", "hint", t("No recommendation now.")));
      keepOrReplace(recommendations, items);
    }

    const records = byId("engine-records");
    if (records && answers[5].ok) {
      const doc = answers[5].doc;
      const all = arrayOr(doc.alarms).concat(arrayOr(doc.earlyWarnings)).filter(isObject);
      keepOrReplace(records, all.map(recordItem));
      const empty = byId("engine-records-empty");
      if (empty) {
        empty.hidden = all.length > 0;
        setText("engine-records-empty", t(doc.pipelineEnabled === false
          ? "The decision pipeline is switched off; it records no early warning."
          : "No early warning or alarm."));
      }
    }
  }

  // ---- alerts ----------------------------------------------------------------

  const SEVERITIES = ["info", "warning", "critical", "emergency"];
  // A fetched list that a pushed one overtook is older than what is shown.
  let alertsVersion = 0;
  let lastAlerts = null;
  let lastAlertsDoc = null;
  // The alerts seen so far: one not among them is new and announced.
  let seenAlerts = null;

  // Feedback is given once per alert; this browser remembers it, so that
  // the alert shows it as given after the page is loaded again.
  function feedbackGiven(id) {
    try {
      return window.localStorage.getItem("brenmoor.feedback." + id) || "";
    } catch (e) {
      return "";
    }
  }

  function rememberFeedback(id, feedback) {
    try {
      window.localStorage.setItem("brenmoor.feedback." + id, feedback);
    } catch (e) {
      // Without storage the feedback still went to the service.
    }
  }

  function actionButton(alert, label, action, item) {
    const button = make("button", "", t(label));
    button.type = "button";
    button.dataset.action = action;
    button.addEventListener("click", function () {
      actOnAlert(alert.id, action, item);
    });
    return button;
  }

  function severityOf(alert) {
    return SEVERITIES.indexOf(alert.severity) >= 0 ? alert.severity : "info";
  }

  // The unit of an alert's figures, as the service names it; an alert that
  // does not name one and is about a temperature is in degrees Celsius.
  function alertUnits(alert) {
    const units = textOr(alert.metricUnits, textOr(alert.units, ""));
    if (units) return units;
    const words = (textOr(alert.title, "") + " " + textOr(alert.alertType, "")).toLowerCase();
    return /temperat|hotter|thermal/.test(words) ? "C" : "";
  }

  // What the alert measured against its threshold, in their unit.
  function measuredText(alert) {
    const value = toNumber(alert.currentValue);
    const limit = toNumber(alert.thresholdValue);
    const units = alertUnits(alert);
    const parts = [];
    if (value !== undefined && value !== 0) parts.push(tf("Measured {value}", { value: formatWithUnit(value, units) }));
    if (limit !== undefined && limit !== 0) parts.push(tf("threshold {value}", { value: formatWithUnit(limit, units) }));
    return parts.join(" \u00b7 ");
  }

  function alertItem(alert) {
    const item = make("li", "alert");
    const severity = severityOf(alert);
    item.classList.add(severity);
    item.dataset.id = alert.id;

    const head = make("div", "alert-head");
    head.appendChild(make("span", "severity " + severity, t(severity)));
    // An early warning comes before an alarm would: said beside the severity.
    if (alert.tier === "early_warning") head.appendChild(make("span", "tag tier", t("early warning")));
    if (typeof alert.alertType === "string") head.appendChild(make("span", "tag", t(alert.alertType)));
    head.appendChild(make("strong", "title raw", textOr(alert.title, textOr(alert.component, t("Alert")))));
    const component = [textOr(alert.component, ""), textOr(alert.componentId, "")].filter(Boolean).join(" \u00b7 ");
    if (component) head.appendChild(make("span", "component raw", component));
    head.appendChild(make("time", "", formatTime(toNumber(alert.timestampMs))));
    if (alert.status && alert.status !== "active") head.appendChild(make("span", "tag", t(alert.status)));
    item.appendChild(head);

    const measured = measuredText(alert);
    if (measured) item.appendChild(make("p", "facts measured", measured));
    item.appendChild(make("p", "message", inLanguage(textOr(alert.message, ""))));
    if (typeof alert.whyImportant === "string" && alert.whyImportant) {
      item.appendChild(labelled(t("Why it matters"), inLanguage(alert.whyImportant)));
    }
    if (typeof alert.howToFix === "string" && alert.howToFix) {
      item.appendChild(labelled(t("How to fix it"), inLanguage(alert.howToFix)));
    }
    if (typeof alert.recommendedAction === "string" && alert.recommendedAction) {
      item.appendChild(labelled(t("Recommended action"), inLanguage(alert.recommendedAction)));
    }

    const actions = make("div", "alert-actions");
    const acknowledge = actionButton(alert, "Acknowledge", "acknowledge", item);
    if (alert.acknowledged === true) {
      acknowledge.disabled = true;
      acknowledge.textContent = t("Acknowledged");
    }
    actions.appendChild(acknowledge);
    actions.appendChild(actionButton(alert, "Dismiss (removes it)", "dismiss", item));
    actions.appendChild(actionButton(alert, "Suppress 7 days", "suppress", item));
    const given = feedbackGiven(alert.id);
    const useful = actionButton(alert, "Useful", "correct", item);
    const wrong = actionButton(alert, "False alarm", "incorrect", item);
    useful.disabled = wrong.disabled = given !== "";
    useful.classList.add("feedback");
    wrong.classList.add("feedback");
    if (given) (given === "correct" ? useful : wrong).setAttribute("aria-pressed", "true");
    actions.appendChild(useful);
    actions.appendChild(wrong);
    const note = make("span", "note action-note", given ? t("Feedback given") + ": " +
      t(given === "correct" ? "Useful" : "False alarm") + "." : "");
    note.setAttribute("aria-live", "polite");
    actions.appendChild(note);
    item.appendChild(actions);
    return item;
  }

  // Most severe first, then the newest.
  function alertOrder(a, b) {
    const bySeverity = SEVERITIES.indexOf(severityOf(b)) - SEVERITIES.indexOf(severityOf(a));
    if (bySeverity !== 0) return bySeverity;
    return (toNumber(b.timestampMs) || 0) - (toNumber(a.timestampMs) || 0);
  }

  function showAlerts(doc, error) {
    const list = byId("alerts");
    if (!list) return;
    if (error) {
      // What was shown stays, marked as possibly old; never "No alerts".
      showError("alerts-error", tf("The alert list could not be read: {error}", { error: error }) +
        (lastAlerts ? " \u2014 " + tf("showing the list from {time}.", { time: formatTime(lastAlerts) }) : "."));
      const empty = byId("alerts-empty");
      if (empty) empty.hidden = true;
      return;
    }
    showError("alerts-error", "");
    lastAlerts = Date.now();
    showAlertsAge();
    lastAlertsDoc = doc;
    const alerts = arrayOr(doc.alerts)
      .filter(function (alert) {
        return isObject(alert) && typeof alert.id === "string";
      })
      .sort(alertOrder);
    // An alert whose content did not change keeps its element, and with it
    // the focus and a selection in it.
    const old = new Map();
    Array.from(list.children).forEach(function (li) {
      old.set(li.dataset.id, li);
    });
    const items = alerts.map(function (alert) {
      const signature = JSON.stringify(alert) + "|" + language + "|" + prefs.dateFormat + "|" + prefs.unit + "|" + feedbackGiven(alert.id);
      const kept = old.get(alert.id);
      if (kept && kept.dataset.signature === signature) return kept;
      const item = alertItem(alert);
      item.dataset.signature = signature;
      return item;
    });
    Array.from(list.children).forEach(function (li) {
      if (items.indexOf(li) < 0) li.remove();
    });
    items.forEach(function (item, index) {
      if (list.children[index] !== item) list.insertBefore(item, list.children[index] || null);
    });
    const empty = byId("alerts-empty");
    if (empty) empty.hidden = items.length > 0;
    announceNewAlerts(alerts);
    showBadge(alerts);
  }

  // The badge counts what still needs attention: the alerts not acknowledged.
  function showBadge(alerts) {
    const badge = byId("alerts-count");
    if (!badge) return;
    const open = arrayOr(alerts).filter(function (alert) {
      return alert.acknowledged !== true;
    }).length;
    const text = String(open);
    if (badge.textContent !== text) badge.textContent = text;
    badge.hidden = open === 0 || !prefs.alerts;
    badge.setAttribute("aria-label", tf("{n} alerts need attention", { n: open }));
  }

  function announceNewAlerts(alerts) {
    const ids = alerts.map(function (alert) {
      return alert.id;
    });
    const fresh = seenAlerts === null ? [] : alerts.filter(function (alert) {
      return !seenAlerts.has(alert.id);
    });
    seenAlerts = new Set(ids.concat(seenAlerts ? Array.from(seenAlerts) : []));
    const notice = byId("alert-notice");
    if (!notice) return;
    // A notice whose alerts are all gone (dismissed) or acknowledged goes.
    const open = new Set(alerts.filter(function (alert) {
      return alert.acknowledged !== true;
    }).map(function (alert) {
      return alert.id;
    }));
    noticeIds = noticeIds.filter(function (id) {
      return open.has(id);
    });
    if (noticeIds.length === 0) notice.hidden = true;
    if (fresh.length === 0 || !prefs.alerts) return;
    noticeIds = fresh.map(function (alert) {
      return alert.id;
    });
    // The alert's title is the service's text, in the language it has.
    const count = fresh.length;
    const first = fresh[0];
    say(notice, function () {
      return [(count === 1 ? t("New alert:") : tf("{n} new alerts, the first:", { n: count })) + " ",
        make("span", "raw", textOr(first.title, textOr(first.component, t("Alert")))),
        " (" + t(severityOf(first)) + ")"];
    });
    notice.hidden = false;
  }

  // The alerts the notice speaks of.
  let noticeIds = [];

  function refreshAlerts() {
    const asked = ++alertsVersion;
    request("/api/alerts").then(function (answer) {
      if (asked !== alertsVersion) return;
      if (answer.ok) showAlerts(answer.doc, "");
      else showAlerts(null, answer.error);
    });
  }

  function actOnAlert(id, action, item) {
    const feedback = action === "correct" || action === "incorrect";
    const buttons = Array.from(item.querySelectorAll("button")).filter(function (button) {
      return !button.disabled && (!feedback || button.classList.contains("feedback"));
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
    if (feedback) {
      done = postJson("/api/che/anomaly-feedback", { anomalyId: id, feedback: action });
    } else {
      done = postJson("/api/alerts/" + encodeURIComponent(id) + "/" + action,
        action === "suppress" ? { days: SUPPRESS_DAYS } : {});
    }
    done.then(function (answer) {
      if (answer.ok) {
        if (feedback) {
          // Given once: the buttons stay off, and say which was given.
          rememberFeedback(id, action);
          say(note, function () {
            return t("Feedback given") + ": " + t(action === "correct" ? "Useful" : "False alarm") +
              ". " + t("Thank you: the engine learns from this.");
          });
          const pressed = item.querySelector('button[data-action="' + action + '"]');
          if (pressed) pressed.setAttribute("aria-pressed", "true");
        } else {
          refreshAlerts();
        }
        return;
      }
      // The list stays as it is, so that the note can be read.
      if (note) {
        say(note, function () {
          return tf("The service did not take this: {error}", { error: answer.error });
        });
        note.classList.add("error");
      }
      buttons.forEach(function (button) {
        button.disabled = false;
      });
    });
  }

  // ---- settings --------------------------------------------------------------

  const LABELS = {
    "settings.temperatureUnit": "Temperature unit",
    "config.dateFormat.label": "Date format",
    "settings.enableAlerts": "Raise alerts",
    "settings.cpuTempThreshold": "CPU temperature alert",
    "settings.gpuTempThreshold": "GPU temperature alert",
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
  // Kept in the file and the route, but not offered here: a tray, tooltips
  // and starting with a desktop session mean nothing to this service, and
  // the language has its one control at the top of the page.
  const NOT_OFFERED = ["START_WITH_WINDOWS", "SHOW_TRAY_ICON", "MINIMIZE_TO_TRAY", "SHOW_TOOLTIPS", "LANGUAGE"];
  // Stored in Celsius; shown and entered in the unit the page shows.
  const TEMPERATURE_SETTINGS = ["CPU_TEMP_THRESHOLD", "GPU_TEMP_THRESHOLD"];
  const AFTER_RESTART = { HARDWARE_POLL_MS: "Takes effect when the service next starts." };
  const SETTING_UNITS = { HARDWARE_POLL_MS: "ms", PROCESS_POLL_MS: "ms", UI_SSE_INTERVAL_MS: "ms" };

  function labelFor(key, fallback) {
    return LABELS[key] ? t(LABELS[key]) : t(humanise(fallback || key || ""));
  }

  // A setting by the name the form gives it.
  function settingName(key) {
    const option = arrayOr(objectOr(settings).options).find(function (o) {
      return isObject(o) && o.key === key;
    });
    return option ? labelFor(option.labelKey, key) : key;
  }

  let settings = null;

  // The configuration's answers may come in any order (a read sent after a
  // save can be answered before it, a service that was restarted answers
  // beside requests its former run still held): each says when the
  // service's run began (ms since the epoch) and how many saves of that run
  // came before it, and an answer older than the one applied is never
  // applied. A later run is newer whatever its count of saves.
  let configApplied = null;

  function configOrder(a, b) {
    return a.run !== b.run ? a.run - b.run : a.revision - b.revision;
  }

  function newerConfig(doc) {
    if (!isObject(doc) || !isNumber(doc.revision) || !isNumber(doc.run)) return configApplied === null;
    if (configApplied !== null && configOrder(doc, configApplied) < 0) return false;
    configApplied = { run: doc.run, revision: doc.revision };
    return true;
  }

  function configRequest(options) {
    return request("/api/config", options).then(function (answer) {
      answer.current = answer.ok && newerConfig(answer.doc);
      return answer;
    });
  }

  // When the settings shown were last read.
  let settingsAt = 0;

  function loadSettings() {
    configRequest().then(function (answer) {
      if (!answer.ok) {
        showError("settings-error", tf("The settings could not be read: {error}", { error: answer.error }) +
          (settingsAt ? ". " + tf("Shown as of {time}.", { time: formatTime(settingsAt) }) : "."));
        return;
      }
      showError("settings-error", "");
      if (answer.current) takeConfig(answer.doc);
    });
  }

  // The newest configuration: applied, and the form made from it (kept as
  // it is when it shows the same).
  function takeConfig(doc) {
    settingsAt = Date.now();
    applyConfig(doc);
    buildSettings(doc);
  }

  function optionValue(doc, option) {
    const values = objectOr(doc.values);
    const value = values[option.key];
    return typeof value === "string" ? value : textOr(option.defaultValue, "");
  }

  function configValue(doc, key) {
    const option = arrayOr(objectOr(doc).options).find(function (o) {
      return isObject(o) && o.key === key;
    });
    const value = objectOr(objectOr(doc).values)[key];
    if (typeof value === "string" && value !== "") return value;
    return option ? textOr(option.defaultValue, "") : "";
  }

  function wholeNumber(text, fallback) {
    const number = Number(text);
    return text !== "" && Number.isFinite(number) ? number : fallback;
  }

  // The configuration as the page applies it, then everything redrawn.
  function applyConfig(doc) {
    if (!isObject(doc)) return;
    prefs.unit = configValue(doc, "TEMP_UNIT") === "f" ? "f" : "c";
    const dateFormat = configValue(doc, "DATE_FORMAT");
    prefs.dateFormat = ["dmy", "mdy", "ymd"].indexOf(dateFormat) >= 0 ? dateFormat : "dmy";
    const alerts = configValue(doc, "ENABLE_ALERTS").toLowerCase();
    prefs.alerts = !(alerts === "false" || alerts === "0");
    prefs.cpuThreshold = wholeNumber(configValue(doc, "CPU_TEMP_THRESHOLD"), 80);
    prefs.gpuThreshold = wholeNumber(configValue(doc, "GPU_TEMP_THRESHOLD"), 85);
    prefs.pollMs = wholeNumber(configValue(doc, "HARDWARE_POLL_MS"), 1000);
    const notice = byId("alert-notice");
    if (notice && !prefs.alerts) notice.hidden = true;
    // A language chosen here whose save got no answer stays until an
    // answer newer than the one applied when it was chosen says otherwise.
    if (chosenLanguage && configOrder(doc, chosenLanguage) > 0) chosenLanguage = null;
    if (!chosenLanguage) setLanguage(configValue(doc, "LANGUAGE"), false);
    redrawAll();
  }

  function redrawAll() {
    translatePage();
    sayAgain();
    markStreamLost(document.body.classList.contains("stream-lost"));
    setText("updated", lastUpdateAt ? tf("updated {clock}", { clock: formatClock(lastUpdateAt) }) : t("no data yet"));
    if (serviceVersion) setText("version", tf("service {version}", { version: serviceVersion }));
    showHealthCard();
    showServiceStatus();
    if (processTable) processTable.render();
    if (driveTable) driveTable.render();
    if (adapterTable) adapterTable.render();
    renderLive();
    drawCharts();
    if (PROCESS_COLUMNS[currentView]) showProcesses(currentView);
    if (lastAlertsDoc) showAlerts(lastAlertsDoc, "");
    if (engineAnswers) showEngine(engineAnswers);
    if (currentView === "engine") refreshEngine();
    if (currentView === "updates") refreshVersions();
    setStatus();
  }

  function buildSettings(doc) {
    settings = doc;
    const form = byId("settings-form");
    if (!form) return;
    // The same settings shown the same way keep their form, and with it
    // what is typed, the focus and a selection in it.
    const signature = JSON.stringify(doc) + "|" + language + "|" + prefs.unit;
    if (form.dataset.signature === signature) return;
    form.dataset.signature = signature;
    const options = arrayOr(doc.options).filter(function (o) {
      return isObject(o) && typeof o.key === "string" && NOT_OFFERED.indexOf(o.key) < 0;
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
    const save = make("button", "primary", t("Save"));
    save.type = "submit";
    actions.appendChild(save);
    parts.push(actions);
    form.replaceChildren(...parts);
  }

  function settingField(doc, option) {
    const row = make("div", "field");
    const id = "setting-" + option.key;
    const inUnit = TEMPERATURE_SETTINGS.indexOf(option.key) >= 0;
    const label = make("label", "", labelFor(option.labelKey, option.key) + (inUnit ? " (" + unitSymbol() + ")" : ""));
    label.htmlFor = id;
    let value = optionValue(doc, option);
    let shownDefault = textOr(option.defaultValue, DASH);
    if (inUnit) {
      const celsius = Number(value);
      if (value !== "" && Number.isFinite(celsius)) value = String(Math.round(toUnit(celsius)));
      const byDefault = Number(option.defaultValue);
      if (Number.isFinite(byDefault)) shownDefault = String(Math.round(toUnit(byDefault))) + " " + unitSymbol();
    }
    let input;
    if (option.type === "enum") {
      input = make("select");
      arrayOr(option.options).forEach(function (choice) {
        if (typeof choice !== "string") return;
        const entry = make("option", "", CHOICES[choice] ? t(CHOICES[choice]) : choice);
        entry.value = choice;
        input.appendChild(entry);
      });
      // A value outside the choices (edited by hand) is shown as it is.
      if (arrayOr(option.options).indexOf(value) < 0) {
        const entry = make("option", "", value + " " + t("(not a known choice)"));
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
    if (inUnit) input.dataset.unit = prefs.unit;
    row.appendChild(label);
    row.appendChild(input);
    if (option.type === "boolean") shownDefault = t(option.defaultValue === "true" || option.defaultValue === "1" ? "on" : "off");
    else if (SETTING_UNITS[option.key] && shownDefault !== DASH) shownDefault += " " + SETTING_UNITS[option.key];
    let hint = tf("Default: {value}", { value: CHOICES[option.defaultValue] ? t(CHOICES[option.defaultValue]) : shownDefault });
    if (AFTER_RESTART[option.key]) hint += ". " + t(AFTER_RESTART[option.key]);
    const hintElement = make("small", "hint", hint);
    hintElement.id = id + "-hint";
    input.setAttribute("aria-describedby", hintElement.id);
    row.appendChild(hintElement);
    return row;
  }

  // A threshold stored in whole degrees Celsius, as the form shows it in
  // Fahrenheit.
  function shownFahrenheit(celsius) {
    return Math.round(celsius * 9 / 5 + 32);
  }

  // A threshold entered in Fahrenheit is stored in whole degrees Celsius.
  function storedValue(input, value) {
    if (input.dataset.unit !== "f" || value.trim() === "") return value;
    const fahrenheit = Number(value);
    return Number.isFinite(fahrenheit) ? String(Math.round((fahrenheit - 32) * 5 / 9)) : value;
  }

  function saveSettings(event) {
    event.preventDefault();
    const form = byId("settings-form");
    if (!form || !settings) return;
    const changes = {};
    const typed = {};
    form.querySelectorAll("[name]").forEach(function (input) {
      const value = input.type === "checkbox" ? String(input.checked) : input.value;
      if (value === input.dataset.original) return;
      typed[input.name] = value;
      changes[input.name] = storedValue(input, value);
    });
    const note = byId("settings-note");
    if (Object.keys(changes).length === 0) {
      if (note) {
        note.hidden = false;
        note.className = "note";
        say(note, function () {
          return t("Nothing changed.");
        });
      }
      return;
    }
    const save = form.querySelector("button[type=submit]");
    if (save) save.disabled = true;
    // The note of an earlier save would read as this one's until it answers.
    if (note) {
      say(note, "");
      note.hidden = true;
    }
    configRequest({
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(changes),
    }).then(function (answer) {
      if (save) save.disabled = false;
      if (!note) return;
      note.hidden = false;
      if (!answer.ok) {
        note.className = "note error";
        say(note, function () {
          return tf("Not saved: {error}", { error: answer.error });
        });
        return;
      }
      // Saved; what the form and the figures show is this answer's, unless
      // a later save has answered already.
      if (answer.current) takeConfig(answer.doc);
      note.className = "note ok";
      // A threshold typed in Fahrenheit is stored in whole degrees Celsius,
      // so what is shown back may differ from what was typed: said with
      // what was stored when it does (176 °F is 80 °C and reads back as
      // typed; 101 °F is stored as 38 °C and reads back as 100 °F).
      const inFahrenheit = Object.keys(changes).filter(function (key) {
        const input = form.querySelector('[name="' + key + '"]');
        return TEMPERATURE_SETTINGS.indexOf(key) >= 0 && input && input.dataset.unit === "f" && isNumber(Number(changes[key])) &&
          shownFahrenheit(Number(changes[key])) !== Number(typed[key]);
      });
      say(note, function () {
        const names = Object.keys(changes).map(settingName);
        const later = Object.keys(changes).filter(function (key) {
          return AFTER_RESTART[key];
        }).map(settingName);
        return [tf("Saved: {names}.", { names: names.join(", ") })].concat(inFahrenheit.map(function (key) {
          const celsius = Number(changes[key]);
          return tf("{name}: kept in whole degrees Celsius, {celsius} \u00b0C, shown as {shown}.",
            { name: settingName(key), celsius: celsius, shown: shownFahrenheit(celsius) + " \u00b0F" });
        }), later.length > 0 ? [tf("{names}: takes effect when the service next starts.", { names: later.join(", ") })] : [])
          .join(" ");
      });
    });
  }

  // The one language control: it shows the configured language and stores
  // the one chosen, for this page's words and the service's texts alike.
  let chosenLanguage = null;

  function setLanguage(value, store) {
    if (value !== "en" && value !== "el") return;
    const changed = value !== language;
    language = value;
    const select = byId("language");
    if (select) select.value = value;
    document.documentElement.lang = value;
    if (store) {
      chosenLanguage = configApplied ? { run: configApplied.run, revision: configApplied.revision } : null;
      configRequest({
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ LANGUAGE: value }),
      }).then(function (answer) {
        showError("language-error", answer.ok ? "" : function () {
          return tf("The language was not saved: {error}", { error: answer.error });
        });
        if (answer.ok && answer.current && isObject(answer.doc)) takeConfig(answer.doc);
      });
    }
    if (changed) redrawAll();
  }

  // ---- updates ---------------------------------------------------------------

  let versionsTable = null;
  let planTable = null;
  // The last check this page made: null before any, else {ok, reason}.
  let updateCheck = null;
  let versionsDoc = null;

  // The route gives a version only where one is recorded: the page it is
  // serving and a program found elsewhere than beside it have none, and are
  // not thereby missing.
  function versionState(row) {
    if (textOr(row.installed, "") === "") return "no version recorded";
    if (row.isLatest === false) return "update available";
    if (!updateCheck) return "not checked yet";
    return updateCheck.ok ? "up to date" : "not known: the check failed";
  }

  function showVersions() {
    if (!versionsDoc || !versionsTable) return;
    const doc = versionsDoc;
    const rows = Object.keys(doc)
      .filter(function (key) {
        return isObject(doc[key]);
      })
      .map(function (key) {
        const row = doc[key];
        return { name: key, installed: textOr(row.installed, DASH), latest: t(versionState(row)) };
      });
    versionsTable.show(rows);
  }

  function refreshVersions() {
    request("/api/version").then(function (answer) {
      if (!answer.ok) {
        showError("updates-error", tf("The installed versions could not be read: {error}", { error: answer.error }));
        return;
      }
      versionsDoc = answer.doc;
      showVersions();
    });
  }

  function showPlan(plan) {
    const components = arrayOr(objectOr(plan).components).filter(isObject);
    if (planTable) planTable.show(components);
    const wrap = byId("update-plan-wrap");
    if (wrap) wrap.hidden = components.length === 0;
    // "No update available" only as the answer of a check that worked.
    const empty = byId("update-plan-empty");
    if (empty) empty.hidden = components.length > 0 || !updateCheck || !updateCheck.ok;
    const apply = byId("update-apply");
    if (apply) apply.disabled = components.length === 0;
  }

  // Why a check failed, from whatever the answer says; "" when it worked.
  function checkFailure(answer) {
    if (!answer.ok) return withoutFailedPrefix(answer.error || t("the service did not answer"));
    const doc = answer.doc;
    const plan = objectOr(doc.updates);
    const failed = [doc, plan].find(function (part) {
      return part.ok === false || part.success === false || part.failed === true || part.status === "failed" ||
        typeof part.error === "string" || (typeof part.reason === "string" && part.reason !== "");
    });
    if (failed) {
      const words = [textOr(failed.error, ""), textOr(failed.reason, "")].filter(function (w, i, all) {
        return w !== "" && all.indexOf(w) === i;
      });
      return words.length > 0 ? withoutFailedPrefix(words.join(": ")) : t("the service gave no reason");
    }
    if (!isObject(doc.updates) || !Array.isArray(plan.components)) return t("the answer holds no update plan");
    return "";
  }

  // "The check failed: Update check failed: ..." says it twice.
  function withoutFailedPrefix(reason) {
    return reason.replace(/^\s*update check failed\s*[:.\-]?\s*/i, "");
  }

  function checkUpdates() {
    const button = byId("update-check");
    if (button) button.disabled = true;
    showError("updates-error", "");
    setText("update-result", t("Checking\u2026"));
    postJson("/api/update/check", {}).then(function (answer) {
      if (button) button.disabled = false;
      const reason = checkFailure(answer);
      updateCheck = { ok: reason === "", reason: reason, at: Date.now() };
      setText("update-result", reason ? "" : tf("Checked at {time}.", { time: formatTime(updateCheck.at) }));
      if (reason) {
        showError("updates-error", function () {
          return tf("The check failed: {reason}", { reason: reason });
        });
        showPlan(null);
      } else {
        showPlan(answer.doc.updates);
      }
      showVersions();
      refreshVersions();
    });
  }

  function applyUpdates() {
    const button = byId("update-apply");
    if (button) button.disabled = true;
    postJson("/api/update/apply", {}).then(function (answer) {
      if (!answer.ok) {
        showError("updates-error", function () {
          return tf("The update did not start: {error}", { error: answer.error });
        });
        if (button) button.disabled = false;
        return;
      }
      showError("updates-error", "");
      installing = true;
      const progressBox = byId("update-progress");
      if (progressBox) progressBox.hidden = false;
      setText("update-stage", t("started"));
    });
  }

  // An install's stages; a check's own ("checking", and the "failed" that
  // ends a check) are said by the check's answer, never as an install.
  const INSTALL_STAGES = ["downloading", "stoppingServices", "preparing", "applying", "restartingServices", "completed"];
  let installing = false;

  function showUpdateEvent(event) {
    if (!isObject(event)) return;
    if (INSTALL_STAGES.indexOf(event.stage) >= 0) installing = true;
    if (!installing) return;
    if (event.terminal === true) installing = false;
    const progressBox = byId("update-progress");
    if (progressBox) progressBox.hidden = false;
    const progress = toNumber(event.progress);
    if (progress !== undefined) setMeter("update-meter", progress * 100);
    const stage = textOr(event.stage, "");
    const text = stage + (event.componentId ? " \u00b7 " + event.componentId : "") + (event.message ? ": " + event.message : "");
    setText("update-stage", text || DASH);
    const log = byId("update-log");
    if (log && text) {
      const at = Date.parse(textOr(event.timestamp, ""));
      log.appendChild(make("li", stage === "failed" ? "error" : "", ((Number.isFinite(at) ? formatTime(at) : "") + " " + text).trim()));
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
      // A plan an earlier check left; an empty one says nothing of a check.
      if (isObject(doc) && isObject(doc.updates) && arrayOr(doc.updates.components).length > 0) showPlan(doc.updates);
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
      drawPending = true;
      drawNow();
    }
    if (PROCESS_COLUMNS[currentView]) showProcessAge(currentView);
    showAlertsAge();
    setStatus();
  }

  // The alerts come every few seconds: a list older than three of those
  // says how old it is.
  function showAlertsAge() {
    const old = lastAlerts ? Date.now() - lastAlerts : 0;
    const text = old > ALERTS_STALE_MS ? tf("List as of {clock} ({age}).", { clock: formatClock(lastAlerts), age: formatAge(old) }) : "";
    setText("alerts-age", text);
    const age = byId("alerts-age");
    if (age) age.hidden = text === "";
  }

  // The tab in front holds the service's one streamed view.
  function claimView() {
    if (!document.hidden) postView();
  }

  document.addEventListener("DOMContentLoaded", function () {
    processTable = new Table("processes", PROCESS_COLUMNS.cpu, "cpuPercent");
    driveTable = new Table("drives", DRIVE_COLUMNS, "deviceId", false);
    adapterTable = new Table("adapters", ADAPTER_COLUMNS, "adapterName", false);
    versionsTable = new Table("versions", [textColumn("name", "Component", true), textColumn("installed", "Installed", true),
      textColumn("latest", "State")], "name", false);
    planTable = new Table("update-plan", [textColumn("name", "Component", true), textColumn("installedVersion", "Installed", true),
      textColumn("availableVersion", "Available", true)], "name", false);

    document.querySelectorAll("#views button").forEach(function (button) {
      button.addEventListener("click", function () {
        selectView(button.dataset.view);
      });
    });
    const languageSelect = byId("language");
    if (languageSelect) {
      languageSelect.addEventListener("change", function () {
        setLanguage(languageSelect.value, true);
      });
    }
    const form = byId("settings-form");
    if (form) form.addEventListener("submit", saveSettings);
    const check = byId("update-check");
    if (check) check.addEventListener("click", checkUpdates);
    const apply = byId("update-apply");
    if (apply) apply.addEventListener("click", applyUpdates);
    const resume = byId("resume");
    if (resume) resume.addEventListener("click", postView);
    const notice = byId("alert-notice");
    if (notice) {
      notice.addEventListener("click", function () {
        notice.hidden = true;
        selectView("alerts");
      });
    }
    // An address changed by hand, or a link to a view, shows that view.
    window.addEventListener("hashchange", function () {
      const asked = location.hash.replace("#", "");
      if (asked !== currentView && document.querySelector('#views button[data-view="' + asked + '"]')) selectView(asked);
    });
    document.addEventListener("visibilitychange", claimView);
    window.addEventListener("focus", claimView);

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
    configRequest().then(function (answer) {
      if (answer.ok && answer.current) takeConfig(answer.doc);
    });
    showVersion();
    connect();
    refreshHealth();
    setInterval(refreshHealth, HEALTH_REFRESH_MS);
    refreshServiceStatus();
    setInterval(refreshServiceStatus, SERVICE_STATUS_MS);
    refreshAlerts();
    connectEvents();
    setInterval(refreshMachine, DRIVES_REFRESH_MS);
    setInterval(refreshDashboardExtras, DASHBOARD_EXTRAS_MS);
    setInterval(tick, 1000);
  });
})();
