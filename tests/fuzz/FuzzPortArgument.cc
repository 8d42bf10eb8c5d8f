// PORT arguments: an accepted argument names exactly the peer's host and an
// unprivileged port, and its address text says so.
#include "ftpd/wire/FtpUtil.h"
#include "tests/fuzz/FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    // The first line is the peer's address text, the rest the argument.
    const char* p = reinterpret_cast<const char*>(data);
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', size));
    const std::string peer = nl ? std::string(p, nl) : std::string("10.0.0.7:21");
    const std::string arg = nl ? std::string(nl + 1, p + size) : std::string(p, size);
    StrBuf address;
    const char* reason = nullptr;
    const bool ok = FtpUtil::ParsePortArgument(fuzz::Ref(arg), fuzz::Ref(peer), &address, &reason);
    if (!ok) {
        if (!reason)
            std::abort();
        return 0;
    }
    unsigned h[4], hi, lo;
    char tail;
    if (std::sscanf(arg.c_str(), "%u,%u,%u,%u,%u,%u%c", &h[0], &h[1], &h[2], &h[3], &hi, &lo,
                    &tail) != 6)
        std::abort();
    char expect[64];
    std::snprintf(expect, sizeof expect, "%u.%u.%u.%u", h[0], h[1], h[2], h[3]);
    const std::string host = peer.substr(0, peer.find(':'));
    if (host != expect)
        std::abort();
    const unsigned port = hi * 256 + lo;
    if (hi > 255 || lo > 255 || port < 1024)
        std::abort();
    std::snprintf(expect + std::strlen(expect), sizeof expect - std::strlen(expect), ":%u", port);
    if (std::strcmp(address.Text(), expect) != 0)
        std::abort();
    return 0;
}
