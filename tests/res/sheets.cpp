/*
 * Reads the style sheets from the compiled-in resources and combines a look's sheets in their
 * listed order, either as parsed rules or as one text, so that a later sheet's rules come after
 * those of its base.
 */
#include "tests/res/sheets.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QString>

namespace orvane::test {

std::string sheet_text(const std::string& name) {
  QFile f(QString::fromStdString(":/qss/" + name + ".qss"));
  // A failed open is recorded as a test failure, and reading then yields an empty string; text
  // mode converts line endings before the text is decoded as UTF-8.
  EXPECT_TRUE(f.open(QIODevice::ReadOnly | QIODevice::Text)) << name;
  return QString::fromUtf8(f.readAll()).toStdString();
}

std::vector<QssRule> look_rules(const Look& look) {
  std::vector<QssRule> rules;
  for (const auto& s : look.sheets) {
    auto part = parse_qss(sheet_text(s));
    rules.insert(rules.end(), part.begin(), part.end());
  }
  return rules;
}

std::string join_look(const Look& look) {
  std::string text;
  for (const auto& s : look.sheets)
    text += sheet_text(s) + "\n";
  return text;
}

}  // namespace orvane::test
