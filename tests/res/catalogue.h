#pragma once
// What the compiled-in resources must hold: names, sizes and colours of every sheet and picture.

#include <array>
#include <string>
#include <vector>

namespace orvane::test {

struct Glyph {
  std::string name;
  int size;  // nominal pixels
};

inline const std::vector<Glyph> kLineGlyphs = {
    {"chev-down", 20}, {"chev-up", 20}, {"close", 22}, {"copy", 15},
    {"gear", 22},      {"info", 22},    {"min", 22},   {"user", 17},
};

struct Variant {
  std::string suffix;
  std::string stroke;
};

inline const std::vector<Variant> kVariants = {
    {"d", "#6d7484"}, {"dh", "#c9cfda"}, {"l", "#9aa0ab"}, {"lh", "#15171c"}, {"w", "#ffffff"},
};

struct Power {
  std::string file;
  std::string stroke;
};

inline const std::vector<Power> kPowerGlyphs = {
    {"power-white", "#ffffff"},
    {"power-on-d", "#35c99a"},
    {"power-on-l", "#17a67d"},
    {"power-xp-on", "#f0820a"},
};

inline const std::vector<std::string> kSwitches = {"switch-dark", "switch-light", "switch-xp-dark",
                                                   "switch-xp-light"};

inline const std::vector<int> kIconSizes = {16, 20, 24, 32, 40, 48, 64, 128, 256};

inline const std::vector<std::string> kSheets = {"dark", "light", "xp-dark", "xp-light"};

// The four looks, in the order every per-look table below uses.
struct Look {
  std::string skin;
  std::string theme;
  std::vector<std::string> sheets;  // applied in this order
};

inline const std::array<Look, 4> kLooks = {{
    {"orvane", "dark", {"dark"}},
    {"orvane", "light", {"dark", "light"}},
    {"xp", "dark", {"xp-dark"}},
    {"xp", "light", {"xp-dark", "xp-light"}},
}};

}  // namespace orvane::test
