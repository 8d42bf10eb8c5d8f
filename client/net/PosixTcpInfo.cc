// The system call behind NetTcpInfo.
#include "client/net/NetTcpInfo.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

bool NetTcpInfo::LeastRoundTripUs(int socket, uint32_t* out) {
    struct tcp_info info = {};
    socklen_t length = sizeof info;
    if (socket < 0 || getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return false;
    *out = info.tcpi_min_rtt;
    return true;
}
