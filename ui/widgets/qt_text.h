#pragma once

// Text crosses from the plain C++ side (UTF-8 std::string) into Qt here.

#include <QString>

#include <string>
#include <string_view>

namespace orvane::ui {

inline QString qstr(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline std::string utf8(const QString& text) {
  return text.toStdString();
}

}  // namespace orvane::ui
