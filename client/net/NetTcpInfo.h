// What the system knows of a TCP connection (TCP_INFO): the least round
// trip seen, and how the peer's side stands. Implemented in
// PosixTcpInfo.cc.
#pragma once

#include <cstdint>

// How the peer's side of a connection stands: open; Closed, its orderly
// close has come (and no reset after it); Reset, the connection was reset
// (or is over).
enum class NetPeerSide { Unknown, Open, Closed, Reset };

namespace NetTcpInfo {

// False when the descriptor is no TCP socket or the system cannot tell.
[[nodiscard]] bool LeastRoundTripUs(int socket, uint32_t* out);

[[nodiscard]] NetPeerSide PeerSideOf(int socket);

} // namespace NetTcpInfo
