#pragma once
// The sheets as the window gets them: read from the compiled-in resources.

#include <string>
#include <vector>

#include "tests/res/catalogue.h"
#include "tests/res/qss_rules.h"

namespace orvane::test {

std::string sheet_text(const std::string& name);    // ":/qss/" + name + ".qss", UTF-8
std::vector<QssRule> look_rules(const Look& look);  // the look's sheets parsed, in order
std::string join_look(const Look& look);            // the look's sheets joined with newlines

}  // namespace orvane::test
