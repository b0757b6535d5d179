#pragma once

// Shared window machinery that knows nothing of rooms or servers: raising the window, plain
// text, and styling through dynamic properties (code never writes style rules).

#include <QString>
#include <QVariant>

#include <optional>

class QLabel;
class QWidget;

namespace orvane::ui {

// Shows the window normally, raises and activates it; on Windows also lifts it above others
// and takes the focus even when the system would refuse it. Never fails.
void bring_to_front(QWidget* window);

// Text from outside shown as plain text, never as markup.
void set_plain(QLabel* label, const QString& text);

// Switches one dynamic property; re-polishes only when the value really changes (some callers
// refresh several times a second). A property never set differs from every value, "" too.
void set_dyn_prop(QWidget* widget, const char* name, const QVariant& value);

// Unpolishes and polishes every descendant of `root`, then schedules a repaint.
void repolish(QWidget* root);

// The ping dot: bucket in its `ping` property, tooltip; `ms` absent when not measured.
void apply_ping(QWidget* widget, std::optional<double> ms);

}  // namespace orvane::ui
