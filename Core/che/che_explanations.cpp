/*
 * Turns a measured signal into English and Greek alarm text: a sentence on the effect, one on the
 * likely cause and one of advice. ComposeAlarmDescription builds all three for both languages,
 * while ComposeRecommendedAction needs the advice alone. Advice is sought first in the workload
 * table by process, tags and metric; when no row fits, the signal is sorted into a broad kind that
 * has its own default text. The functions share constant tables only and keep nothing between
 * calls, so they can be called in any order.
 */
#include "Core/che/che_explanations.h"

#include <array>
#include <charconv>
#include <cmath>
#include <set>

#include "Core/shared-utils/src/text/text.h"

namespace Brenmoor::CHE {

// Row order matters because process keywords overlap: the browsers stand in the video row and
// again in the memory row, the game launchers in the second row and the last. A narrower row must
// come before a wider one that would also match. Keywords must be lower-case, since they are
// searched for, case and all, in lower-cased text.
const std::vector<SolutionRule> kSolutionRules = {
    {{"vlc", "mpv", "potplayer", "chrome", "edge", "firefox", "netflix"},
     {"video", "decoder", "stream", "video_engine"},
     {"video", "video_engine"},
     "Possible solution: Enable hardware acceleration; reduce resolution/bitrate; pause background downloads; "
     "update GPU drivers.",
     "Πιθανή λύση: Ενεργοποιήστε επιτάχυνση υλικού· μειώστε ανάλυση/bitrate· παύστε λήψεις στο παρασκήνιο· "
     "ενημερώστε drivers GPU."},
    {{"steam", "epic", "battle.net", "valorant", "fortnite", "csgo", "dota", "game"},
     {"gpu_high", "cpu_high", "thermal"},
     {"gpu", "util", "temperature"},
     "Possible solution: Enable VSync/FPS cap; lower graphics; increase fan curve; improve case airflow.",
     "Πιθανή λύση: Ενεργοποιήστε VSync/όριο FPS· χαμηλώστε γραφικά· αυξήστε καμπύλη ανεμιστήρα· "
     "βελτιώστε ροή αέρα κουτιού."},
    {{"backup", "veeam", "acronis", "onedrive", "dropbox", "googledrive", "msmpeng", "defender"},
     {"disk_write", "scan", "sync"},
     {"disk", "io", "write"},
     "Possible solution: Schedule backups/scans off-hours; throttle I/O; exclude large media folders if appropriate.",
     "Πιθανή λύση: Προγραμματίστε backup/σαρώσεις εκτός ωραρίου· περιορίστε I/O· "
     "εξαιρέστε μεγάλους φακέλους πολυμέσων όπου ενδείκνυται."},
    {{"excel", "winword", "powerpnt"},
     {"memory_spike", "disk_read"},
     {"memory", "read"},
     "Possible solution: Disable unnecessary add-ins; optimize file; consider more RAM if frequent.",
     "Πιθανή λύση: Απενεργοποιήστε περιττά add-ins· βελτιστοποιήστε το αρχείο· "
     "εξετάστε αναβάθμιση RAM αν είναι συχνό."},
    {{"msiexec", "setup", "setuphost", "windowsupdate", "wuau"},
     {"install", "update"},
     {"disk", "cpu"},
     "Possible solution: Allow installer/update to finish; avoid heavy tasks concurrently; schedule updates off-hours.",
     "Πιθανή λύση: Αφήστε την εγκατάσταση/ενημέρωση να ολοκληρωθεί· αποφύγετε βαριές εργασίες παράλληλα· "
     "προγραμματίστε ενημερώσεις εκτός ωραρίου."},
    {{"chrome", "edge", "firefox"},
     {"memory", "tabs"},
     {"memory"},
     "Possible solution: Close or suspend unused tabs; disable heavy extensions; restart browser to release memory.",
     "Πιθανή λύση: Κλείστε/παγώστε ανενεργές καρτέλες· απενεργοποιήστε βαριές επεκτάσεις· "
     "επανεκκινήστε τον browser για αποδέσμευση μνήμης."},
    {{"teams", "zoom", "webex", "meet", "skype"},
     {"camera", "microphone", "video", "video_engine", "network_upload"},
     {"network", "upload", "video"},
     "Possible solution: Lower call resolution/framerate; enable hardware acceleration; close background apps; "
     "use wired network where possible.",
     "Πιθανή λύση: Μειώστε ανάλυση/ρυθμό καρέ κλήσης· ενεργοποιήστε επιτάχυνση υλικού· "
     "κλείστε εφαρμογές στο παρασκήνιο· προτιμήστε ενσύρματο δίκτυο."},
    {{"steam", "epic", "battle.net", "origin", "uplay", "gog", "rockstar"},
     {"prefetch", "preload", "download", "cache", "disk_write"},
     {"network", "disk", "io"},
     "Possible solution: Pause pre-loading; limit launcher bandwidth; schedule downloads off-hours; "
     "avoid concurrent heavy tasks.",
     "Πιθανή λύση: Παύση pre-loading· περιορίστε το εύρος ζώνης του launcher· προγραμματίστε λήψεις εκτός ωραρίου· "
     "αποφύγετε παράλληλες βαριές εργασίες."},
};

namespace {

// The values serve as indexes into kDefaultAdvice, so a kind that is added or moved needs its
// advice row at the same position.
enum class SignalKind { Cpu, Memory, Gpu, Disk, Network, Other };

// Both pointers refer to string literals, which live as long as the program, so nothing here is
// owned or freed.
struct DefaultAdvice {
  const char* en;
  const char* el;
};

// In SignalKind order.
constexpr std::array<DefaultAdvice, 6> kDefaultAdvice = {{
    {"Possible solution: Limit heavy background apps; enable FPS cap/VSync; review scheduled scans.",
     "Πιθανή λύση: Περιορίστε βαριές εφαρμογές στο παρασκήνιο· ενεργοποιήστε FPS cap/VSync· "
     "ελέγξτε προγραμματισμένες σαρώσεις."},
    {"Possible solution: Close memory-heavy apps; disable unneeded add-ins; consider adding RAM.",
     "Πιθανή λύση: Κλείστε εφαρμογές με υψηλή κατανάλωση μνήμης· απενεργοποιήστε περιττά add-ins· "
     "εξετάστε αναβάθμιση RAM."},
    {"Possible solution: Raise fan curve; clean dust; update drivers; reduce power/FPS; improve airflow.",
     "Πιθανή λύση: Αυξήστε την καμπύλη ανεμιστήρα· καθαρίστε σκόνη· ενημερώστε drivers· μειώστε power/FPS· "
     "βελτιώστε ροή αέρα."},
    {"Possible solution: Schedule backups/AV scans off-hours; throttle I/O; ensure free space & TRIM.",
     "Πιθανή λύση: Προγραμματίστε backup/σάρωση εκτός ωραρίου· περιορίστε I/O· εξασφαλίστε ελεύθερο χώρο & TRIM."},
    {"Possible solution: Limit large transfers; enable QoS/bandwidth caps; schedule off-hours.",
     "Πιθανή λύση: Περιορίστε μεγάλες μεταφορές· ενεργοποιήστε QoS/όρια εύρους· προγραμματίστε εκτός ωραρίου."},
    {"Possible solution: Monitor recurrence; inspect top processes; verify cooling and power settings.",
     "Πιθανή λύση: Παρακολουθήστε επανεμφάνιση· ελέγξτε κορυφαίες διεργασίες· επαληθεύστε ψύξη και τροφοδοσία."},
}};

// The service never names itself, its sensor service, its desktop host or
// its updater as the cause of a signal: by their file names on the other
// platform, found anywhere in the text,
constexpr std::array<const char*, 4> kOwnExecutables = {"brenmoorservice.exe", "brenmoor.exe",
                                                       "brenmoorlhmservice.exe", "brenmoorupdater.exe"};
// and by the names its programs have here, where a file name has no suffix
// to mark where it ends: the whole last part of the text, in any case (the
// process list shows a program by its file name; "brenmoor-cloud" or
// "brenmoorish" are other programs).
constexpr std::array<const char*, 4> kOwnPrograms = {"brenmoorservice", "brenmoor", "brenmoorlhmservice",
                                                    "brenmoorupdater"};

// Expects text that is already lower-cased. "/usr/bin/brenmoor" is recognised by its last part,
// while "/opt/brenmoor/other" is not, because only "other" is compared and the folder name does
// not count.
bool NamesOwnProgram(const std::string& lowered) {
  for (const char* name : kOwnExecutables) {
    if (lowered.find(name) != std::string::npos) return true;
  }
  // Either kind of slash ends a folder name. A text that ends in a slash leaves an empty last
  // part, which equals none of the names.
  const std::size_t slash = lowered.find_last_of("/\\");
  const std::string file = slash == std::string::npos ? lowered : lowered.substr(slash + 1);
  for (const char* name : kOwnPrograms) {
    if (file == name) return true;
  }
  return false;
}

// The search respects case, so callers lower the text first. An empty part is found in every text,
// so an empty keyword in a rule would match everything.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// An empty list gives false, not "no restriction"; a caller for whom no keywords means any text
// must test for that itself, as MatchSolutionRule does.
bool ContainsAny(const std::string& text, const std::vector<std::string>& parts) {
  for (const auto& part : parts) {
    if (Contains(text, part)) return true;
  }
  return false;
}

// Two decimals, a point and no grouping whatever the process locale says.
// A figure that is not a number has no digits to show.
std::string TwoDecimals(double value) {
  if (!std::isfinite(value)) return "n/a";
  // The largest double has 309 digits before the point; with a sign, the point and two decimals
  // that makes 313 characters, so the conversion cannot run out of room and its error code needs
  // no test.
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 2);
  // to_chars writes no terminating zero, so the end of the text has to come from result.ptr.
  return std::string(buffer, result.ptr);
}

// NaN would already fail the comparison with zero; the finite test is what keeps an infinite
// threshold out of the text.
bool HasThreshold(double threshold) { return std::isfinite(threshold) && threshold > 0.0; }

// Matches by substring, and the first test that hits decides, so a metric named "mem_io" counts as
// Memory although it also contains "io". Moving a test changes which default advice such signals
// get.
SignalKind ClassifySignal(const ExplanationContext& context) {
  const std::string c = brenmoor::text::ToLower(context.component);
  const std::string m = brenmoor::text::ToLower(context.metric);
  if (Contains(c, "cpu") || Contains(m, "cpu") || Contains(m, "util")) return SignalKind::Cpu;
  if (Contains(c, "memory") || Contains(m, "mem")) return SignalKind::Memory;
  if (Contains(c, "gpu")) return SignalKind::Gpu;
  if (Contains(c, "disk") || Contains(m, "io")) return SignalKind::Disk;
  if (Contains(c, "network")) return SignalKind::Network;
  return SignalKind::Other;
}

}  // namespace

// For component "cpu", metric "usage", value 93.456, units "%" and threshold 85 the English text
// is "Effect: cpu usage is 93.46 % (threshold ~85.00 %)." With a threshold of 0 the bracket is
// left out.
std::string DescribeEffect(const ExplanationContext& context, int language) {
  const bool english = language == kEnglish;
  std::string line = english ? "Effect: " : "Αποτέλεσμα: ";
  line += context.component + " " + context.metric;
  line += english ? " is " : " είναι ";
  line += TwoDecimals(context.value);
  if (!context.units.empty()) line += " " + context.units;
  if (HasThreshold(context.threshold)) {
    line += english ? " (threshold ~" : " (Όριο ~";
    line += TwoDecimals(context.threshold);
    if (!context.units.empty()) line += " " + context.units;
    line += ")";
  }
  line += ".";
  return line;
}

std::string DescribeCause(const ExplanationContext& context, int language) {
  const bool english = language == kEnglish;
  if (!context.topProcess.empty()) {
    // Only the test uses the lowered copy; the sentence shows the name as it came. One of the
    // service's own programs does not end the search here: control falls through to the detector,
    // then to the fixed text.
    if (!NamesOwnProgram(brenmoor::text::ToLower(context.topProcess))) {
      return (english ? "Cause: likely driven by process '" : "Αιτία: πιθανόν από τη διεργασία '") +
             context.topProcess + "'.";
    }
  }
  if (!context.detector.empty()) {
    return (english ? "Cause: detected by " : "Αιτία: ανιχνεύθηκε από ") + context.detector + ".";
  }
  return english ? "Cause: under investigation." : "Αιτία: υπό διερεύνηση.";
}

// Tries the rows from the top and drops a row at its first failed test. For "chrome.exe" with
// "memory" and "usage" and no tags, the video row passes on the process but fails on the metric,
// the next four fail on the process, and the browser memory row is returned.
std::pair<std::string, std::string> MatchSolutionRule(const ExplanationContext& context,
                                                      const std::vector<std::string>& tags) {
  // With no process known this is empty and none of the keywords can occur in it. As each row of
  // the table lists process keywords, the result is then two empty texts.
  const std::string process = brenmoor::text::ToLower(context.topProcess);
  // The colon keeps a keyword from matching across the join: "wifi" and "outbound" run together
  // would contain "io".
  const std::string subject = brenmoor::text::ToLower(context.component + ":" + context.metric);
  std::set<std::string> callerTags;
  for (const auto& tag : tags) callerTags.insert(brenmoor::text::ToLower(tag));
  for (const SolutionRule& rule : kSolutionRules) {
    if (!rule.processKeywords.empty() && !ContainsAny(process, rule.processKeywords)) continue;
    // A caller that gives no tags is not held to a row's tags; process and metric alone then
    // decide. Starting at true also skips the loop below.
    bool tagsMatch = rule.tags.empty() || callerTags.empty();
    for (auto tag = callerTags.begin(); !tagsMatch && tag != callerTags.end(); ++tag) {
      // The row's tag is looked for inside the caller's, not the other way round:
      // "disk_write_high" satisfies "disk_write", but "disk" does not.
      tagsMatch = ContainsAny(*tag, rule.tags);
    }
    if (!tagsMatch) continue;
    if (!rule.metricKeywords.empty() && !ContainsAny(subject, rule.metricKeywords)) continue;
    // The pointers become strings here, so a row must not leave either of them null.
    return {rule.adviceEn, rule.adviceEl};
  }
  return {};
}

std::string SuggestSolution(const ExplanationContext& context, const std::vector<std::string>& tags, int language) {
  auto [en, el] = MatchSolutionRule(context, tags);
  // Both languages are tested whichever is asked for, so a row with one text missing gives way to
  // the default advice in both, and the two versions never come from different sources.
  if (!en.empty() && !el.empty()) return language == kEnglish ? en : el;
  // The index needs no range check because ClassifySignal returns one of the six kinds, with Other
  // for whatever it does not recognise.
  const DefaultAdvice& advice = kDefaultAdvice[static_cast<std::size_t>(ClassifySignal(context))];
  return language == kEnglish ? advice.en : advice.el;
}

// Each language runs the rule search anew, but with the same context and tags, so the English and
// Greek advice come from the same row.
std::string ComposeAlarmDescription(const ExplanationContext& context, const std::string& extra,
                                    const std::vector<std::string>& tags) {
  std::string text;
  text += DescribeEffect(context, kEnglish) + "\n";
  text += DescribeCause(context, kEnglish) + "\n";
  text += SuggestSolution(context, tags, kEnglish) + "\n";
  text += DescribeEffect(context, kGreek) + "\n";
  text += DescribeCause(context, kGreek) + "\n";
  text += SuggestSolution(context, tags, kGreek);
  // The extra text is added once and untranslated. The newline goes in front of it, so the
  // description does not end in an empty line when there is none.
  if (!extra.empty()) text += "\n" + extra;
  return text;
}

std::string ComposeRecommendedAction(const ExplanationContext& context, const std::vector<std::string>& tags) {
  return "EN: " + SuggestSolution(context, tags, kEnglish) + "\nEL: " + SuggestSolution(context, tags, kGreek);
}

}  // namespace Brenmoor::CHE
