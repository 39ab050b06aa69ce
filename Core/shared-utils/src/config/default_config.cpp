/*
 * Spells out the default configuration file as a compile-time table, one row per line of the file.
 * Three small constexpr builders fill the rows, so that a row is a comment, an empty line or a key
 * with its default text. The rows first form a plain array whose length the compiler counts; that
 * count is compared with the one in the header before the rows are copied into the exported
 * std::array. Each text is a view of a string literal, so the table owns no memory and its texts
 * last as long as the process.
 */
#include "Core/shared-utils/src/config/default_config.h"

#include <iterator>

namespace Brenmoor {
namespace {

// Key and value stay empty views, so code that walks the table has to look at `kind` before it
// uses either of them.
constexpr DefaultConfigEntry Comment(std::string_view text) {
  return {DefaultConfigEntry::Kind::Comment, text, {}, {}};
}

// An empty text does not by itself mark a blank row, since CLOUD_CA_FILE has an empty default as
// well; the kind is what tells the two apart.
constexpr DefaultConfigEntry Blank() { return {DefaultConfigEntry::Kind::Blank, {}, {}, {}}; }

// The value is text even for numbers and switches. It has a typed counterpart in ConfigSnapshot
// that the compiler does not compare with it, so a changed default has to be changed in both
// places: MAX_LOG_SIZE_MB "2" goes with maxLogSizeBytes = 2 * 1024 * 1024, and
// CHE_SPECIALIZE_THRESHOLD "0.50" with 0.5.
constexpr DefaultConfigEntry Key(std::string_view key, std::string_view value) {
  return {DefaultConfigEntry::Kind::Key, {}, key, value};
}

// The texts are written back verbatim, so "0.50" stays "0.50".
constexpr DefaultConfigEntry kRows[] = {
    Comment("# Brenmoor configuration file"),
    Comment("# Regenerated with grouped sections if missing."),
    Blank(),

    Comment("# === Networking & Streaming ==="),
    Comment("# HTTP_PORT selects the HTTP server port for the local UI/API (auto-updated when busy)."),
    Key("HTTP_PORT", "8123"),
    Comment("# GRPC_PORT is used by the desktop host to communicate with the service."),
    Key("GRPC_PORT", "50051"),
    Comment("# UI_SSE_INTERVAL_MS controls how often telemetry events stream to the browser (milliseconds)."),
    Key("UI_SSE_INTERVAL_MS", "1000"),
    Blank(),

    Comment("# === CHE Cloud Export (guardrails) ==="),
    Comment("# Opportunistic exports send compact hourly rollups a bit earlier when high-signal events occur."),
    Comment("# They are disabled automatically if limits are exceeded. Keep defaults unless instructed by support."),
    Key("OPPORTUNISTIC_EXPORT_ENABLE", "true"),
    Key("OPPORTUNISTIC_EXPORT_MIN_INTERVAL_S", "900"),
    Key("OPPORTUNISTIC_EXPORT_MAX_PER_DAY", "3"),
    Blank(),

    Comment("# === Cloud Connectivity (status) ==="),
    Comment("# The UI cloud icon shows whether Supabase is reachable recently."),
    Key("CLOUD_CONNECTIVITY_CHECK_INTERVAL_S", "60"),
    Key("CLOUD_CONNECTIVITY_TIMEOUT_MS", "2000"),
    Key("CLOUD_CONNECTIVITY_FRESH_MINUTES", "5"),
    Comment("# CLOUD_BACKEND_URL is the https address of the cloud backend (rollups, advice, priors)."),
    Key("CLOUD_BACKEND_URL", "https://cloud.brenmoor.invalid"),
    Comment("# CLOUD_CA_FILE names a PEM file of certificates the backend is checked against (empty: the system's store)."),
    Key("CLOUD_CA_FILE", ""),
    Blank(),

    Comment("# === Database retention (days) ==="),
    Comment("# 0 means keep everything; set positive values to enable pruning."),
    Comment("# SMART data keeps an anchor older than cutoff per drive."),
    Key("DB_RETAIN_SMART_DATA_DAYS", "30"),
    Key("DB_RETAIN_CHE_METRICS_DAYS", "0"),
    Key("DB_RETAIN_DEGRADATION_DAYS", "0"),
    Key("DB_RETAIN_SOFTWARE_CHANGES_DAYS", "0"),
    Key("DB_RETAIN_SESSIONS_DAYS", "0"),
    Comment("# CHE pipeline retention (hours) for analytics table che_alert_pipeline."),
    Key("DB_RETAIN_CHE_PIPELINE_HOURS", "2"),
    Blank(),

    Comment("# === Logging ==="),
    Comment("# LOG_LEVEL sets the global minimum level (TRACE, DEBUG, INFO, WARN, ERROR, FATAL, OFF)."),
    Key("LOG_LEVEL", "WARN"),
    Comment("# LOG_TO_FILES controls whether component logs write to disk."),
    Key("LOG_TO_FILES", "true"),
    Comment("# ENABLE_LOGGING_V2 should remain true; disabling stops component log files entirely."),
    Key("ENABLE_LOGGING_V2", "true"),
    Comment("# MAX_LOG_SIZE_MB and MAX_ARCHIVES control rotation limits."),
    Key("MAX_LOG_SIZE_MB", "2"),
    Key("MAX_ARCHIVES", "10"),
    Comment("# DEV_VERBOSE_CONSOLE mirrors logs to the console (for debugging sessions)."),
    Key("DEV_VERBOSE_CONSOLE", "false"),
    Comment("# DEV_SANDBOX blocks privileged operations for development and testing."),
    Key("DEV_SANDBOX", "false"),
    Blank(),

    Comment("# Component-specific log levels (use GLOBAL to inherit LOG_LEVEL)."),
    Comment("# Options: TRACE, DEBUG, INFO, WARN, ERROR, FATAL, OFF, GLOBAL."),
    Key("LOG_LEVEL_SERVICE_MAIN", "GLOBAL"),
    Key("LOG_LEVEL_SERVICE_ENGINE", "GLOBAL"),
    Key("LOG_LEVEL_CHE", "TRACE"),
    Key("LOG_LEVEL_DATABASE", "WARN"),
    Key("LOG_LEVEL_SENSORS", "GLOBAL"),
    Key("LOG_LEVEL_HTTP_SERVER", "GLOBAL"),
    Key("LOG_LEVEL_GRPC_SERVER", "GLOBAL"),
    Key("LOG_LEVEL_NETWORK", "GLOBAL"),
    Blank(),

    Comment("# === Hardware Features ==="),
    Comment("# Enable SMART (smartctl) probing for disk health. Set to false if causing issues."),
    Key("ENABLE_SMARTCTL", "true"),
    Comment("# Enable ETW-based per-process network monitoring (requires Admin; disable if unstable on your system)."),
    Key("ENABLE_NETWORK_ETW", "false"),
    Blank(),

    Comment("# === UI & Experience ==="),
    Comment("# Language codes: en (English), el (Greek)."),
    Key("SHOW_TRAY_ICON", "true"),
    Key("START_WITH_WINDOWS", "true"),
    Key("MINIMIZE_TO_TRAY", "true"),
    Key("SHOW_TOOLTIPS", "true"),
    Key("LANGUAGE", "en"),
    Comment("# DATE_FORMAT controls how dates are rendered in the UI: dmy, mdy, or ymd."),
    Key("DATE_FORMAT", "dmy"),
    Key("TEMP_UNIT", "c"),
    Blank(),

    Comment("# === Alerts & Thresholds ==="),
    Key("ENABLE_ALERTS", "true"),
    Key("ENABLE_CHE_DECISION_PIPELINE", "true"),
    Key("ENABLE_CHE_V3_EXPANSION", "true"),
    Key("CPU_TEMP_THRESHOLD", "80"),
    Key("GPU_TEMP_THRESHOLD", "85"),
    Key("HARDWARE_POLL_MS", "1000"),
    Key("PROCESS_POLL_MS", "2000"),
    Blank(),

    Comment("# === Advanced CHE Evolution (engineering) ==="),
    Comment("# Enable ALLOW_ADVANCED_CHE_TUNING only for engineering scenarios."),
    Key("ALLOW_ADVANCED_CHE_TUNING", "false"),
    Key("CHE_GROWTH_THRESHOLD", "0.35"),
    Key("CHE_PRUNE_THRESHOLD", "0.01"),
    Key("CHE_SPECIALIZE_THRESHOLD", "0.50"),
    Key("CHE_GROWTH_COOLDOWN_MS", "5000"),
    Key("CHE_MIN_NEURON_AGE_CYCLES", "500"),
    Key("CHE_GROWTH_WARMUP_PREDICTIONS", "500"),
    Blank(),
};

// Adding or removing a row, comment and Blank() rows included, means changing
// kDefaultConfigRowCount in the header too. Empty source lines between the groups do not count;
// just the Blank() rows do. Without this check a wrong count would still fail to compile below,
// but as a mismatch of two array types that does not name the cause.
static_assert(std::size(kRows) == kDefaultConfigRowCount, "the default file has a fixed number of rows");

}  // namespace

// std::to_array copies the rows into an array whose type carries their number, which is why the
// count has to match exactly. The initialiser is a constant expression, so the table is complete
// before any dynamic initialiser of another source file can read it. The extern declaration in the
// header gives this const object external linkage; without it the name would be local to this
// source file.
const std::array<DefaultConfigEntry, kDefaultConfigRowCount> kDefaultConfig = std::to_array(kRows);

}  // namespace Brenmoor
