/*
 * Checks the English and Greek texts that go with an alarm against expected strings written out in
 * full. The cases fill an ExplanationContext through the Context helper and hand it to the text
 * functions, which give an effect, a cause and a solution line per language.
 * ComposeAlarmDescription joins those lines, English block first, and puts evidence last if there
 * is some; ComposeRecommendedAction carries the solution alone in both languages. A change of
 * wording in the code under test has to be repeated here. The tests share nothing but constant
 * strings, so their order does not matter.
 */
#include "Core/che/che_explanations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Platform/sensor_pipe/sensor_protocol.h"

namespace {

using Brenmoor::CHE::ComposeAlarmDescription;
using Brenmoor::CHE::ComposeRecommendedAction;
using Brenmoor::CHE::DescribeCause;
using Brenmoor::CHE::DescribeEffect;
using Brenmoor::CHE::ExplanationContext;
using Brenmoor::CHE::kEnglish;
using Brenmoor::CHE::kGreek;
using Brenmoor::CHE::MatchSolutionRule;
using Brenmoor::CHE::SuggestSolution;

// The defaults stand for a part that is missing: no units, a threshold of 0 that is not written
// out, no process and no detector. Several neighbouring parameters are strings, so swapped
// arguments still compile. A case that needs only a process must pass units and threshold before
// it, as in Context("memory", "usage", 1, "", 0, "EXCEL.EXE").
ExplanationContext Context(std::string component, std::string metric, double value, std::string units = "",
                           double threshold = 0.0, std::string process = "", std::string detector = "") {
  ExplanationContext context;
  context.component = std::move(component);
  context.metric = std::move(metric);
  context.value = value;
  context.units = std::move(units);
  context.threshold = threshold;
  context.topProcess = std::move(process);
  context.detector = std::move(detector);
  return context;
}

// The processor advice in both languages. The label "Possible solution:" is part of the text and
// not added by the caller, so the tests compare it along with the advice.
const char* const kCpuEn =
    "Possible solution: Limit heavy background apps; enable FPS cap/VSync; review scheduled scans.";
const char* const kCpuEl =
    "Πιθανή λύση: Περιορίστε βαριές εφαρμογές στο παρασκήνιο· ενεργοποιήστε FPS cap/VSync· ελέγξτε "
    "προγραμματισμένες σαρώσεις.";

// Pins the joining as well as the wording: effect, cause and solution in English, then the same
// three in Greek, with one newline between lines. The value 92.5 is written as 92.50 and the
// threshold 80 as ~80.00, both followed by the unit.
TEST(ExplanationTextsTest, CpuDescriptionIsTheWholeSixLineText) {
  const auto context = Context("cpu", "usage", 92.5, "%", 80, "chrome.exe", "statistical");
  const std::string expected =
      "Effect: cpu usage is 92.50 % (threshold ~80.00 %).\n"
      "Cause: likely driven by process 'chrome.exe'.\n"
      "Possible solution: Limit heavy background apps; enable FPS cap/VSync; review scheduled scans.\n"
      "Αποτέλεσμα: cpu usage είναι 92.50 % (Όριο ~80.00 %).\n"
      "Αιτία: πιθανόν από τη διεργασία 'chrome.exe'.\n"
      "Πιθανή λύση: Περιορίστε βαριές εφαρμογές στο παρασκήνιο· ενεργοποιήστε FPS cap/VSync· ελέγξτε "
      "προγραμματισμένες σαρώσεις.";
  // Empty evidence adds nothing, not even a newline, so the text ends with the Greek solution.
  EXPECT_EQ(ComposeAlarmDescription(context, "", {}), expected);
  // Evidence is appended once, untranslated, on a line of its own after the Greek block.
  EXPECT_EQ(ComposeAlarmDescription(context, "z=4.2 over 12 samples", {}),
            expected + "\nz=4.2 over 12 samples");
  // The language mark comes before the solution's own label, giving "EN: Possible solution: ...".
  // The std::string is needed because two plain character pointers cannot be added.
  EXPECT_EQ(ComposeRecommendedAction(context, {}), std::string("EN: ") + kCpuEn + "\nEL: " + kCpuEl);
}

TEST(ExplanationTextsTest, EffectLineWritesTwoDecimalsAndOnlyARealThreshold) {
  struct Case {
    ExplanationContext context;
    const char* english;
    const char* greek;
  };
  const Case cases[] = {
      {Context("disk", "io", 12), "Effect: disk io is 12.00.", "Αποτέλεσμα: disk io είναι 12.00."},
      {Context("disk", "io", 12, "", -5), "Effect: disk io is 12.00.", "Αποτέλεσμα: disk io είναι 12.00."},
      {Context("gpu", "temperature", 1234.567, "C", 95), "Effect: gpu temperature is 1234.57 C (threshold ~95.00 C).",
       "Αποτέλεσμα: gpu temperature είναι 1234.57 C (Όριο ~95.00 C)."},
      {Context("memory", "used", 3, "", 2.5), "Effect: memory used is 3.00 (threshold ~2.50).",
       "Αποτέλεσμα: memory used είναι 3.00 (Όριο ~2.50)."},
      // A figure that is not a number has no digits; a NaN threshold is none.
      {Context("cpu", "usage", std::nan(""), "%", std::nan("")), "Effect: cpu usage is n/a %.",
       "Αποτέλεσμα: cpu usage είναι n/a %."},
      {Context("cpu", "usage", 5, "%", std::numeric_limits<double>::infinity()), "Effect: cpu usage is 5.00 %.",
       "Αποτέλεσμα: cpu usage είναι 5.00 %."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DescribeEffect(c.context, kEnglish), c.english);
    EXPECT_EQ(DescribeEffect(c.context, kGreek), c.greek);
    EXPECT_EQ(DescribeEffect(c.context, 7), c.greek) << "any language but 0 is Greek";
  }
}

// The product's programs are recognised by file name, whatever the case of the letters and with
// the folder cut off. DescribeCause then goes on as if no process were known: it names the
// detector, and without one says "under investigation". Other names are quoted as given, so
// Chrome.exe keeps its capital.
TEST(ExplanationTextsTest, CauseNeverNamesTheProductItself) {
  struct Case {
    std::string process;
    std::string detector;
    std::string english;
    std::string greek;
  };
  const Case cases[] = {
      {"BrenmoorService.exe", "statistical", "Cause: detected by statistical.",
       "Αιτία: ανιχνεύθηκε από statistical."},
      {"C:\\Tools\\brenmoor.exe", "statistical", "Cause: detected by statistical.",
       "Αιτία: ανιχνεύθηκε από statistical."},
      {"BRENMOORLHMSERVICE.EXE", "", "Cause: under investigation.", "Αιτία: υπό διερεύνηση."},
      {"Chrome.exe", "statistical", "Cause: likely driven by process 'Chrome.exe'.",
       "Αιτία: πιθανόν από τη διεργασία 'Chrome.exe'."},
      {"", "", "Cause: under investigation.", "Αιτία: υπό διερεύνηση."},
  };
  for (const Case& c : cases) {
    // Value, units and threshold are fillers here, as the cause line shows none of them.
    const auto context = Context("cpu", "usage", 1, "", 0, c.process, c.detector);
    EXPECT_EQ(DescribeCause(context, kEnglish), c.english) << c.process;
    EXPECT_EQ(DescribeCause(context, kGreek), c.greek) << c.process;
  }
}

// On this platform the service's programs have no ".exe": the service
// itself and its sensor child, as the process list names them (their file
// names), are never the cause either, nor its desktop host and updater;
// other programs whose names merely begin alike are.
TEST(ExplanationTextsTest, CauseNeverNamesTheServicesOwnProgramsHere) {
  // Taken from the protocol header, so that a renamed sensor child is tested under its new name
  // without an edit here.
  const std::string sensor_child = brenmoor::platform::sensor_protocol::kLHMExecutableName;
  struct Case {
    std::string process;
    bool named;
  };
  // The sensor child is tried bare and with a folder, since the process list may give either form
  // to compare. BrenmoorServiceHelper guards against matching by prefix: it begins with a hidden
  // name and must still be named.
  const Case cases[] = {
      {"BrenmoorService", false},
      {sensor_child, false},
      {"/opt/brenmoor/bin/" + sensor_child, false},
      {"brenmoorservice", false},
      {"Brenmoor", false},
      {"BrenmoorUpdater", false},
      {"brenmoor-cloud", true},
      {"BrenmoorServiceHelper", true},
      {"firefox", true},
  };
  for (const Case& c : cases) {
    // Every row passes a detector, so a hidden program gives a sentence that differs from the one
    // naming the process.
    const auto context = Context("cpu", "usage", 1, "", 0, c.process, "statistical");
    const std::string english = c.named ? "Cause: likely driven by process '" + c.process + "'."
                                        : std::string("Cause: detected by statistical.");
    const std::string greek = c.named ? "Αιτία: πιθανόν από τη διεργασία '" + c.process + "'."
                                      : std::string("Αιτία: ανιχνεύθηκε από statistical.");
    EXPECT_EQ(DescribeCause(context, kEnglish), english) << c.process;
    EXPECT_EQ(DescribeCause(context, kGreek), greek) << c.process;
  }
}

// Rules that depend on the process come first, and the default for the kind of signal fills in
// when none fits. The process alone does not decide: steam.exe gets the gaming text for a GPU
// temperature but the launcher text for a network download.
TEST(ExplanationTextsTest, FirstMatchingRuleOrTheDefaultOfTheSignalKind) {
  const std::string browserMemory =
      "Possible solution: Close or suspend unused tabs; disable heavy extensions; restart browser to release memory.";
  const std::string gaming =
      "Possible solution: Enable VSync/FPS cap; lower graphics; increase fan curve; improve case airflow.";
  const std::string launcher =
      "Possible solution: Pause pre-loading; limit launcher bandwidth; schedule downloads off-hours; avoid "
      "concurrent heavy tasks.";
  const std::string video =
      "Possible solution: Enable hardware acceleration; reduce resolution/bitrate; pause background downloads; "
      "update GPU drivers.";
  const std::string other =
      "Possible solution: Monitor recurrence; inspect top processes; verify cooling and power settings.";
  const std::string gpu =
      "Possible solution: Raise fan curve; clean dust; update drivers; reduce power/FPS; improve airflow.";
  const std::string disk =
      "Possible solution: Schedule backups/AV scans off-hours; throttle I/O; ensure free space & TRIM.";
  const std::string memory =
      "Possible solution: Close memory-heavy apps; disable unneeded add-ins; consider adding RAM.";
  const std::string network =
      "Possible solution: Limit large transfers; enable QoS/bandwidth caps; schedule off-hours.";
  struct Case {
    std::string process;
    std::string component;
    std::string metric;
    std::vector<std::string> tags;
    std::string english;
  };
  // Tags can keep a rule from matching: msedge.exe on the video engine without tags gets the video
  // text, while chrome.exe there with only cpu_high falls to the general one. The rows without a
  // process show the order of the defaults where two could fit: "GPU" with "Utilization" gets the
  // processor text, and "gpu disk" gets the GPU text, not the disk one.
  const Case cases[] = {
      {"chrome.exe", "memory", "usage", {}, browserMemory},
      {"chrome.exe", "memory", "usage", {"memory_spike"}, browserMemory},
      {"steam.exe", "gpu", "temperature", {}, gaming},
      {"steam.exe", "network", "download", {}, launcher},
      {"gamebar.exe", "gpu", "load", {}, gaming},
      {"msedge.exe", "video", "video_engine", {}, video},
      {"chrome.exe", "video", "video_engine", {"cpu_high"}, other},
      {"steam.exe", "gpu", "load", {"GPU_HIGH_LOAD"}, gaming},
      {"", "GPU", "Utilization", {}, kCpuEn},
      {"", "GPU", "clock", {}, gpu},
      {"", "gpu disk", "x", {}, gpu},
      {"", "Disk", "queue", {}, disk},
      {"", "Storage", "io_wait", {}, disk},
      {"", "Memory", "used", {}, memory},
      {"", "Network", "upload", {}, network},
      {"", "Fan", "rpm", {}, other},
  };
  for (const Case& c : cases) {
    const auto context = Context(c.component, c.metric, 1, "", 0, c.process);
    EXPECT_EQ(SuggestSolution(context, c.tags, kEnglish), c.english) << c.process << " " << c.component;
  }
  // An empty pair means that no rule matched. The defaults are not part of MatchSolutionRule, so
  // its caller has to deal with the empty strings.
  const auto noRule = MatchSolutionRule(Context("cpu", "usage", 1), {});
  EXPECT_TRUE(noRule.first.empty());
  EXPECT_TRUE(noRule.second.empty());
  // The first string is the English text and the second the Greek one. The process matches in
  // capitals, and the disk_read tag does not stop the rule although the component is memory.
  const auto office = MatchSolutionRule(Context("memory", "usage", 1, "", 0, "EXCEL.EXE"), {"disk_read"});
  EXPECT_EQ(office.first,
            "Possible solution: Disable unnecessary add-ins; optimize file; consider more RAM if frequent.");
  EXPECT_EQ(office.second,
            "Πιθανή λύση: Απενεργοποιήστε περιττά add-ins· βελτιστοποιήστε το αρχείο· εξετάστε αναβάθμιση RAM αν "
            "είναι συχνό.");
}

// The strings are compared as bytes, so this source must keep the encoding of the tables. A
// character that merely looks the same, such as another raised dot in place of the one used here,
// makes a row fail.
TEST(ExplanationTextsTest, GreekTextsComeFromTheTablesByteForByte) {
  struct Case {
    ExplanationContext context;
    std::string greek;
  };
  // The first three rows name a process and get the text of a rule; the other five have none and
  // get the default for their component. Fan has no default of its own and ends at the general
  // text.
  const Case cases[] = {
      {Context("network", "download", 1, "", 0, "Zoom.exe"),
       "Πιθανή λύση: Μειώστε ανάλυση/ρυθμό καρέ κλήσης· ενεργοποιήστε επιτάχυνση υλικού· κλείστε εφαρμογές στο "
       "παρασκήνιο· προτιμήστε ενσύρματο δίκτυο."},
      {Context("disk", "write", 1, "", 0, "OneDrive.exe"),
       "Πιθανή λύση: Προγραμματίστε backup/σαρώσεις εκτός ωραρίου· περιορίστε I/O· εξαιρέστε μεγάλους φακέλους "
       "πολυμέσων όπου ενδείκνυται."},
      {Context("cpu", "usage", 1, "", 0, "msiexec.exe"),
       "Πιθανή λύση: Αφήστε την εγκατάσταση/ενημέρωση να ολοκληρωθεί· αποφύγετε βαριές εργασίες παράλληλα· "
       "προγραμματίστε ενημερώσεις εκτός ωραρίου."},
      {Context("Memory", "usage", 1),
       "Πιθανή λύση: Κλείστε εφαρμογές με υψηλή κατανάλωση μνήμης· απενεργοποιήστε περιττά add-ins· εξετάστε "
       "αναβάθμιση RAM."},
      {Context("Network", "x", 1),
       "Πιθανή λύση: Περιορίστε μεγάλες μεταφορές· ενεργοποιήστε QoS/όρια εύρους· προγραμματίστε εκτός ωραρίου."},
      {Context("Disk", "x", 1),
       "Πιθανή λύση: Προγραμματίστε backup/σάρωση εκτός ωραρίου· περιορίστε I/O· εξασφαλίστε ελεύθερο χώρο & TRIM."},
      {Context("GPU", "x", 1),
       "Πιθανή λύση: Αυξήστε την καμπύλη ανεμιστήρα· καθαρίστε σκόνη· ενημερώστε drivers· μειώστε power/FPS· "
       "βελτιώστε ροή αέρα."},
      {Context("Fan", "x", 1),
       "Πιθανή λύση: Παρακολουθήστε επανεμφάνιση· ελέγξτε κορυφαίες διεργασίες· επαληθεύστε ψύξη και τροφοδοσία."},
  };
  for (const Case& c : cases) EXPECT_EQ(SuggestSolution(c.context, {}, kGreek), c.greek) << c.context.component;
}

// Six lines have five newlines between them, and evidence brings one more. The count alone could
// not tell a trailing newline from a missing line break, hence the separate look at the last
// character.
TEST(ExplanationTextsTest, DescriptionHasSixLinesWithoutTrailingNewline) {
  const auto context = Context("disk", "io", 12);
  const std::string six = ComposeAlarmDescription(context, "", {});
  EXPECT_EQ(std::count(six.begin(), six.end(), '\n'), 5);
  EXPECT_NE(six.back(), '\n');
  const std::string seven = ComposeAlarmDescription(context, "evidence", {});
  EXPECT_EQ(std::count(seven.begin(), seven.end(), '\n'), 6);
}

}  // namespace
