// orvane-server: the control-plane server. Flags and environment in --help.

#include <sys/resource.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdlib>
#include <iostream>

#include "server/database.h"
#include "server/device_store.h"
#include "server/http_routes.h"
#include "server/hub.h"
#include "server/net_server.h"
#include "server/room_book.h"
#include "server/room_store.h"
#include "server/secrets.h"
#include "server/server_config.h"

namespace {

void log_line(const std::string& line) {
  std::cout << "[server] " << line << std::endl;
}

std::optional<std::string> from_environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// Every connection is a descriptor: take all the system allows, not the usual 1024.
void raise_open_file_limit() {
  // If the limit cannot be read, nothing is changed and nothing is logged.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return;
  }
  // Only the soft limit is raised, and only up to the hard limit. When the two are already equal,
  // nothing is set and the current value is just logged.
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      log_line("cannot raise the open-file limit");
      return;
    }
  }
  log_line("open-file limit " + std::to_string(limit.rlim_cur));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvane::server;
  // parse_config gets the arguments after the program name, plus a way to read environment
  // variables.
  const auto parsed = parse_config(std::vector<std::string>(argv + 1, argv + argc), from_environment);
  if (parsed.help) {
    std::cout << usage();
    return 0;
  }
  if (!parsed.config) {
    std::cerr << "orvane-server: " << parsed.error << "\n"
              << "Try orvane-server --help\n";
    // Exit codes: 0 after help or a normal stop, 2 for an unusable configuration, and 1 for
    // anything thrown while starting or running.
    return 2;
  }
  const ServerConfig& config = *parsed.config;
  raise_open_file_limit();
  try {
    Database db(config.db, std::chrono::duration_cast<std::chrono::milliseconds>(config.db_busy_timeout),
                log_line);
    DeviceStore store(db);
    RoomStore saved_rooms(db);
    SystemRandom random;
    RoomBook rooms(config.rooms, random, log_line);
    const auto saved = saved_rooms.load();
    // restore returns how many of the loaded rooms it took back, using the current time as the
    // start of their grace periods. That count is compared with the number loaded a few lines
    // below.
    const auto restored = rooms.restore(saved, Clock::now());
    if (restored > 0) {
      log_line("restored " + std::to_string(restored) +
               " rooms; their members have their grace period to return");
    }
    RoomJournal journal(rooms, saved_rooms, log_line);
    if (restored != saved.size()) {
      journal.rewrite_all();  // drop what could not be taken back
    }
    Hub hub(config.hub, store, rooms, journal, log_line);
    HttpRoutes routes(config.routes, store, hub, log_line);
    // A concurrency hint of one: all handlers run on the single thread that calls ioc.run below.
    boost::asio::io_context ioc(1);
    NetServer server(ioc, config, hub, routes, log_line);
    server.start();
    // A colon in the listen address means IPv6, which the logged URL writes in brackets, as in
    // [::]:443.
    const bool v6 = config.listen.find(':') != std::string::npos;
    log_line(std::string("listening on ") + (server.tls() ? "https://" : "http://") + (v6 ? "[" : "") +
             config.listen + (v6 ? "]" : "") + ":" + std::to_string(server.port()));
    boost::asio::signal_set signals(ioc, SIGTERM, SIGINT);
    // On SIGTERM or SIGINT the server is asked to stop. Once its connections are gone, it stops
    // the io_context so that ioc.run returns. An error means the wait ended without a signal.
    signals.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) {
        return;
      }
      log_line("stopping");
      server.stop([&ioc] { ioc.stop(); });
    });
    ioc.run();
    log_line("stopped");
  } catch (const std::exception& e) {
    std::cerr << "orvane-server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
