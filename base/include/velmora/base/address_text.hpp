// Socket addresses as people read them, in logs, error texts and on screen.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/basic_endpoint.hpp>

#include <cstdint>
#include <string>

namespace velmora {

// "127.0.0.1:25565", "[::1]:7000": address:port, IPv6 addresses in brackets.
std::string socket_address_text(const asio::ip::address& address, std::uint16_t port);
template <class Protocol>
std::string socket_address_text(const asio::ip::basic_endpoint<Protocol>& endpoint) {
  return socket_address_text(endpoint.address(), endpoint.port());
}

}  // namespace velmora
