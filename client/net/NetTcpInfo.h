// What the system has measured of a TCP connection (TCP_INFO): its round
// trip, smoothed, with that round trip's variation, and the least round trip
// seen. Implemented in PosixTcpInfo.cc.
#pragma once

#include <cstdint>

namespace NetTcpInfo {

struct RoundTrip {
    uint32_t smoothedUs = 0;
    uint32_t variationUs = 0;
    // Free of the peer's delayed acknowledgements, which the smoothed
    // figure of a connection carrying commands and replies counts.
    uint32_t leastUs = 0;
};

// False when the descriptor is no TCP socket or the system cannot tell.
[[nodiscard]] bool MeasuredRoundTrip(int socket, RoundTrip* out);

} // namespace NetTcpInfo
