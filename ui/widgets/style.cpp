/*
 * Picks and applies the style sheets for a (skin, theme) pair. qss_chain first folds unknown
 * values to orvane/dark and then looks up the sheet names in QSS_CHAIN. apply_style loads each
 * name through a SheetCache, joins the texts as the root's single sheet and re-polishes. It also
 * writes the Skin and Theme properties that set_theme and set_skin read back, so each of those
 * changes only one axis.
 */
#include "ui/widgets/style.h"

#include <QFile>
#include <QWidget>

#include <array>
#include <cstdio>

#include "ui/widgets/chrome.h"
#include "ui/widgets/resources.h"

namespace orvane::ui {

namespace {

struct ChainEntry {
  const char* skin;
  const char* theme;
  // A null second sheet means a one-sheet chain; qss_chain skips it.
  std::array<const char*, 2> sheets;  // the second may be null
};

constexpr std::array<ChainEntry, 4> QSS_CHAIN = {{
    {"orvane", "dark", {"dark", nullptr}},
    {"orvane", "light", {"dark", "light"}},
    {"xp", "dark", {"xp-dark", nullptr}},
    {"xp", "light", {"xp-dark", "xp-light"}},
}};

// Skin and theme are checked on their own, and the table holds all four combinations of the known
// values.
bool known_skin(const QString& skin) {
  for (const auto& e : QSS_CHAIN) {
    if (skin == QLatin1String(e.skin)) {
      return true;
    }
  }
  return false;
}

bool known_theme(const QString& theme) {
  for (const auto& e : QSS_CHAIN) {
    if (theme == QLatin1String(e.theme)) {
      return true;
    }
  }
  return false;
}

QString property_or(QWidget* root, const char* name, const char* fallback) {
  const QString value = root->property(name).toString();
  // An unset property converts to an empty string, so it falls back just like an empty one.
  return value.isEmpty() ? QString::fromLatin1(fallback) : value;
}

}  // namespace

QStringList qss_chain(const QString& skin, const QString& theme) {
  // Example: ("xp", "sepia") becomes ("xp", "dark"), which gives ["xp-dark"].
  const QString s = known_skin(skin) ? skin : QStringLiteral("orvane");
  const QString t = known_theme(theme) ? theme : QStringLiteral("dark");
  for (const auto& e : QSS_CHAIN) {
    if (s == QLatin1String(e.skin) && t == QLatin1String(e.theme)) {
      QStringList names;
      // Order is kept, so a light sheet comes after the dark sheet it overrides.
      for (const char* name : e.sheets) {
        if (name != nullptr) {
          names << QString::fromLatin1(name);
        }
      }
      return names;
    }
  }
  return {};
}

QString SheetCache::sheet(const QString& name) {
  const auto cached = texts_.constFind(name);
  if (cached != texts_.constEnd()) {
    return *cached;
  }
  // Example: ":/qss/" + "light" + ".qss" gives ":/qss/light.qss".
  const QString path = prefix_ + name + QStringLiteral(".qss");
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
    const QByteArray line =
        QStringLiteral("[qss] не найден лист %1 — проверьте res.qrc\n").arg(path).toUtf8();
    std::fputs(line.constData(), stdout);
    std::fflush(stdout);
    return {};  // not cached: the next style change tries again
  }
  const QString text = QString::fromUtf8(file.readAll());
  file.close();
  texts_.insert(name, text);
  return text;
}

SheetCache& shared_sheets() {
  // Resources are registered before the cache is first used to read a sheet.
  ensure_resources();
  static SheetCache cache;
  return cache;
}

void apply_style(QWidget* root, const QString& skin, const QString& theme, SheetCache& sheets) {
  const QString s = known_skin(skin) ? skin : QStringLiteral("orvane");
  const QString t = known_theme(theme) ? theme : QStringLiteral("dark");
  // The normalised names are stored, so a later set_theme or set_skin keeps a valid value.
  set_dyn_prop(root, "Skin", s);
  set_dyn_prop(root, "Theme", t);
  QStringList texts;
  for (const QString& name : qss_chain(s, t)) {
    texts << sheets.sheet(name);
  }
  // A missing sheet adds only an empty entry to the join.
  root->setStyleSheet(texts.join(QLatin1Char('\n')));
  repolish(root);
}

void set_theme(QWidget* root, const QString& theme, SheetCache& sheets) {
  apply_style(root, property_or(root, "Skin", "orvane"), theme, sheets);
}

void set_skin(QWidget* root, const QString& skin, SheetCache& sheets) {
  apply_style(root, skin, property_or(root, "Theme", "dark"), sheets);
}

}  // namespace orvane::ui
