#include "ui/widgets/chrome.h"

#include <QLabel>
#include <QStyle>
#include <QWidget>

#include "ui/model/decisions.h"
#include "ui/widgets/native_front.h"
#include "ui/widgets/qt_text.h"

namespace orvane::ui {

void bring_to_front(QWidget* window) {
  if (window == nullptr) {
    return;
  }
  window->showNormal();
  window->raise();
  window->activateWindow();
  // Windows only; the build picks a no-op elsewhere.
  force_foreground(static_cast<std::uintptr_t>(window->winId()));
}

void set_plain(QLabel* label, const QString& text) {
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
}

void set_dyn_prop(QWidget* widget, const char* name, const QVariant& value) {
  const QVariant current = widget->property(name);
  if (current.isValid() && current == value) {
    return;
  }
  widget->setProperty(name, value);
  // Style sheets are evaluated only at polish time.
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
  widget->update();
}

void repolish(QWidget* root) {
  const auto children = root->findChildren<QWidget*>();
  for (QWidget* child : children) {
    child->style()->unpolish(child);
    child->style()->polish(child);
  }
  root->update();
}

void apply_ping(QWidget* widget, std::optional<double> ms) {
  // A plain QWidget paints a sheet background only with this attribute.
  widget->setAttribute(Qt::WA_StyledBackground, true);
  set_dyn_prop(widget, "ping", qstr(ping_bucket(ms)));
  widget->setToolTip(qstr(ping_tooltip(ms)));
}

}  // namespace orvane::ui
