// orvane-cli: the headless front end. One more bus subscriber on build_app(): every event is
// handed to the main thread, which keeps the status and decides when to leave and how to exit.

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli_logic.h"
#include "client/core/events.h"
#include "client/mesh/edge_manager.h"
#include "client/modules/endpoints.h"
#include "client/modules/identity.h"
#include "client/modules/lobby.h"
#include "client/modules/modules.h"
#include "client/modules/rooms.h"
#include "client/os/executable_path.h"
#include "client/os/paths.h"

namespace orvane::cli {
namespace {

// Created by socketpair in run. The signal handler writes a byte to end [1], and a Qt notifier on
// end [0] turns it into finish on the main thread, so the handler itself only calls write.
int signal_pipe[2] = {-1, -1};

void on_signal(int) {
  const char byte = 1;
  (void)!::write(signal_pipe[1], &byte, 1);
}

// Runs `task` on the main thread, in order with every other posted task.
template <class F>
void post(F&& task) {
  // The queued call runs on the application object's thread, the main one. This keeps tasks from
  // the reader thread and the bus ordered and one at a time, away from Session's state.
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::forward<F>(task), Qt::QueuedConnection);
}

// Keeps the status, the request and exit decisions, and every output line. All its state is
// touched only by tasks posted to the main thread.
class Session {
 public:
  Session(App& app, Options options)
      : app_(app),
        options_(std::move(options)),
        rooms_(app.module_as<Rooms>("rooms")),
        lobby_(app.module_as<Lobby>("lobby")) {}

  bool ready() const { return rooms_ && lobby_; }

  void subscribe() {
    auto& bus = *app_.bus;
    // Each handler copies the fields it needs from the event into the posted task, because the
    // task runs later on the main thread.
    bus.on<LinkChanged>([this](const LinkChanged& e) {
      post([this, state = std::string(to_string(e.state))] {
        status_.link = state;
        // The link stopping before the run ends means the server is gone, so it exits with 5.
        // During finish the stop is expected and does not exit.
        if (state == "stopped" && !finishing_) {
          finish(EXIT_UNREACHABLE);
        }
        show();
      });
    });
    // Authentication is the point at which the single create or join request is sent.
    bus.on<Authenticated>([this](const Authenticated& e) {
      post([this, uid = e.uid] {
        status_.uid = uid;
        request();
        show();
      });
    });
    bus.on<RoomEntered>([this](const RoomEntered& e) {
      post([this, room = e.room_id, code = e.join_code] {
        in_room_ = true;
        status_.room = room;
        status_.code = code;
        show();
      });
    });
    bus.on<RoomLeft>([this](const RoomLeft& e) {
      post([this, reason = e.reason] {
        in_room_ = false;
        status_.room.clear();
        status_.code.clear();
        status_.owner.clear();
        status_.members.clear();
        show();
        // After the Notice that follows this event, so the reason is printed before the exit.
        post([this, code = exit_for_room_left(reason)] { finish(code); });
      });
    });
    bus.on<MeshChanged>([this](const MeshChanged& e) {
      post([this, state = std::string(to_string(e.state)), address = e.address, error = e.error] {
        status_.mesh = state;
        status_.address = address;
        if (state != "up") {
          clear_measurements(status_);  // the quality module forgets them too
        }
        if (!error.empty()) {
          error_line("mesh", error);
        }
        show();
        // A mesh that failed exits with 6, after its error and status have been printed.
        if (state == "failed") {
          finish(EXIT_EDGE_FAILED);
        }
      });
    });
    bus.on<Presence>([this](const Presence& e) {
      post([this, members = e.members, owner = e.owner_uid] {
        status_.owner = owner;
        apply_presence(status_, members);
        show();
      });
    });
    bus.on<PeerPing>([this](const PeerPing& e) {
      post([this, uid = e.uid, ms = e.ms] {
        apply_ping(status_, uid, ms);
        show();
      });
    });
    bus.on<PeerPath>([this](const PeerPath& e) {
      post([this, uid = e.uid, direct = e.direct] {
        apply_path(status_, uid, direct);
        show();
      });
    });
    bus.on<Notice>([this](const Notice& e) { post([this, text = e.text] { notice_line(text); }); });
    bus.on<Error>([this](const Error& e) {
      post([this, code = e.code, detail = e.detail] {
        error_line(code, detail);
        // Join errors end the run only while the request is pending. Once a room has been entered
        // they are printed and the run continues.
        if (const auto exit = exit_for_error(code, requested_ && !in_room_)) {
          finish(*exit);
        }
      });
    });
  }

  // Gives up when no room was entered within the connect time-out.
  void arm_timeout() {
    // Armed just after app.start, so the time-out counts from start-up. It fires once; a room
    // entered before then, or a finish already under way, makes it do nothing.
    QTimer::singleShot(options_.connect_timeout_sec * 1000, [this] {
      if (!in_room_ && !finishing_) {
        error_line("unreachable",
                   "сервер не ответил за " + std::to_string(options_.connect_timeout_sec) + " с");
        finish(EXIT_UNREACHABLE);
      }
    });
  }

  // A typed command.
  void command(const std::string& line) {
    // Only the first two whitespace-separated words are used. "kick" without a uid falls through
    // to the usage line.
    std::istringstream in(line);
    std::string word;
    std::string arg;
    in >> word >> arg;
    if (word == "leave" || word == "quit") {
      finish(EXIT_LEFT);
    } else if (word == "kick" && !arg.empty()) {
      rooms_->kick(arg);
    } else if (word == "status") {
      show(true);
    } else if (!word.empty()) {
      error_line("usage", "команды: leave, kick UID, status");
    }
  }

  // Runs only once per session. It leaves only when a room was entered or a request was sent. It
  // prints the exit line and asks the Qt loop to end, and run returns that code.
  void finish(int code) {
    if (finishing_) {
      return;
    }
    finishing_ = true;
    if (in_room_ || requested_) {
      rooms_->leave();  // sends "leave" when in a room and lowers the mesh
    }
    if (options_.json) {
      std::cout << nlohmann::json{{"event", "exit"}, {"code", code}}.dump() << std::endl;
    } else {
      std::cout << "выход: " << code << std::endl;
    }
    QCoreApplication::exit(code);
  }

 private:
  // Sends the create or join once, as soon as the server has accepted this device.
  void request() {
    // CREATE counts as requested at once. JOIN counts only when join_by_code returns true, so
    // after a false a later Authenticated tries again.
    if (requested_ || finishing_) {
      return;
    }
    if (options_.command == Command::CREATE) {
      rooms_->create();
      requested_ = true;
    } else {
      requested_ = rooms_->join_by_code(options_.code);
    }
  }

  // Prints only when something changed, unless always is set. JSON mode compares the Status
  // itself, while text mode compares the rendered lines, so a change that leaves the lines the
  // same prints nothing.
  void show(bool always = false) {
    if (options_.json) {
      if (always || status_ != shown_) {
        shown_ = status_;
        std::cout << status_json(status_) << std::endl;
      }
      return;
    }
    const auto lines = status_lines(status_);
    if (!always && lines == shown_lines_) {
      return;
    }
    shown_lines_ = lines;
    for (const auto& line : lines) {
      std::cout << line << '\n';
    }
    std::cout.flush();
  }

 public:
  // A diagnostic line of the edge manager, kept apart from the JSON objects.
  void log_line(const std::string& line) {
    if (options_.json) {
      std::cout << nlohmann::json{{"event", "log"}, {"text", line}}.dump(
                       -1, ' ', false, nlohmann::json::error_handler_t::replace)
                << std::endl;
    } else {
      std::cout << line << std::endl;
    }
  }

 private:
  void notice_line(const std::string& text) {
    if (options_.json) {
      std::cout << nlohmann::json{{"event", "notice"}, {"text", text}}.dump(
                       -1, ' ', false, nlohmann::json::error_handler_t::replace)
                << std::endl;
    } else {
      std::cout << "! " << text << std::endl;
    }
  }

  void error_line(const std::string& code, const std::string& detail) {
    if (options_.json) {
      std::cout << nlohmann::json{{"event", "error"}, {"code", code}, {"detail", detail}}.dump(
                       -1, ' ', false, nlohmann::json::error_handler_t::replace)
                << std::endl;
    } else {
      std::cout << "ошибка: " << code << (detail.empty() ? "" : " — " + detail) << std::endl;
    }
  }

  App& app_;
  Options options_;
  std::shared_ptr<Rooms> rooms_;
  std::shared_ptr<Lobby> lobby_;
  Status status_;
  // The empty link differs from a fresh Status's "offline", so the first show in JSON mode always
  // prints.
  Status shown_{.link = ""};
  std::vector<std::string> shown_lines_;
  bool requested_ = false;
  bool in_room_ = false;
  bool finishing_ = false;
};

// Typed commands arrive on a reader thread that nothing waits for (it may sit in a read at
// exit); the end of the input changes nothing, so the CLI also runs with stdin closed.
void read_commands(Session* session) {
  // The thread is detached and never joined, and each line becomes a posted command.
  std::thread([session] {
    std::string line;
    while (std::getline(std::cin, line)) {
      post([session, line] { session->command(line); });
    }
  }).detach();
}

// Arguments are checked before any module is built, so bad arguments and help exit with nothing
// started.
int run(int argc, char** argv) {
  QCoreApplication qt(argc, argv);
  std::vector<std::string> args(argv + 1, argv + argc);
  const Parsed parsed = parse_args(args);
  if (!parsed.options) {
    std::cerr << "orvane-cli: " << parsed.error << "\n(orvane-cli --help)" << std::endl;
    return EXIT_USAGE;
  }
  const Options& options = *parsed.options;
  if (options.command == Command::HELP) {
    std::cout << help_text();
    return 0;
  }
  // A join text that is not a well-formed code exits with 3 before anything starts.
  if (options.command == Command::JOIN && options.code.empty()) {
    std::cerr << "orvane-cli: Код — " << protocol::CODE_LEN << " символов (буквы и цифры)" << std::endl;
    return EXIT_BAD_CODE;
  }

  auto endpoints = std::make_shared<const Endpoints>();
  const std::filesystem::path data_dir = options.data_dir.value_or(profile_dir());
  Session* session_ptr = nullptr;
  EdgeManagerConfig edge_config;
  edge_config.profile = data_dir;
  // Edge output is posted to the main thread and printed only once session_ptr points at the
  // Session. session_ptr lives in this frame, which outlasts the event loop.
  edge_config.console = [&session_ptr](const std::string& line) {
    post([&session_ptr, line] {
      if (session_ptr) {
        session_ptr->log_line(line);
      }
    });
  };
  // When no staged tree is found, edge_config.base keeps its default.
  if (auto stage = find_stage_dir(running_executable().parent_path())) {
    edge_config.base = *stage;
  }
  AppConfig config;
  config.options["endpoints"] = *endpoints;
  config.options["identity"] = std::make_shared<Identity>(Identity::DEFAULT_API_BASE, endpoints, data_dir);
  config.edge = std::make_shared<EdgeManager>(edge_config);
  App app = build_app(std::move(config));

  Session session(app, options);
  session_ptr = &session;
  if (!session.ready()) {
    std::cerr << "orvane-cli: this build lacks the lobby or rooms module" << std::endl;
    return EXIT_ERROR;
  }
  session.subscribe();

  // CLOEXEC keeps the pair out of child processes. Both ends must exist before the handlers are
  // installed.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signal_pipe) != 0) {
    std::cerr << "orvane-cli: no signal pipe" << std::endl;
    return EXIT_ERROR;
  }
  QSocketNotifier signals(signal_pipe[0], QSocketNotifier::Read);
  // Each signal byte is read and turned into finish(0). Repeated signals are harmless, because
  // finish acts only once.
  QObject::connect(&signals, &QSocketNotifier::activated, [&] {
    char byte = 0;
    (void)!::read(signal_pipe[0], &byte, 1);
    session.finish(EXIT_LEFT);
  });
  struct sigaction action {};
  action.sa_handler = on_signal;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  // Commands posted before exec wait in the queue until the loop runs.
  read_commands(&session);
  std::cout << (options.json ? "" : "orvane-cli: сервер " + endpoints->api_base() + "\n") << std::flush;
  app.start();
  session.arm_timeout();
  const int code = QCoreApplication::exec();
  // Once the loop ends, the app is stopped and the lobby gets up to five seconds to become idle
  // before run returns.
  app.stop();
  if (auto lobby = app.module_as<Lobby>("lobby")) {
    lobby->wait_idle(std::chrono::seconds(5));
  }
  return code;
}

}  // namespace
}  // namespace orvane::cli

int main(int argc, char** argv) {
  // Any exception escaping run exits with 1.
  try {
    return orvane::cli::run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "orvane-cli: " << e.what() << std::endl;
    return orvane::cli::EXIT_ERROR;
  }
}
