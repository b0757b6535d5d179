/*
 * Keeps one row per other member in a QListWidget and rebuilds every row whenever update_members
 * runs. Ping and path values are stored per uid, so set_ping and set_path can arrive before or
 * after a rebuild and still show up. Kicking takes two presses on the same row within KICK_ARM_MS.
 * The first press arms that row's button, and the second calls the kick handler. The timer or a
 * rebuild disarms it. Row height is measured once from the row form and sizes every list item as
 * well as height_for.
 */
#include "ui/widgets/members_panel.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include <algorithm>
#include <cmath>

#include "ui/model/decisions.h"
#include "ui/widgets/chrome.h"
#include "ui/widgets/qt_text.h"
#include "ui_member_row.h"

namespace orvane::ui {

MembersPanel::MembersPanel(QListWidget* list, KickHandler on_kick)
    : QObject(list), list_(list), on_kick_(std::move(on_kick)), disarm_timer_(this) {
  // Measured once from the row form itself, so the list height follows the form.
  QWidget probe;
  Ui::MemberRow form;
  form.setupUi(&probe);
  // The probe widget dies with the constructor; only its height is kept.
  row_height_ = probe.height();

  disarm_timer_.setSingleShot(true);
  disarm_timer_.setInterval(KICK_ARM_MS);
  // On timeout, nothing is armed, and every row's button goes back to its plain text.
  connect(&disarm_timer_, &QTimer::timeout, this, [this] { _arm_kick(std::nullopt); });
}

MembersPanel::~MembersPanel() = default;

void MembersPanel::set_self(const std::string& uid) {
  my_uid_ = uid;
}

QString MembersPanel::ping_text(std::optional<double> ms) {
  if (!ms) {
    return {};
  }
  // Example: 118.7 gives "118 мс" and -0.5 gives "0 мс".
  return QString::number(static_cast<long long>(std::trunc(*ms))) + QStringLiteral(" мс");
}

void MembersPanel::_paint_path(Ui::MemberRow& row, std::optional<bool> direct) {
  if (!direct) {
    row.pathLabel->setText(QString());
    set_dyn_prop(row.pathLabel, "Path", QString());
    return;
  }
  row.pathLabel->setText(qstr(*direct ? PATH_DIRECT : PATH_RELAY));
  set_dyn_prop(row.pathLabel, "Path", *direct ? QStringLiteral("p2p") : QStringLiteral("relay"));
}

void MembersPanel::set_ping(const std::string& uid, std::optional<double> ms) {
  // Stored even for the viewer and for uids with no row, so a later rebuild picks it up.
  pings_[uid] = ms;
  if (uid == my_uid_) {
    return;
  }
  if (Ui::MemberRow* r = row(uid)) {
    apply_ping(r->pingWidget, ms);
    r->pingLabel->setText(ping_text(ms));
  }
}

void MembersPanel::set_path(const std::string& uid, bool direct) {
  paths_[uid] = direct;
  if (Ui::MemberRow* r = row(uid)) {
    _paint_path(*r, direct);
  }
}

Ui::MemberRow* MembersPanel::row(const std::string& uid) const {
  const auto found = rows_.find(uid);
  return found == rows_.end() ? nullptr : found->second.get();
}

void MembersPanel::append(QWidget* widget) {
  auto* item = new QListWidgetItem(list_);
  item->setSizeHint(QSize(0, row_height_));
  list_->setItemWidget(item, widget);
}

int MembersPanel::update_members(const Members& members, const std::string& owner_uid, bool in_room) {
  owner_uid_ = owner_uid;
  // Clearing the list deletes the row widgets, so rows_ must be cleared right after, before
  // anything touches its forms.
  list_->clear();  // the row widgets go with their items
  rows_.clear();
  // An unknown self ("") never counts as owner, even when owner_uid is also empty.
  const bool viewer_owns = !my_uid_.empty() && my_uid_ == owner_uid_;
  const Members shown = without_self(members, my_uid_);

  for (const Member& member : shown) {
    const std::string uid = member.uid;
    auto* widget = new QWidget;
    auto form = std::make_unique<Ui::MemberRow>();
    form->setupUi(widget);

    const auto slash = member.ip.find('/');
    const std::string address = member.ip.substr(0, slash);
    set_plain(form->rowIp, address.empty() ? QStringLiteral("—") : qstr(address));
    form->roleLabel->setText(uid == owner_uid_ ? QStringLiteral("владелец") : QString());

    // A remembered value wins over member.ping, even a remembered nullopt.
    std::optional<double> ping;
    if (const auto remembered = pings_.find(uid); remembered != pings_.end()) {
      ping = remembered->second;
    } else if (member.ping) {
      ping = *member.ping;
    }
    apply_ping(form->pingWidget, ping);
    form->pingLabel->setText(ping_text(ping));

    const auto path = paths_.find(uid);
    _paint_path(*form, path == paths_.end() ? std::nullopt : std::optional<bool>(path->second));

    if (viewer_owns) {
      // uid is captured by value because the loop's member does not outlive the loop.
      connect(form->btnKick, &QPushButton::clicked, this, [this, uid] { _kick_clicked(uid); });
    } else {
      form->btnKick->hide();
    }
    append(widget);
    rows_[uid] = std::move(form);
  }

  _arm_kick(std::nullopt);  // a presence between the two presses cancels the confirmation

  // The placeholder counts as one row, so height_for(1) still leaves room for it.
  if (in_room && shown.empty()) {
    auto* placeholder = new QLabel(qstr(NOBODY_ELSE));
    placeholder->setAlignment(Qt::AlignCenter);
    set_dyn_prop(placeholder, "role", QStringLiteral("muted"));
    append(placeholder);
    return 1;
  }
  return static_cast<int>(shown.size());
}

int MembersPanel::height_for(int rows) const {
  // Example: 7 rows with a 30 px row give 5 * 30 = 150.
  return std::min(rows, ROWS_MAX) * row_height_;
}

void MembersPanel::_kick_clicked(const std::string& uid) {
  // A press on a different uid than the armed one only moves the arm to that row.
  if (armed_ == uid) {
    _arm_kick(std::nullopt);
    if (on_kick_) {
      on_kick_(uid);
    }
    return;
  }
  _arm_kick(uid);
}

void MembersPanel::_arm_kick(const std::optional<std::string>& uid) {
  armed_ = uid;
  // Every row is repainted, so at most one button reads "точно?". The Kick property is what the
  // sheets style.
  for (const auto& [row_uid, form] : rows_) {
    const bool is_armed = armed_ == row_uid;
    form->btnKick->setText(is_armed ? QStringLiteral("точно?") : QStringLiteral("кик"));
    set_dyn_prop(form->btnKick, "Kick", is_armed ? QStringLiteral("armed") : QString());
  }
  if (!uid) {
    disarm_timer_.stop();
  } else {
    // Each arm gets a full KICK_ARM_MS, even when it re-arms the same row.
    disarm_timer_.start(KICK_ARM_MS);
  }
}

}  // namespace orvane::ui
