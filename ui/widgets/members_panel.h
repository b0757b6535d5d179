#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ui/model/ui_model.h"

class QListWidget;
class QWidget;

namespace Ui {
class MemberRow;
}

namespace orvane::ui {

// Fills the members list with one row per other member: path pill, ping dot and number,
// address, owner mark or kick button. A controller over the form's list, not a widget; it
// never talks to the bus or the server itself.
class MembersPanel : public QObject {
  Q_OBJECT

 public:
  static constexpr int ROWS_MAX = 5;
  static constexpr int KICK_ARM_MS = 3000;
  static constexpr std::string_view PATH_DIRECT = "P2P";
  static constexpr std::string_view PATH_RELAY = "RELAY";

  using KickHandler = std::function<void(const std::string& uid)>;

  MembersPanel(QListWidget* list, KickHandler on_kick);
  ~MembersPanel() override;

  void set_self(const std::string& uid);  // "" while unknown
  void set_ping(const std::string& uid, std::optional<double> ms);
  void set_path(const std::string& uid, bool direct);
  // Rebuilds every row; returns how many rows the list now has, placeholder included.
  int update_members(const Members& members, const std::string& owner_uid, bool in_room = true);
  [[nodiscard]] int height_for(int rows) const;
  [[nodiscard]] int row_height() const { return row_height_; }

  // "12 мс" (fractions cut toward zero); "" when not measured.
  static QString ping_text(std::optional<double> ms);
  // "P2P"/"RELAY" and `Path` "p2p"/"relay"; empty while no path was reported.
  static void _paint_path(Ui::MemberRow& row, std::optional<bool> direct);

  // The row form shown for `uid`, or null.
  [[nodiscard]] Ui::MemberRow* row(const std::string& uid) const;
  [[nodiscard]] const std::optional<std::string>& armed() const { return armed_; }
  [[nodiscard]] const QTimer& disarm_timer() const { return disarm_timer_; }

 private:
  void _kick_clicked(const std::string& uid);
  void _arm_kick(const std::optional<std::string>& uid);
  void append(QWidget* widget);

  QListWidget* list_;
  KickHandler on_kick_;
  int row_height_ = 0;
  std::string my_uid_;
  std::string owner_uid_;
  // Last values per uid; kept across rebuilds and rooms so a member seen again shows them.
  std::map<std::string, std::optional<double>> pings_;
  std::map<std::string, bool> paths_;
  std::map<std::string, std::unique_ptr<Ui::MemberRow>> rows_;
  std::optional<std::string> armed_;
  QTimer disarm_timer_;
};

}  // namespace orvane::ui
