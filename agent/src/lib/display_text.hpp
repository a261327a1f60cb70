// How values are written inside log messages and error texts.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace velmora::agent {

// "127.0.0.1:25565", "[2001:db8::5]:7000": IPv6 addresses in brackets.
std::string socket_address_text(const asio::ip::address& address, std::uint16_t port);
std::string socket_address_text(const asio::ip::udp::endpoint& endpoint);

// A duration as a number and its unit without a blank, in the largest unit that keeps it at or
// above one: "500ms", "1s", "15s", "1.5s", "250us", "0ns".
std::string duration_text(std::chrono::nanoseconds duration);

// "512 B", "1.5 kB", "12.3 MB": decimal units, as network traffic is counted.
std::string byte_count_text(std::uint64_t bytes);

}  // namespace velmora::agent
