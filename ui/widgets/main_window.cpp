/*
 * Builds and owns the whole application, then drives every widget from the UiModel `state_`. Bus
 * events reach `state_` through the QtBridge. The callbacks registered in `_wire_state` recompute
 * the address animation, status badge, code field, arm blink and member list from the current
 * fields. Timing comes from a repeating arm-blink timer, a repeating traffic poll and one-shot
 * timers that recheck the state when they fire. A detached worker thread looks for an update and
 * hands it to the window through a mutex-guarded sink and a queued signal. The update only runs
 * from closeEvent, which also stops the application once and ends the event loop.
 */
#include "ui/widgets/main_window.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QFileSystemWatcher>
#include <QGuiApplication>
#include <QLocalSocket>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QTimer>

#include <iostream>
#include <mutex>
#include <thread>

#include "client/core/events.h"
#include "client/core/version.h"
#include "client/modules/module_events.h"
#include "client/modules/modules.h"
#include "client/modules/protocol.h"
#include "client/os/paths.h"
#include "client/os/private_file.h"
#include "client/os/user_file.h"
#include "common/text.h"
#include "ui/model/bind.h"
#include "ui/model/decisions.h"
#include "ui/shell/elevation.h"
#include "ui/shell/invites.h"
#include "ui/shell/single_instance.h"
#include "ui/widgets/about_panel.h"
#include "ui/widgets/chrome.h"
#include "ui/widgets/ip_scramble.h"
#include "ui/widgets/members_panel.h"
#include "ui/widgets/qt_text.h"
#include "ui/widgets/resources.h"
#include "ui/widgets/style.h"
#include "ui_main.h"

namespace orvane::ui {

namespace {

void log_line(const std::string& line) {
  // std::endl flushes, so each line appears at once even if the process ends soon after.
  std::cout << line << std::endl;
}

// When the value holds no string, this returns a static empty string, so the returned reference
// stays valid beyond the call in both cases.
const std::string& text_of(const Value& value) {
  static const std::string empty;
  const auto* text = std::get_if<std::string>(&value);
  return text ? *text : empty;
}

// A value that is not a bool reads as false, the same as a stored false.
bool flag_of(const Value& value) {
  const auto* flag = std::get_if<bool>(&value);
  return flag && *flag;
}

// Starts a one-shot timer owned by `owner`; never cancelled (each schedule stands alone).
template <class F>
void after(QObject* owner, int ms, F&& fn) {
  // Because the owner is the context object, Qt drops the call if the owner is destroyed first.
  // Each callback therefore rechecks the model when it fires instead of trusting the state at
  // scheduling time.
  QTimer::singleShot(ms, owner, std::forward<F>(fn));
}

}  // namespace

// The worker outlives nothing it must not: it reaches the window only through this handle,
// which the window clears when it goes.
struct UpdateSink {
  // Guards both `window` and the window's `ready_from_worker_`; the worker holds it while it
  // stores a result and emits.
  std::mutex mutex;
  // Set to null by the window's destructor, under the mutex; the worker emits only while this is
  // non-null.
  MainWindow* window = nullptr;
};

// `data_dir_` is initialised after `config_` (header order), so it can fall back to profile_dir()
// when the config leaves it empty.
MainWindow::MainWindow(MainWindowConfig config)
    : Frameless(nullptr),
      config_(std::move(config)),
      data_dir_(config_.data_dir.empty() ? profile_dir() : config_.data_dir),
      ui_(std::make_unique<Ui::Main>()) {
  ensure_resources();
  ui_->setupUi(this);
  app_ = build_app(config_.app);
  // `rooms_` may be null; every use below checks it first.
  rooms_ = config_.rooms ? config_.rooms(app_) : room_controls(app_);
  // Parented to the window, but also deleted explicitly in the destructor to control when its
  // subscriptions end.
  bridge_ = new QtBridge(app_.bus, this);
  ui::bind(state_, *bridge_, rooms_);
  members_ = std::make_unique<MembersPanel>(ui_->membersList, [this](const std::string& uid) { _kick(uid); });
  // The settle callback re-runs the link view, so the status badge, which waits on the animation
  // being inactive, updates once the landing ends.
  ip_anim_ =
      new IpScramble(ui_->ipLabel, this, config_.timings.address_frame, [this] { _refresh_link_view(); });
  // Created before _build_ui, because _build_ui ends in _refresh_code, which reaches _refresh_arm
  // and uses this timer.
  arm_timer_ = new QTimer(this);
  connect(arm_timer_, &QTimer::timeout, this, [this] { _arm_blink(); });
  _listen_second_instance();
  _watch_invites();
  _build_ui();
  _wire_state();
  _setup_tray();
  bridge_->on<Error>([this](const Error& e) { _on_error(e.code, e.detail); });
  bridge_->on<Notice>([this](const Notice& e) { _notify(QStringLiteral("Orvane"), qstr(e.text)); });
  bridge_->on<PeerPing>([this](const PeerPing& e) {
    members_->set_ping(e.uid, e.ms ? std::optional<double>(*e.ms) : std::nullopt);
  });
  bridge_->on<PeerPath>([this](const PeerPath& e) { members_->set_path(e.uid, e.direct); });
  // All bus handlers are subscribed before start, so events published as soon as the modules run
  // find their handlers.
  app_.start();
  activity_timer_ = new QTimer(this);
  connect(activity_timer_, &QTimer::timeout, this, [this] { _poll_activity(); });
  activity_timer_->start(config_.timings.traffic_poll);
  // The signal is emitted on the worker thread; the queued connection makes the slot run on the
  // window's thread.
  connect(this, &MainWindow::_update_ready, this, &MainWindow::_on_update_ready, Qt::QueuedConnection);
  if (config_.start_update_worker) {
    _start_update_worker();
  }
}

MainWindow::~MainWindow() {
  // Cleared first, under the lock, so a worker that finishes later finds no window and does not
  // emit on a half-destroyed object.
  if (sink_) {
    const std::lock_guard lock(sink_->mutex);
    sink_->window = nullptr;
  }
  // closeEvent may already have stopped the application; `stopped_` keeps stop from running twice.
  if (!stopped_) {
    stopped_ = true;
    app_.stop();
  }
  // The bridge's bus subscriptions go while the application still holds its modules: the last
  // reference to a module must not be dropped inside the bus's own unsubscribe.
  delete bridge_;
  bridge_ = nullptr;
}

bool MainWindow::in_room() const {
  return !state_.text(Field::in_room_id).empty();
}

// ---------------------------------------------------------------- form wiring

void MainWindow::_build_ui() {
  // Records the form's designed sizes; later resizes use these fixed values, so this runs before
  // anything changes the geometry.
  bar_h_ = ui_->mainFrame->height();
  list_top_ = ui_->membersList->y();
  about_h_ = ui_->aboutFrame->height();
  settings_h_ = ui_->settingsFrame->height();
  bar_w_ = ui_->mainFrame->width();

  connect(ui_->btnMin, &QPushButton::clicked, this, [this] { _minimize_to_tray(); });
  connect(ui_->btnClose, &QPushButton::clicked, this, &QWidget::close);

  ui_->versionLabel->setText(QString::fromLatin1(APP_VERSION));
  ui_->statusLabel->setText(QStringLiteral("…"));
  ui_->ipLabel->setText(QString());

  ui_->btnCreate->setToolTip(QStringLiteral("Создать комнату"));
  connect(ui_->btnCreate, &QPushButton::clicked, this, [this] { _create_or_leave(); });
  connect(ui_->btnCopy, &QPushButton::clicked, this, [this] { _copy_invite(); });
  ui_->btnCopy->hide();
  connect(ui_->codeEdit, &QLineEdit::returnPressed, this, [this] { _create_or_leave(); });
  connect(ui_->codeEdit, &QLineEdit::textChanged, this,
          [this](const QString& text) { _on_code_typed(text); });

  // The validator admits only code letters in either case, spaces and hyphens; cleaning and the
  // length limit happen in _on_code_typed.
  const QString alphabet = qstr(protocol::CODE_ALPHABET);
  const QString pattern = QStringLiteral("[") + alphabet + alphabet.toLower() + QStringLiteral(" \\-]*");
  ui_->codeEdit->setValidator(new QRegularExpressionValidator(QRegularExpression(pattern), ui_->codeEdit));
  // Clicks on the code field are handled in eventFilter.
  ui_->codeEdit->installEventFilter(this);
  ui_->btnCreate->setAutoDefault(true);

  connect(ui_->btnExpand, &QPushButton::clicked, this, [this](bool checked) { _toggle_list(checked); });
  ui_->btnExpand->setEnabled(false);
  ui_->membersList->hide();
  ui_->listLine->hide();

  ui_->btnSettings->setToolTip(QStringLiteral("Настройки: тема, оформление, о программе"));
  connect(ui_->btnSettings, &QPushButton::clicked, this, [this] { _show_settings(); });
  connect(ui_->btnSetOk, &QPushButton::clicked, this, [this] { _hide_settings(); });
  ui_->settingsFrame->hide();

  connect(ui_->btnTheme, &QPushButton::toggled, this, [this](bool light) { _on_theme_toggled(light); });
  // The toggled handler is already connected, so checking the button here also writes "light" back
  // to the theme file.
  if (_load_theme() == "light") {
    ui_->btnTheme->setChecked(true);
  }
  // The selector is set before its change signal is connected, so the initial choice does not go
  // through _on_skin_chosen or rewrite the file.
  skin_ = std::string(clean_skin(_load_skin()));
  for (const auto& entry : SKIN_TITLES) {
    if (entry.skin == skin_) {
      ui_->skinSelect->setCurrentText(qstr(entry.title));
    }
  }
  connect(ui_->skinSelect, &QComboBox::currentTextChanged, this,
          [this](const QString& title) { _on_skin_chosen(std::string(skin_of_title(utf8(title)))); });
  _apply_theme();
  _apply_skin();

  about_ =
      std::make_unique<AboutPanel>(ui_->creditsLabel, ui_->btnDonate, ui_->versionLabel_2, ui_->btnMailto);
  connect(ui_->btnAbout, &QPushButton::clicked, this, [this] { _show_about(); });
  connect(ui_->btnOk, &QPushButton::clicked, this, [this] { _hide_about(); });
  ui_->aboutFrame->hide();

  ui_->ipLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  ui_->netActivityWidget->setAttribute(Qt::WA_StyledBackground, true);
  _set_traffic("off");
  _refresh_code();
}

void MainWindow::_wire_state() {
  // Ignores the passed value and recomputes the whole link view from the model.
  const auto link_view = [this](const Value&) { _refresh_link_view(); };
  for (Field field : {Field::conn_state, Field::real_ip, Field::mesh_live}) {
    state_.on(field, link_view);
  }
  state_.on(Field::entering, link_view);
  state_.on(Field::entering, [this](const Value&) { _refresh_arm(); });
  state_.on(Field::entering, [this](const Value&) { _refresh_code(); });
  state_.on(Field::in_room_id, link_view);
  state_.on(Field::in_room_id, [this](const Value&) { _refresh_arm(); });
  // A non-string value reads as empty, which is handled as leaving the room.
  state_.on(Field::in_room_id, [this](const Value& v) { _on_room_id_changed(text_of(v)); });
  state_.on(Field::overlay_ip, link_view);
  state_.on(Field::overlay_ip, [this](const Value& v) { _on_overlay_ip(text_of(v)); });
  state_.on(Field::error, link_view);
  // Only a true error flag schedules the reset.
  state_.on(Field::error, [this](const Value& v) { _arm_error_reset(flag_of(v)); });
  state_.on(Field::uid, [this](const Value& v) { members_->set_self(text_of(v)); });
  state_.on(Field::join_code, [this](const Value&) { _refresh_code(); });
  state_.on(Field::update_ready, [this](const Value&) { _refresh_code(); });
  state_.on(Field::members, [this](const Value&) { _refresh_members(); });
  state_.on(Field::owner_uid, [this](const Value&) { _refresh_members(); });
}

// ---------------------------------------------------------------- link view

void MainWindow::_refresh_link_view() {
  _refresh_ip();
  _update_status();
}

void MainWindow::_refresh_ip() {
  const bool ready = mesh_ready(state_.text(Field::overlay_ip), state_.flag(Field::mesh_live));
  // While connecting, the animation rolls starting from the real address; otherwise it lands on
  // the address ip_to_show chooses.
  if (is_connecting(in_room(), state_.flag(Field::entering), ready)) {
    ip_anim_->roll(qstr(state_.text(Field::real_ip)));
    return;
  }
  ip_anim_->morph_to(
      qstr(ip_to_show(in_room(), state_.text(Field::overlay_ip), state_.text(Field::real_ip), ready)));
}

void MainWindow::_update_status() {
  const bool ready = mesh_ready(state_.text(Field::overlay_ip), state_.flag(Field::mesh_live));
  // badge_ready receives whether the animation is still running; the animation's settle callback
  // calls this again after landing.
  const Badge badge = status_badge(state_.text(Field::conn_state), in_room(), state_.flag(Field::entering),
                                   badge_ready(ready, ip_anim_->active()), state_.flag(Field::error));
  _set_status(qstr(badge.first), qstr(badge.second));
}

void MainWindow::_set_status(const QString& state_prop, const QString& text) {
  ui_->statusLabel->setText(text);
  // The dynamic "State" property is what the stylesheet keys on.
  set_dyn_prop(ui_->statusLabel, "State", state_prop);
}

void MainWindow::_on_overlay_ip(const std::string& ip) {
  if (!ip.empty()) {
    // Each non-empty address schedules its own grace timer; when the timer fires, the mesh counts
    // as live even without seen traffic.
    after(this, config_.timings.mesh_live_grace, [this] { _assume_mesh_live(); });
  }
}

void MainWindow::_assume_mesh_live() {
  // Rechecked at fire time, because the room may have been left or the address cleared during the
  // grace period.
  if (in_room() && !state_.text(Field::overlay_ip).empty()) {
    state_.set({{Field::mesh_live, true}});
  }
}

void MainWindow::_arm_error_reset(bool flag) {
  if (flag) {
    after(this, config_.timings.error_show, [this] { _clear_error(); });
  }
}

void MainWindow::_clear_error() {
  // While a new attempt is entering, the flag is left to that attempt and its timeout.
  if (!state_.flag(Field::entering)) {
    state_.set({{Field::error, false}});
  }
}

// ---------------------------------------------------------------- code field and button

void MainWindow::_on_room_id_changed(const std::string& rid) {
  ui_->btnCreate->setChecked(!rid.empty());
  _refresh_code();
  _refresh_members();
  if (rid.empty()) {
    // Dropping the counter baseline makes the next room's first poll start fresh instead of
    // comparing against old counters.
    last_io_.reset();
    _set_traffic("off");
  }
}

void MainWindow::_refresh_code() {
  const std::string mode = code_mode();
  const std::string join_code = state_.text(Field::join_code);
  QLineEdit* edit = ui_->codeEdit;
  set_dyn_prop(edit, "Mode", qstr(mode));
  ui_->btnCopy->setVisible(mode == CODE_COPY && !join_code.empty());
  edit->setReadOnly(mode != CODE_JOIN);
  if (mode == CODE_JOIN) {
    // Clears only on switching into join mode from another mode. Text typed in join mode survives
    // repeated refreshes, and the very first refresh (no shown mode yet) keeps it.
    if (shown_mode_ && *shown_mode_ != CODE_JOIN) {
      edit->clear();  // leftovers: "ОБНОВИТЬ", the old room code
    }
    edit->setPlaceholderText(QStringLiteral("введите код"));
    edit->setToolTip(QStringLiteral("Введите код приглашения — кнопка подтвердит вход"));
  } else if (mode == CODE_BUSY) {
    edit->clear();
    edit->setPlaceholderText(QString());
    edit->setToolTip(QStringLiteral("Ждём ответа сервера"));
  } else if (mode == CODE_UPDATE) {
    edit->setText(QStringLiteral("ОБНОВИТЬ"));
    edit->setPlaceholderText(QString());
    edit->setToolTip(QStringLiteral("Обновление скачано и проверено — нажмите, чтобы установить"));
  } else if (mode == CODE_COPY) {
    // Sets the text only when it differs, avoiding a needless textChanged and a cursor reset.
    if (edit->text() != qstr(join_code)) {
      edit->setText(qstr(join_code));
    }
    edit->setPlaceholderText(QString());
    edit->setToolTip(QStringLiteral("Код вашей комнаты. Кнопка справа скопирует ссылку-приглашение"));
  } else {
    edit->clear();
    edit->setPlaceholderText(QStringLiteral("в комнате"));
    edit->setToolTip(QStringLiteral("Код приглашения есть только у владельца комнаты"));
  }
  shown_mode_ = mode;
  _refresh_arm();
}

void MainWindow::_on_code_typed(const QString& text) {
  if (code_mode() != CODE_JOIN) {
    _refresh_arm();
    return;
  }
  // The text is cleaned first, then cut to CODE_LEN, so extra characters past the code length are
  // dropped.
  std::string clean = protocol::clean_code(utf8(text));
  if (clean.size() > protocol::CODE_LEN) {
    clean.resize(protocol::CODE_LEN);
  }
  if (qstr(clean) != text) {
    ui_->codeEdit->setText(qstr(clean));  // raises another change, which finds the text clean
    return;
  }
  _refresh_arm();
}

std::string MainWindow::_button_action() const {
  // Typed text counts only in join mode; in other modes the field shows something else.
  const std::string typed = code_mode() == CODE_JOIN ? utf8(ui_->codeEdit->text()) : std::string();
  return std::string(button_action(in_room(), state_.flag(Field::entering), typed));
}

bool MainWindow::_armed() const {
  return _button_action() == BTN_JOIN;
}

void MainWindow::_refresh_arm() {
  const bool armed = _armed();
  if (code_mode() == CODE_JOIN) {
    // Once armed, the field is read-only; a click on it, handled in eventFilter, unlocks and
    // clears it.
    ui_->codeEdit->setReadOnly(armed);
    if (armed) {
      ui_->codeEdit->setToolTip(QStringLiteral("Нажмите кнопку, чтобы войти. Клик по полю — набрать заново"));
    }
  }
  if (armed) {
    // The blink starts only once. Resetting `arm_lit_` to false and flipping it immediately makes
    // the first visible phase "lit" without waiting a full period.
    if (!arm_timer_->isActive()) {
      arm_lit_ = false;
      _arm_blink();
      arm_timer_->start(config_.timings.arm_blink);
    }
    if (!ui_->btnCreate->hasFocus()) {
      // Gives the button keyboard focus so the entry can be confirmed from the keyboard.
      ui_->btnCreate->setFocus();
    }
    return;
  }
  arm_timer_->stop();
  // Disarmed: the blink stops and the empty property returns the button to its plain style.
  set_dyn_prop(ui_->btnCreate, "Arm", QString());
}

void MainWindow::_arm_blink() {
  arm_lit_ = !arm_lit_;
  set_dyn_prop(ui_->btnCreate, "Arm", arm_lit_ ? QStringLiteral("lit") : QStringLiteral("dim"));
}

void MainWindow::_create_or_leave() {
  // A click has toggled the checkable button; this resets it to actual membership. It changes for
  // real when the room id arrives.
  ui_->btnCreate->setChecked(in_room());
  const std::string action = _button_action();
  if (action == BTN_LEAVE) {
    if (rooms_) {
      rooms_->leave();
    }
  } else if (action == BTN_JOIN) {
    _confirm_join();
  } else if (action == BTN_CREATE) {
    _create_room();
  } else if (action == BTN_BAD) {
    // A bad code only raises the error flag, which shows the error badge and schedules its reset.
    state_.set({{Field::error, true}});
  }
}

void MainWindow::_confirm_join() {
  // The code is read before the field is cleared below.
  const std::string code = utf8(ui_->codeEdit->text());
  if (state_.flag(Field::entering) || !rooms_) {
    return;
  }
  ui_->codeEdit->clear();
  // Enters the entering state only if join_by_code accepted the code.
  if (rooms_->join_by_code(code)) {
    _begin_entering();
  }
}

void MainWindow::_create_room() {
  if (state_.flag(Field::entering) || in_room() || !rooms_) {
    return;
  }
  rooms_->create();
  _begin_entering();
}

void MainWindow::_begin_entering() {
  state_.set({{Field::entering, true}, {Field::error, false}});
  // If no room has arrived by the timeout, the attempt ends with an error.
  after(this, config_.timings.entering_timeout, [this] { _entering_timeout(); });
}

void MainWindow::_entering_timeout() {
  if (state_.flag(Field::entering) && !in_room()) {
    state_.set({{Field::entering, false}, {Field::error, true}});
  }
}

bool MainWindow::eventFilter(QObject* obj, QEvent* event) {
  // In join mode, a click on the armed read-only field restarts entry; in update mode, a click
  // installs the update. The event still goes on to the base filter.
  if (obj == ui_->codeEdit && event->type() == QEvent::MouseButtonRelease) {
    const std::string mode = code_mode();
    if (mode == CODE_JOIN && ui_->codeEdit->isReadOnly()) {
      ui_->codeEdit->clear();
      ui_->codeEdit->setReadOnly(false);
      ui_->codeEdit->setFocus();
    } else if (mode == CODE_UPDATE) {
      _apply_update_now();
    }
  }
  return Frameless::eventFilter(obj, event);
}

void MainWindow::_copy_invite() {
  const std::string code = state_.text(Field::join_code);
  if (code.empty()) {
    return;
  }
  const std::string link = invite_link(code);
  // Copies the bare code when invite_link gives an empty link.
  QGuiApplication::clipboard()->setText(qstr(link.empty() ? code : link));
  _notify(QStringLiteral("Orvane"), QStringLiteral("Ссылка-приглашение скопирована"));
}

void MainWindow::_refresh_members() {
  const Members members = state_.members();
  // `rows_` is kept for _apply_height, which sizes the list from it.
  rows_ = members_->update_members(members, state_.text(Field::owner_uid), in_room());
  ui_->countLabel->setText(in_room() ? QString::number(members.size()) : QStringLiteral("0"));
  ui_->btnExpand->setEnabled(in_room());
  if (!in_room()) {
    ui_->btnExpand->setChecked(false);
  }
  _apply_height();
}

void MainWindow::_kick(const std::string& uid) {
  if (rooms_) {
    rooms_->kick(uid);
  }
}

void MainWindow::_on_error(const std::string& code, const std::string& detail) {
  // "rate" errors are dropped without a notice.
  if (code == "rate") {
    return;
  }
  // A failed join leaves no stale code in the field.
  if (code_mode() == CODE_JOIN) {
    ui_->codeEdit->clear();
  }
  _notify(QStringLiteral("Orvane"), qstr(detail.empty() ? code : detail));
}

// ---------------------------------------------------------------- traffic dot

void MainWindow::_poll_activity() {
  const auto& edge = app_.mesh ? app_.mesh->edge() : nullptr;
  // With no mesh or no running edge process, the baseline is dropped and the mesh is marked not
  // live.
  if (!edge || !edge->has_process()) {
    last_io_.reset();
    state_.set({{Field::mesh_live, false}});
    _set_traffic("off");
    return;
  }
  const auto all = config_.counters ? config_.counters() : shell::read_iface_counters();
  const auto entry = all ? shell::pick_overlay(*all, app_.mesh->iface()) : std::nullopt;
  if (!entry) {
    _set_traffic("off");
    return;
  }
  // The first sample is only a baseline, because activity needs two samples; the dot stays off for
  // one poll period.
  if (!last_io_) {
    last_io_ = entry;
    _set_traffic("off");
    return;
  }
  const std::string_view traffic = shell::traffic_between(*last_io_, *entry);
  last_io_ = entry;
  // Seen traffic marks the mesh live; quiet polls do not clear it here.
  if (traffic != "off") {
    state_.set({{Field::mesh_live, true}});
  }
  _set_traffic(traffic);
}

void MainWindow::_set_traffic(std::string_view value) {
  set_dyn_prop(ui_->netActivityWidget, "traffic", qstr(value));
}

// ---------------------------------------------------------------- height and frames

void MainWindow::_toggle_list(bool) {
  _apply_height();
}

void MainWindow::_apply_height() {
  // While the about or settings frame is open, the window height belongs to that frame.
  if (ui_->aboutFrame->isVisible() || ui_->settingsFrame->isVisible()) {
    return;
  }
  const bool expanded = ui_->btnExpand->isChecked() && in_room();
  ui_->membersList->setVisible(expanded);
  ui_->listLine->setVisible(expanded);
  if (!expanded) {
    _resize_bar(bar_h_);
    return;
  }
  // The window height is list_top_ + h + LIST_EXTRA; for example, a list top of 40 and a list of
  // 100 give 146.
  const int h = members_->height_for(rows_);
  ui_->membersList->setGeometry(0, list_top_, bar_w_, h);
  _resize_bar(list_top_ + h + LIST_EXTRA);
}

void MainWindow::_resize_bar(int height) {
  ui_->mainFrame->setGeometry(0, 0, bar_w_, height);
  resize(bar_w_, height);
}

void MainWindow::_show_frame(QWidget* frame, int height) {
  // Only one overlay frame is shown at a time; the other is hidden.
  for (QWidget* other : {static_cast<QWidget*>(ui_->settingsFrame), static_cast<QWidget*>(ui_->aboutFrame)}) {
    if (other != frame) {
      other->hide();
    }
  }
  frame->setGeometry(0, 0, bar_w_, height);
  frame->show();
  frame->raise();
  _resize_bar(height);
}

void MainWindow::_show_settings() {
  _show_frame(ui_->settingsFrame, settings_h_);
}

void MainWindow::_hide_settings() {
  ui_->settingsFrame->hide();
  // The main frame goes back on top, and _apply_height restores the list-dependent height.
  ui_->mainFrame->raise();
  _apply_height();
}

void MainWindow::_show_about() {
  _show_frame(ui_->aboutFrame, about_h_);
}

void MainWindow::_hide_about() {
  ui_->aboutFrame->hide();
  ui_->mainFrame->raise();
  _apply_height();
}

// ---------------------------------------------------------------- theme and skin

std::filesystem::path MainWindow::_theme_file() const {
  return data_dir_ / "theme.txt";
}

std::string MainWindow::_load_theme() const {
  const auto content = read_small_file(_theme_file());
  const std::string word = content ? std::string(trim(*content)) : std::string();
  // Any content other than "light", or a missing file, means dark.
  return word == "light" ? "light" : "dark";
}

void MainWindow::_on_theme_toggled(bool light) {
  _apply_theme();
  _write_preference(_theme_file(), light ? "light" : "dark");
}

void MainWindow::_apply_theme() {
  set_theme(this, ui_->btnTheme->isChecked() ? QStringLiteral("light") : QStringLiteral("dark"));
}

std::filesystem::path MainWindow::_skin_file() const {
  return data_dir_ / "skin.txt";
}

std::string MainWindow::_load_skin() const {
  const auto content = read_small_file(_skin_file());
  // A missing file gives the default; unknown content is normalised later by clean_skin.
  return content ? std::string(trim(*content)) : std::string(SKIN_DEFAULT);
}

void MainWindow::_on_skin_chosen(const std::string& skin) {
  const std::string clean(clean_skin(skin));
  // Choosing the current skin again neither reapplies it nor rewrites the file.
  if (clean == skin_) {
    return;
  }
  skin_ = clean;
  _apply_skin();
  _write_preference(_skin_file(), skin_);
}

void MainWindow::_apply_skin() {
  set_skin(this, qstr(skin_));
  set_corner_radius(ui::corner_radius(skin_));
}

void MainWindow::_write_preference(const std::filesystem::path& path, const std::string& word) {
  try {
    // The directory and the file are created for the real user's ownership; any failure is
    // swallowed.
    const FileOwner owner = real_user_owner();
    create_user_directories(data_dir_, owner);
    write_private_file(path, word, owner);
  } catch (const std::exception&) {
    // Lost at the next start; the choice applies for this run.
  }
}

// ---------------------------------------------------------------- second launch and invites

void MainWindow::_listen_second_instance() {
  const QString key = config_.single_key.isEmpty() ? shell::single_key(data_dir_) : config_.single_key;
  // Removes a leftover server entry of that name so listen can succeed after an earlier unclean
  // exit.
  QLocalServer::removeServer(key);
  single_server_ = new QLocalServer(this);
  connect(single_server_, &QLocalServer::newConnection, this, [this] { _on_second_instance(); });
  // A listen failure is only logged; the window works without second-launch signalling.
  if (!single_server_->listen(key)) {
    log_line("[single] listen: " + single_server_->errorString().toStdString());
  }
}

void MainWindow::_on_second_instance() {
  // The connection itself is the message: every pending socket is drained and closed, then the
  // window comes forward.
  while (QLocalSocket* socket = single_server_->nextPendingConnection()) {
    socket->disconnectFromServer();
    socket->deleteLater();
  }
  _restore_from_tray();
}

void MainWindow::_watch_invites() {
  try {
    // The directory must exist before the watcher can follow it; failure is logged and watching is
    // still attempted.
    create_user_directories(data_dir_, real_user_owner());
  } catch (const std::system_error& e) {
    log_line(std::string("[invite] ") + e.what());
  }
  invite_watcher_ = new QFileSystemWatcher(this);
  if (!invite_watcher_->addPath(QString::fromStdString(data_dir_.string()))) {
    log_line("[invite] watcher: не удалось следить за " + data_dir_.string());
  }
  connect(invite_watcher_, &QFileSystemWatcher::directoryChanged, this,
          [this](const QString& path) { _on_invite_file(path); });
}

void MainWindow::_on_invite_file(const QString&) {
  // directoryChanged fires on any change; take_invite decides whether an invite is there.
  const std::string code = shell::take_invite(data_dir_);
  if (!code.empty()) {
    apply_invite(code);
  }
}

void MainWindow::apply_invite(const std::string& code) {
  if (code.empty()) {
    return;
  }
  // Outside join mode, the current room is not disturbed: only a notice and raising the window.
  if (code_mode() != CODE_JOIN) {
    _notify(QStringLiteral("Orvane"), QStringLiteral("Приглашение в комнату ") + qstr(code) +
                                          QStringLiteral(". Выйдите из текущей, чтобы войти"));
    bring_to_front(this);
    return;
  }
  // The field is unlocked first in case it was armed read-only. setText then runs the usual
  // cleaning and arming through textChanged.
  ui_->codeEdit->setReadOnly(false);
  ui_->codeEdit->setText(qstr(code));
  bring_to_front(this);
}

// ---------------------------------------------------------------- tray and notifications

void MainWindow::_setup_tray() {
  const TrayFactory factory = config_.tray ? config_.tray : system_tray();
  // The factory may yield no tray; the tray code checks `tray_` before use.
  tray_ = factory(this, TrayHandlers{[this] { _restore_from_tray(); }, [this] { close(); }});
}

void MainWindow::_minimize_to_tray() {
  if (!tray_) {
    showMinimized();
    return;
  }
  hide();
  // The hint balloon shows once per run.
  if (!tray_hint_shown_) {
    tray_->show_message(QStringLiteral("Orvane"),
                        QStringLiteral("Свёрнут в трей — кликните по значку, чтобы открыть"), HINT_MS);
    tray_hint_shown_ = true;
  }
}

void MainWindow::_restore_from_tray() {
  bring_to_front(this);
}

void MainWindow::_notify(const QString& title, const QString& body) {
  // Balloons show only while no window of the program is active.
  const bool active =
      config_.window_active ? config_.window_active() : QApplication::activeWindow() != nullptr;
  if (tray_ && !active) {
    tray_->show_message(title, body, NOTIFY_MS);
  }
}

// ---------------------------------------------------------------- update

void MainWindow::_start_update_worker() {
  // The sink is shared by the window and the worker, so whichever lives longer keeps it alive.
  sink_ = std::make_shared<UpdateSink>();
  sink_->window = this;
  auto check = config_.update_check;
  if (!check) {
    // The default check finds a private update directory under the temp path, then searches it.
    check = [] {
      std::string error;
      const auto dir = update::private_update_dir(std::filesystem::temp_directory_path(), error);
      if (!dir) {
        log_line("[update] worker: " + error);
        return std::optional<update::ReadyUpdate>();
      }
      return update::find_update(update::system_update_steps(), *dir);
    };
  }
  // Detached: the worker must not keep the process alive; it reaches the window only through
  // the sink, which the window clears when it goes.
  std::thread([check = std::move(check), sink = sink_] {
    std::optional<update::ReadyUpdate> ready;
    try {
      // An exception is logged and treated as no update.
      ready = check();
    } catch (const std::exception& e) {
      log_line(std::string("[update] worker: ") + e.what());
    }
    if (!ready) {
      return;
    }
    // Storing the result and emitting both happen under the lock. The destructor takes the same
    // lock, so the window cannot vanish between the null check and the emit.
    const std::lock_guard lock(sink->mutex);
    if (sink->window) {
      sink->window->ready_from_worker_ = std::move(ready);
      Q_EMIT sink->window->_update_ready(
          QString::fromStdString(sink->window->ready_from_worker_->path.string()));
    }
  }).detach();
}

void MainWindow::_on_update_ready(const QString&) {
  {
    // Copied under the lock, because the worker writes `ready_from_worker_`; the signal's path
    // argument is unused.
    const std::lock_guard lock(sink_->mutex);
    update_ready_ = ready_from_worker_;
  }
  if (update_ready_) {
    // Setting the field triggers the callback registered in _wire_state that refreshes the code
    // field.
    state_.set({{Field::update_ready, true}});
  }
}

void MainWindow::_apply_update_now() {
  if (!update_ready_) {
    return;
  }
  // Nothing installs here; close() leads to closeEvent, which launches the pending update.
  pending_update_ = update_ready_;
  close();
}

void MainWindow::_launch_pending_update() {
  if (!pending_update_) {
    return;
  }
  if (config_.update_launch) {
    config_.update_launch(*pending_update_);
    return;
  }
  std::string error;
  const auto verify = [](const std::filesystem::path& path, const nlohmann::json& manifest) {
    return update::verify(path, manifest);
  };
  bool ok = false;
  // On Linux, the binary is replaced and restarted with this run's arguments; on other platforms,
  // the installer is launched.
  if (update::this_platform() == update::ReleasePlatform::LINUX) {
    std::vector<std::string> argv;
    for (const QString& arg : QCoreApplication::arguments()) {
      argv.push_back(arg.toStdString());
    }
    const auto target = shell::relaunch_target(system_path_environment().env, argv);
    ok = update::replace_and_restart(*pending_update_, target, verify, update::system_starter(), error);
  } else {
    ok = update::launch_installer(*pending_update_, verify, update::system_starter(), error);
  }
  if (!ok) {
    log_line("[update] apply: " + error);
  }
}

// ---------------------------------------------------------------- closing

void MainWindow::closeEvent(QCloseEvent* event) {
  // The tray icon goes first, then the update launches before the application stops.
  if (tray_) {
    tray_->hide();
  }
  _launch_pending_update();
  if (!stopped_) {
    stopped_ = true;
    app_.stop();
  }
  Frameless::closeEvent(event);
  // `config_.quit` is an injected way to end the loop; without it, QCoreApplication::quit is used.
  if (config_.quit) {
    config_.quit();
  } else {
    QCoreApplication::quit();
  }
}

}  // namespace orvane::ui
