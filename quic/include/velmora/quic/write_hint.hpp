// What a stream write tells the connection about the writes behind it.
#pragma once

namespace velmora::quic {

enum class WriteHint {
  // Send now: nothing else is known to follow.
  last,
  // More bytes follow at once (the writer's source still has data): the connection may hold these
  // until the next write or finish of the stream so that they leave in fuller packets and fewer
  // sends. A writer that says so must follow up with a write or finish (an empty write with
  // `last` sends what is held); until it does, the bytes leave with the connection's next flush
  // at the latest.
  more_follows,
};

}  // namespace velmora::quic
