#pragma once

// The style sheet chain: per (skin, theme) a list of compiled-in sheets, joined and set as the
// window root's whole sheet. Day sheets only override their night base, so order matters.

#include <QHash>
#include <QString>
#include <QStringList>

class QWidget;

namespace orvane::ui {

// Sheets for (skin, theme), in application order; an unknown skin counts as "orvane", an
// unknown theme as "dark".
QStringList qss_chain(const QString& skin, const QString& theme);

// Sheet texts by name, read once from the resources under `prefix` ("name.qss") and kept for
// the life of the cache. A missing sheet is reported, reads as "" and is not cached.
class SheetCache {
 public:
  explicit SheetCache(QString prefix = QStringLiteral(":/qss/")) : prefix_(std::move(prefix)) {}
  QString sheet(const QString& name);

 private:
  QString prefix_;
  QHash<QString, QString> texts_;
};

// The process-wide cache over ":/qss/".
SheetCache& shared_sheets();

// Sets the `Skin` and `Theme` properties of `root`, replaces its whole sheet with the chain's
// sheets joined by newlines, and re-polishes the tree.
void apply_style(QWidget* root, const QString& skin, const QString& theme,
                 SheetCache& sheets = shared_sheets());
// Keeps the root's skin ("orvane" when unset or empty).
void set_theme(QWidget* root, const QString& theme, SheetCache& sheets = shared_sheets());
// Keeps the root's theme ("dark" when unset or empty).
void set_skin(QWidget* root, const QString& skin, SheetCache& sheets = shared_sheets());

}  // namespace orvane::ui
