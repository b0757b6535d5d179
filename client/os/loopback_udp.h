#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace orvane {

// Sends `request` in one datagram to 127.0.0.1:`port` and hands each reply datagram to
// `on_reply` until it returns false, no datagram arrives within `timeout`, or the socket
// reports an error (such as nothing listening there). Only replies from that port are read.
// Never throws; the socket is closed on every way out.
void udp_exchange(std::uint16_t port, const std::string& request, std::chrono::milliseconds timeout,
                  const std::function<bool(const std::string& datagram)>& on_reply);

}  // namespace orvane
