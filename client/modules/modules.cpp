/*
 * Builds this build's module table: the lobby entry plus rooms and quality entries whose factories
 * hand each module the lobby through a narrow ServerLink adapter and the other services they list
 * as requirements. The table is created once and shared by available_modules and build_app, both
 * of which default to BUILTIN for the list and order.
 */
#include "client/modules/modules.h"

#include "client/modules/lobby.h"
#include "client/modules/module_services.h"
#include "client/modules/quality.h"
#include "client/modules/rooms.h"

namespace orvane {

namespace {

// The lobby as the other modules see it.
class LobbyLink final : public ServerLink {
 public:
  explicit LobbyLink(std::shared_ptr<Lobby> lobby) : lobby_(std::move(lobby)) {}
  // Forwards to the lobby unchanged, so other modules reach only send and uid and nothing else of
  // Lobby.
  bool send(const protocol::OutFrame& frame) override { return lobby_->send(frame); }
  [[nodiscard]] std::optional<std::string> uid() const override { return lobby_->uid(); }

 private:
  std::shared_ptr<Lobby> lobby_;
};

std::shared_ptr<ServerLink> lobby_link(const ModuleContext& ctx) {
  // Each call wraps the "lobby" service in a new adapter, so rooms and quality get one each.
  return std::make_shared<LobbyLink>(ctx.services->require_as<Lobby>("lobby"));
}

ModuleSpec rooms_module() {
  return {Rooms::NAME, {"lobby", "mesh"}, [](ModuleContext& ctx) -> std::shared_ptr<Module> {
            return std::make_shared<Rooms>(ctx.bus, lobby_link(ctx), ctx.services->require_as<Mesh>("mesh"));
          }};
}

ModuleSpec quality_module() {
  return {Quality::NAME, {"lobby", "rooms", "mesh"}, [](ModuleContext& ctx) -> std::shared_ptr<Module> {
            return std::make_shared<Quality>(ctx.bus, lobby_link(ctx),
                                             ctx.services->require_as<RoomView>("rooms"),
                                             ctx.services->require_as<Mesh>("mesh"), ctx.scheduler);
          }};
}

}  // namespace

const ModuleTable& module_table() {
  // Order does not matter here: BUILTIN decides the order of loading.
  static const ModuleTable table = {lobby_module(), rooms_module(), quality_module()};
  return table;
}

std::vector<std::string> available_modules(const std::vector<std::string>& names) {
  // An empty list means all of BUILTIN, so callers can pass a subset without repeating the
  // default.
  return discover(module_table(), names.empty() ? BUILTIN : names);
}

App build_app(AppConfig config) {
  return orvane::build_app(module_table(), BUILTIN, std::move(config));
}

}  // namespace orvane
