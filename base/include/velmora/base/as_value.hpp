// The completion token of our coroutines: an operation's error comes back as the first value of a
// tuple, never as an exception.
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace velmora {

inline constexpr auto as_value = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace velmora
