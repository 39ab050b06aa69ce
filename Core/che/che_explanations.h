#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Brenmoor::CHE {

// What a bilingual alarm text is built from.
struct ExplanationContext {
  std::string component;  // as the engine names it: cpu, gpu, memory, disk, network...
  std::string metric;
  std::string units;       // may be empty
  double value = 0.0;
  double threshold = 0.0;  // 0 or less (or not a number): none
  std::string topProcess;  // executable most likely driving the signal; may be empty
  std::string detector;    // may be empty
};

// One workload rule: a process keyword, a tag (when the row has tags) and a
// metric keyword must all match for its advice to be chosen.
struct SolutionRule {
  std::vector<std::string> processKeywords;  // one must occur in the lower-cased process name
  std::vector<std::string> tags;             // empty: any; else one must occur in a caller's tag
  std::vector<std::string> metricKeywords;   // one must occur in lower-cased component ":" metric
  const char* adviceEn;
  const char* adviceEl;
};

// The eight workload rules; the first row that matches wins.
extern const std::vector<SolutionRule> kSolutionRules;

// Language codes of the text functions: 0 English, anything else Greek.
inline constexpr int kEnglish = 0;
inline constexpr int kGreek = 1;

// English effect, cause and solution, then the same three in Greek, one per
// line; `extra` as a seventh line when not empty. No trailing newline.
std::string ComposeAlarmDescription(const ExplanationContext& context, const std::string& extra,
                                    const std::vector<std::string>& tags);
// "EN: " English solution "\n" "EL: " Greek solution.
std::string ComposeRecommendedAction(const ExplanationContext& context, const std::vector<std::string>& tags);

std::string DescribeEffect(const ExplanationContext& context, int language);
std::string DescribeCause(const ExplanationContext& context, int language);
std::string SuggestSolution(const ExplanationContext& context, const std::vector<std::string>& tags, int language);
// English and Greek advice of the first matching rule; two empty texts when
// none matches.
std::pair<std::string, std::string> MatchSolutionRule(const ExplanationContext& context,
                                                      const std::vector<std::string>& tags);

}  // namespace Brenmoor::CHE
