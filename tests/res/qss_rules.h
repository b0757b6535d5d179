#pragma once
// A reader for the subset of Qt style sheet syntax our sheets use (flat rules, comments,
// comma-separated selector lists), enough to ask which value a selector ends up with when
// several sheets are applied one after another.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::test {

struct QssRule {
  std::vector<std::string> selectors;                      // whitespace-normalised
  std::vector<std::pair<std::string, std::string>> decls;  // property, value (normalised)
};

// Parses one sheet; throws std::runtime_error on unbalanced braces or a declaration without ':'.
std::vector<QssRule> parse_qss(const std::string& text);

// The value the last declaration of `property` in a rule listing exactly `selector` gives,
// reading the rules in order (later rules of equal specificity win in Qt).
std::optional<std::string> effective(const std::vector<QssRule>& rules, const std::string& selector,
                                     const std::string& property);

// Collapses runs of white space into one blank and trims both ends.
std::string normalise(const std::string& text);

}  // namespace orvane::test
