// Helpers of the support/service tests: a private temporary directory and a
// datagram socket bound in it that captures what a process sends (syslog
// entries, service notifications), waited for with poll, never with sleeps.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ftw.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

class SysTestDir {
public:
    SysTestDir() {
        std::string tmpl = "/tmp/vqsys.XXXXXX";
        char* made = mkdtemp(&tmpl[0]);
        path = made ? made : "";
    }
    ~SysTestDir() {
        if (!path.empty())
            nftw(path.c_str(), Remove, 16, FTW_DEPTH | FTW_PHYS);
    }
    std::string Sub(const std::string& name) const { return path + "/" + name; }
    static std::string Read(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string path;

private:
    static int Remove(const char* p, const struct stat*, int, struct FTW*) {
        ::remove(p);
        return 0;
    }
};

class DatagramSink {
public:
    explicit DatagramSink(const std::string& socketPath) : path(socketPath) {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr;
        memset(&addr, 0, sizeof addr);
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        bound = bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~DatagramSink() { close(fd); }

    // The next datagram, or "" when none arrives within the time-out (a
    // guard against a hang, not a synchronisation).
    std::string Next(int timeoutMs = 30000) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1)
            return "";
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
    // True when nothing is waiting right now.
    bool Empty() {
        struct pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }

    std::string path;
    int fd = -1;
    bool bound = false;
};

// The text of a syslog datagram after its "<PRI>timestamp " head.
inline std::string SyslogBody(const std::string& d) {
    size_t close = d.find('>');
    return close == std::string::npos || d.size() < close + 17 ? d : d.substr(close + 17);
}
inline std::string SyslogPri(const std::string& d) {
    size_t close = d.find('>');
    return close == std::string::npos ? "" : d.substr(0, close + 1);
}
