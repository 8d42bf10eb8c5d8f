// The system call behind NetTcpInfo.
#include "client/net/NetTcpInfo.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// The connection states of TCP_INFO's tcpi_state (the kernel's numbering;
// <linux/tcp.h> does not name them).
enum : uint8_t {
    Established = 1,
    FinWait1 = 4,
    FinWait2 = 5,
    TimeWait = 6,
    Close = 7,
    CloseWait = 8,
    LastAck = 9,
    Closing = 11,
};

} // namespace

// A peer counts as closed once its FIN has arrived: CloseWait gives Closed, while FinWait2, where
// only our side has finished, still gives Open.
NetPeerSide NetTcpInfo::PeerSideOf(int socket) {
    struct tcp_info info = {};
    socklen_t length = sizeof info;
    if (socket < 0 || getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return NetPeerSide::Unknown;
    switch (info.tcpi_state) {
    case Established:
    case FinWait1:
    case FinWait2:
        return NetPeerSide::Open;
    case CloseWait:
    case LastAck:
    case Closing:
    case TimeWait:
        return NetPeerSide::Closed;
    // No connection is left in this state, so a socket that never connected also gives Reset.
    case Close:
        return NetPeerSide::Reset;
    default:
        return NetPeerSide::Unknown;
    }
}

bool NetTcpInfo::LeastRoundTripUs(int socket, uint32_t* out) {
    // Zeroed because a kernel with a shorter tcp_info fills in fewer bytes; a field it lacks then
    // reads 0.
    struct tcp_info info = {};
    socklen_t length = sizeof info;
    // On failure *out keeps its old value.
    if (socket < 0 || getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return false;
    *out = info.tcpi_min_rtt;
    return true;
}
