-- A database as an earlier build left it: alerts without the decision
-- columns, sessions without heartbeat and termination, the engine's anomaly
-- memory and temporal patterns in their first layout, and some learned rows
-- that an upgrade must keep.
CREATE TABLE schema_version (
  version INTEGER PRIMARY KEY,
  applied_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
  description TEXT
);
INSERT INTO schema_version VALUES (1, 1600000000, 'Initial schema version');

CREATE TABLE alerts (
  alert_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
  timestamp INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
  component_type TEXT NOT NULL,
  component_id TEXT NOT NULL,
  alert_type TEXT NOT NULL,
  severity TEXT NOT NULL,
  title TEXT NOT NULL,
  description TEXT,
  status TEXT DEFAULT 'active'
);
INSERT INTO alerts (alert_id, timestamp, component_type, component_id, alert_type, severity, title)
  VALUES ('old-alert', 1600000100, 'CPU', 'CPU0', 'temperature', 'warning', 'CPU running hot');

CREATE TABLE machine_sessions (
  session_id INTEGER PRIMARY KEY AUTOINCREMENT,
  start_time INTEGER NOT NULL,
  end_time INTEGER,
  duration_seconds INTEGER,
  is_active INTEGER DEFAULT 1
);
INSERT INTO machine_sessions (start_time, end_time, duration_seconds, is_active)
  VALUES (1600000000, 1600003600, 3600, 0);

CREATE TABLE che_anomaly_memory (
  anomaly_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
  machine_id TEXT NOT NULL,
  timestamp INTEGER NOT NULL DEFAULT (strftime('%s', 'now')),
  anomaly_vector TEXT NOT NULL,
  context_state TEXT NOT NULL,
  confidence_score REAL NOT NULL,
  anomaly_type TEXT,
  user_feedback TEXT,
  false_positive INTEGER DEFAULT 0,
  CHECK (user_feedback IN (NULL, 'confirmed', 'false_positive', 'ignored'))
);
CREATE INDEX idx_che_anomalies_time ON che_anomaly_memory(timestamp DESC);
INSERT INTO che_anomaly_memory (anomaly_id, machine_id, timestamp, anomaly_vector, context_state,
                                confidence_score, anomaly_type, user_feedback)
  VALUES ('old-anomaly', 'local', 1600000200, '[0.9]', 'GAMING', 0.8, 'spike', 'confirmed');

CREATE TABLE che_temporal_patterns (
  pattern_id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(16)))),
  pattern_type TEXT NOT NULL,
  hour_of_day INTEGER,
  day_of_week INTEGER,
  occurrence_count INTEGER DEFAULT 1,
  confidence_score REAL DEFAULT 0.5,
  last_matched INTEGER DEFAULT (strftime('%s', 'now')),
  created_at INTEGER DEFAULT (strftime('%s', 'now')),
  CHECK (pattern_type IN ('daily', 'weekly', 'monthly', 'seasonal', 'custom'))
);
INSERT INTO che_temporal_patterns (pattern_id, pattern_type, hour_of_day, day_of_week, occurrence_count,
                                   confidence_score, last_matched, created_at)
  VALUES ('hour_9_cpu_20', 'daily', 9, 1, 12, 0.7, 1600000300, 1600000000);

CREATE TABLE che_cloud_stats (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  advice_success INTEGER DEFAULT 0,
  advice_failure INTEGER DEFAULT 0,
  advice_cache_hits INTEGER DEFAULT 0,
  advice_total_ms INTEGER DEFAULT 0,
  rollup_flushes INTEGER DEFAULT 0,
  rollup_states INTEGER DEFAULT 0,
  rollup_samples INTEGER DEFAULT 0,
  updated_at INTEGER DEFAULT (strftime('%s','now'))
);
INSERT INTO che_cloud_stats (id, advice_success, rollup_flushes, updated_at) VALUES (1, 7, 3, 1600000400);

CREATE TABLE che_adaptive_thresholds (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  component_type TEXT NOT NULL,
  metric_name TEXT NOT NULL,
  system_state TEXT NOT NULL,
  warning_threshold REAL,
  critical_threshold REAL,
  samples_collected INTEGER DEFAULT 0,
  mean_value REAL,
  std_deviation REAL,
  percentile_95 REAL,
  percentile_99 REAL,
  last_adjusted INTEGER DEFAULT (strftime('%s', 'now')),
  adjustment_count INTEGER DEFAULT 0,
  false_positive_count INTEGER DEFAULT 0,
  true_positive_count INTEGER DEFAULT 0,
  UNIQUE(component_type, metric_name, system_state)
);
INSERT INTO che_adaptive_thresholds (component_type, metric_name, system_state, warning_threshold,
                                     critical_threshold, samples_collected)
  VALUES ('CPU', 'temperature', 'IDLE', 58.5, 71.0, 5000);
