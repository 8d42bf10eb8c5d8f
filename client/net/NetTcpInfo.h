// What the system has measured of a TCP connection (TCP_INFO): the least
// round trip seen. Implemented in PosixTcpInfo.cc.
#pragma once

#include <cstdint>

namespace NetTcpInfo {

// False when the descriptor is no TCP socket or the system cannot tell.
[[nodiscard]] bool LeastRoundTripUs(int socket, uint32_t* out);

} // namespace NetTcpInfo
