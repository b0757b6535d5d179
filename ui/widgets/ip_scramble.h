#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>
#include <string>

#include "ui/model/decisions.h"

class QLabel;

namespace orvane::ui {

// The address field's animation: endless rolling of random octets while connecting, and a
// landing that settles the octets left to right, each after ROLLS random values, so every
// landing takes exactly 4 × (ROLLS + 1) ticks. Every frame is a complete address.
class IpScramble : public QObject {
  Q_OBJECT

 public:
  static constexpr int ROLLS = 3;
  // A uniformly random octet value 0..255.
  using Random = std::function<int()>;

  IpScramble(QLabel* label, QObject* parent, int interval = 120, std::function<void()> on_settled = {},
             Random random = {});

  // Starts rolling from the frame on show (or `from_ip` while the label holds no address).
  void roll(const QString& from_ip = QString());
  // Lands on `ip` from the frame on show.
  void morph_to(const QString& ip);
  void stop();
  [[nodiscard]] bool active() const { return active_; }

  // One animation step; the timer calls it, and tests may call it to step the animation.
  void tick();
  [[nodiscard]] const QTimer& timer() const { return timer_; }

 private:
  void draw();
  [[nodiscard]] std::string random_octet() const;

  QLabel* label_;
  std::function<void()> on_settled_;
  Random random_;
  std::optional<Octets> target_;
  Octets current_;
  int index_ = 0;
  int rolls_ = 0;
  bool active_ = false;
  QTimer timer_;
};

}  // namespace orvane::ui
