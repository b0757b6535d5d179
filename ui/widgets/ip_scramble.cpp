/*
 * Animates a four-part dotted address in a label on a timer. roll cycles random values through the
 * octets with no end. morph_to lands on a target octet by octet, giving each octet ROLLS random
 * values before its final one, and calls on_settled after the fourth. Both start from the label's
 * current text, so a morph continues from whatever the roll last drew.
 */
#include "ui/widgets/ip_scramble.h"

#include <QLabel>
#include <QRandomGenerator>

#include "ui/widgets/qt_text.h"

namespace orvane::ui {

namespace {

std::optional<Octets> octets_of(const QString& text) {
  return parse_octets(utf8(text));
}

}  // namespace

IpScramble::IpScramble(QLabel* label, QObject* parent, int interval, std::function<void()> on_settled,
                       Random random)
    : QObject(parent),
      label_(label),
      on_settled_(std::move(on_settled)),
      random_(std::move(random)),
      timer_(this) {
  if (!random_) {
    random_ = [] { return static_cast<int>(QRandomGenerator::global()->bounded(256)); };
  }
  timer_.setInterval(interval);
  connect(&timer_, &QTimer::timeout, this, &IpScramble::tick);
}

void IpScramble::roll(const QString& from_ip) {
  // A roll in progress is not restarted, but a landing morph, which has a target set, is replaced
  // by a new roll.
  if (active_ && !target_) {
    return;  // already rolling
  }
  auto start = octets_of(label_->text());
  if (!start) {
    start = octets_of(from_ip);
  }
  if (!start) {
    return;
  }
  current_ = *start;
  target_.reset();
  index_ = 0;
  active_ = true;
  draw();
  timer_.start();
}

void IpScramble::morph_to(const QString& ip) {
  const auto target = octets_of(ip);
  if (!target) {
    return;
  }
  if (active_ && target_ == target) {
    return;  // already landing there
  }
  const auto shown = octets_of(label_->text());
  target_ = target;
  // A label that cannot be read, or one already showing the target, is set directly, with no
  // animation and no on_settled call.
  if (!shown || *shown == *target) {
    stop();
    current_ = *target;
    draw();
    return;
  }
  current_ = *shown;
  index_ = 0;
  rolls_ = ROLLS;
  active_ = true;
  timer_.start();
}

void IpScramble::stop() {
  active_ = false;
  timer_.stop();
}

void IpScramble::tick() {
  if (!active_) {
    return;
  }
  if (!target_) {
    current_[static_cast<std::size_t>(index_)] = random_octet();
    index_ = (index_ + 1) % 4;
    draw();
    return;
  }
  if (rolls_ > 0) {
    current_[static_cast<std::size_t>(index_)] = random_octet();
    --rolls_;
  } else {
    // Each octet takes ROLLS + 1 ticks, so a full landing takes 4 × (ROLLS + 1) ticks.
    current_[static_cast<std::size_t>(index_)] = (*target_)[static_cast<std::size_t>(index_)];
    ++index_;
    rolls_ = ROLLS;
  }
  draw();
  if (index_ == 4) {
    stop();
    if (on_settled_) {
      on_settled_();
    }
  }
}

void IpScramble::draw() {
  QStringList parts;
  for (const auto& octet : current_) {
    parts << qstr(octet);
  }
  label_->setText(parts.join(QLatin1Char('.')));
}

std::string IpScramble::random_octet() const {
  // The mask keeps injected values in 0..255: 300 becomes 44.
  return std::to_string(random_() & 0xff);
}

}  // namespace orvane::ui
