#pragma once

#include <QLocalServer>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "client/app/app.h"
#include "ui/model/qt_bridge.h"
#include "ui/model/room_controls.h"
#include "ui/model/ui_model.h"
#include "ui/shell/iface_counters.h"
#include "ui/widgets/frameless.h"
#include "ui/widgets/tray.h"
#include "update/install.h"

class QFileSystemWatcher;
class QTimer;

namespace Ui {
class Main;
}

namespace orvane::ui {

class AboutPanel;
class IpScramble;
struct UpdateSink;
class MembersPanel;

// The window's timings in milliseconds; tests shorten them.
struct WindowTimings {
  int mesh_live_grace = 5000;
  int error_show = 6000;
  int arm_blink = 450;
  int entering_timeout = 8000;
  int traffic_poll = 200;
  int address_frame = 120;
};

// Everything the window takes from outside; an empty member gets the real one.
struct MainWindowConfig {
  AppConfig app;                   // passed to build_app (tests inject the edge and options)
  std::filesystem::path data_dir;  // profile_dir()
  WindowTimings timings;
  std::function<std::optional<std::vector<shell::IfaceCounters>>()> counters;  // the system's
  TrayFactory tray;                                                            // the system tray
  // Runs once on a background thread; a verified update or none.
  std::function<std::optional<update::ReadyUpdate>()> update_check;
  // Launches a pending update while the window closes.
  std::function<void(const update::ReadyUpdate&)> update_launch;
  // The rooms module's controls (null: none in this build).
  std::function<std::shared_ptr<RoomControls>(const App&)> rooms;
  // Whether a window of the program is active (balloons show only while none is).
  std::function<bool()> window_active;
  QString single_key;          // the second-launch socket's name; single_key(data dir)
  std::function<void()> quit;  // ends the event loop; QCoreApplication::quit
  bool start_update_worker = true;
};

// The one window: the main form over the whole application it assembles and owns.
class MainWindow : public Frameless {
  Q_OBJECT

 public:
  static constexpr int LIST_EXTRA = 6;
  static constexpr int NOTIFY_MS = 4000;
  static constexpr int HINT_MS = 3000;

  explicit MainWindow(MainWindowConfig config = {});
  ~MainWindow() override;

  // An invite code for the field (from the command line, a second launch, the invite file).
  void apply_invite(const std::string& code);

  // For tests and the start-up code.
  [[nodiscard]] App& app() { return app_; }
  [[nodiscard]] UiModel& model() { return state_; }
  [[nodiscard]] Ui::Main& form() { return *ui_; }
  [[nodiscard]] MembersPanel& members_panel() { return *members_; }
  [[nodiscard]] IpScramble& ip_anim() { return *ip_anim_; }
  [[nodiscard]] const QTimer& arm_timer() const { return *arm_timer_; }
  [[nodiscard]] const std::optional<update::ReadyUpdate>& pending_update() const { return pending_update_; }
  [[nodiscard]] bool arm_lit() const { return arm_lit_; }

 Q_SIGNALS:
  void _update_ready(const QString& path);

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* obj, QEvent* event) override;

 private:
  // Room controls and status.
  void _build_ui();
  void _wire_state();
  void _refresh_link_view();
  void _refresh_ip();
  void _update_status();
  void _set_status(const QString& state_prop, const QString& text);
  void _on_overlay_ip(const std::string& ip);
  void _assume_mesh_live();
  void _arm_error_reset(bool flag);
  void _clear_error();
  void _on_room_id_changed(const std::string& rid);
  void _refresh_code();
  void _on_code_typed(const QString& text);
  void _refresh_arm();
  [[nodiscard]] bool _armed() const;
  [[nodiscard]] std::string _button_action() const;
  void _arm_blink();
  void _create_or_leave();
  void _confirm_join();
  void _create_room();
  void _begin_entering();
  void _entering_timeout();
  void _copy_invite();
  void _refresh_members();
  void _kick(const std::string& uid);
  void _on_error(const std::string& code, const std::string& detail);
  void _poll_activity();
  void _set_traffic(std::string_view value);

  // Shell.
  void _toggle_list(bool checked);
  void _apply_height();
  void _resize_bar(int height);
  void _show_frame(QWidget* frame, int height);
  void _show_settings();
  void _hide_settings();
  void _show_about();
  void _hide_about();
  [[nodiscard]] std::filesystem::path _theme_file() const;
  [[nodiscard]] std::string _load_theme() const;
  void _on_theme_toggled(bool light);
  void _apply_theme();
  [[nodiscard]] std::filesystem::path _skin_file() const;
  [[nodiscard]] std::string _load_skin() const;
  void _on_skin_chosen(const std::string& skin);
  void _apply_skin();
  void _listen_second_instance();
  void _on_second_instance();
  void _watch_invites();
  void _on_invite_file(const QString& path);
  void _setup_tray();
  void _minimize_to_tray();
  void _restore_from_tray();
  void _notify(const QString& title, const QString& body);
  void _write_preference(const std::filesystem::path& path, const std::string& word);

  // Update.
  void _start_update_worker();
  void _on_update_ready(const QString& dest);
  void _apply_update_now();
  void _launch_pending_update();

  [[nodiscard]] bool in_room() const;
  [[nodiscard]] std::string code_mode() const { return state_.code_mode(); }

  MainWindowConfig config_;
  std::filesystem::path data_dir_;
  std::unique_ptr<Ui::Main> ui_;
  App app_;
  std::shared_ptr<RoomControls> rooms_;
  QtBridge* bridge_ = nullptr;
  UiModel state_;
  std::unique_ptr<MembersPanel> members_;
  std::optional<shell::IfaceCounters> last_io_;
  std::unique_ptr<Tray> tray_;
  bool tray_hint_shown_ = false;
  QLocalServer* single_server_ = nullptr;
  QFileSystemWatcher* invite_watcher_ = nullptr;
  IpScramble* ip_anim_ = nullptr;
  std::optional<std::string> shown_mode_;
  bool arm_lit_ = false;
  QTimer* arm_timer_ = nullptr;
  QTimer* activity_timer_ = nullptr;
  int rows_ = 0;
  int bar_h_ = 0;
  int list_top_ = 0;
  int about_h_ = 0;
  int settings_h_ = 0;
  int bar_w_ = 0;
  std::string skin_;
  std::unique_ptr<AboutPanel> about_;
  std::shared_ptr<UpdateSink> sink_;
  std::optional<update::ReadyUpdate> ready_from_worker_;  // guarded by the sink's mutex
  std::optional<update::ReadyUpdate> update_ready_;
  std::optional<update::ReadyUpdate> pending_update_;
  bool stopped_ = false;
};

}  // namespace orvane::ui
