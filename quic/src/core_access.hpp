// The library's own way to the cores behind the public handles, which users never see.
#pragma once

#include <memory>

#include "velmora/quic/connection.hpp"
#include "velmora/quic/endpoint.hpp"

namespace velmora::quic::detail {

struct CoreAccess {
  static const std::shared_ptr<ConnectionCore>& of(const Connection& connection) { return connection.core_; }
  static const std::shared_ptr<EndpointCore>& of(const Endpoint& endpoint) { return endpoint.core_; }
};

}  // namespace velmora::quic::detail
