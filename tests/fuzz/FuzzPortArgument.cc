// PORT arguments: once the six numbers are read, the host and port are
// theirs; an accepted argument names exactly the peer's host and an
// unprivileged port, a refusal says which of the two it refuses, and the
// address the data connection is given parses back to the same host and port.
#include "client/net/NetPortParser.h"
#include "ftpd/wire/FtpUtil.h"
#include "tests/fuzz/FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Verdict = FtpPortArgument::Verdict;

// The argument's six numbers and its host text, as a second reader sees them;
// false when it is not six decimal numbers of 0-255 with commas between.
bool ReadSix(const std::string& arg, unsigned n[6], std::string* host) {
    if (arg.find_first_not_of("0123456789,") != std::string::npos)
        return false;
    char tail;
    if (std::sscanf(arg.c_str(), "%u,%u,%u,%u,%u,%u%c", &n[0], &n[1], &n[2], &n[3], &n[4], &n[5],
                    &tail) != 6)
        return false;
    for (int i = 0; i < 6; i++)
        if (n[i] > 255)
            return false;
    char text[64];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", n[0], n[1], n[2], n[3]);
    host->assign(text);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    // The first line is the peer's address text, the rest the argument.
    const char* p = reinterpret_cast<const char*>(data);
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', size));
    const std::string peer = nl ? std::string(p, nl) : std::string("10.0.0.7:21");
    const std::string arg = nl ? std::string(nl + 1, p + size) : std::string(p, size);
    const FtpPortArgument got = FtpUtil::ParsePortArgument(fuzz::Ref(arg), fuzz::Ref(peer));
    if ((got.verdict == Verdict::Accepted) != (got.Reason() == nullptr))
        std::abort();
    if (got.verdict == Verdict::Malformed) {
        if (got.host.Length() || got.port)
            std::abort();
        return 0;
    }

    unsigned n[6];
    std::string host;
    if (!ReadSix(arg, n, &host))
        std::abort();
    const std::string gotHost(got.host.Text(), got.host.Length());
    const int port = static_cast<int>(n[4] * 256 + n[5]);
    if (gotHost != host || got.port != port)
        std::abort();
    const bool peerHost = host == peer.substr(0, peer.find(':'));
    const Verdict expected = !peerHost     ? Verdict::ThirdParty
                             : port < 1024 ? Verdict::PrivilegedPort
                                           : Verdict::Accepted;
    if (got.verdict != expected)
        std::abort();
    if (got.verdict != Verdict::Accepted)
        return 0;

    const StrBuf address = got.Address();
    const std::string expect = host + ":" + std::to_string(port);
    if (std::string(address.Text(), address.Length()) != expect)
        std::abort();
    NetPortParser parsed(address);
    if (std::string(parsed.Host().Text(), parsed.Host().Length()) != host ||
        parsed.GetPortNum() != port)
        std::abort();
    return 0;
}
