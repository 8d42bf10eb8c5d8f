// What the system has measured of a TCP connection (TCP_INFO): its round
// trip, smoothed, and that round trip's variation. Implemented in
// PosixTcpInfo.cc.
#pragma once

#include <cstdint>

namespace NetTcpInfo {

struct RoundTrip {
    uint32_t smoothedUs = 0;
    uint32_t variationUs = 0;
};

// False when the descriptor is no TCP socket or the system cannot tell.
[[nodiscard]] bool MeasuredRoundTrip(int socket, RoundTrip* out);

} // namespace NetTcpInfo
