#include "tests/res/qss_rules.h"

#include <cctype>
#include <stdexcept>

namespace orvane::test {

std::string normalise(const std::string& text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      blank = !out.empty();
      continue;
    }
    if (blank)
      out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

namespace {

std::string strip_comments(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "/*") == 0) {
      const auto end = text.find("*/", i + 2);
      if (end == std::string::npos)
        throw std::runtime_error("unterminated comment");
      i = end + 2;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string cur;
  int depth = 0;  // commas inside gradients and url() do not separate
  for (char c : text) {
    if (c == '(')
      ++depth;
    if (c == ')')
      --depth;
    if (c == sep && depth == 0) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  return parts;
}

}  // namespace

std::vector<QssRule> parse_qss(const std::string& text) {
  const std::string body = strip_comments(text);
  std::vector<QssRule> rules;
  std::size_t pos = 0;
  while (true) {
    const auto open = body.find('{', pos);
    if (open == std::string::npos) {
      if (!normalise(body.substr(pos)).empty())
        throw std::runtime_error("text after last rule");
      break;
    }
    const auto close = body.find('}', open);
    if (close == std::string::npos)
      throw std::runtime_error("unbalanced braces");
    if (body.find('{', open + 1) < close)
      throw std::runtime_error("nested braces");
    QssRule rule;
    for (const auto& s : split(body.substr(pos, open - pos), ',')) {
      const auto sel = normalise(s);
      if (sel.empty())
        throw std::runtime_error("empty selector");
      rule.selectors.push_back(sel);
    }
    for (const auto& d : split(body.substr(open + 1, close - open - 1), ';')) {
      const auto decl = normalise(d);
      if (decl.empty())
        continue;
      const auto colon = decl.find(':');
      if (colon == std::string::npos)
        throw std::runtime_error("declaration without ':': " + decl);
      rule.decls.emplace_back(normalise(decl.substr(0, colon)), normalise(decl.substr(colon + 1)));
    }
    rules.push_back(std::move(rule));
    pos = close + 1;
  }
  return rules;
}

std::optional<std::string> effective(const std::vector<QssRule>& rules, const std::string& selector,
                                     const std::string& property) {
  std::optional<std::string> value;
  const auto want = normalise(selector);
  for (const auto& rule : rules) {
    bool listed = false;
    for (const auto& s : rule.selectors)
      listed = listed || s == want;
    if (!listed)
      continue;
    for (const auto& [name, v] : rule.decls) {
      if (name == property)
        value = v;
    }
  }
  return value;
}

}  // namespace orvane::test
