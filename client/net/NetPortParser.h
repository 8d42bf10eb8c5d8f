// Port strings: "[prefix:][host:]port", "[prefix:][v6addr]:port", and the
// command-pipe forms "rsh", "jsh", "rsh:command line". NetPortParser splits a
// port string into prefix row, host and port; the prefix row decides the
// endpoint kind and the address families that may be used.
#pragma once

#include "support/text/StrBuf.h"

#include <cstdint>

class Error;

struct NetPortPrefix {
    const char* name;
    int32_t type;
};

class NetPortParser {
public:
    enum Type {
        None = 0,
        Jsh = 1,
        Rsh = 2,
        Tcp = 3,
        Tcp4 = 4,
        Tcp6 = 5,
        Tcp46 = 6,
        Tcp64 = 7,
        Ssl = 8,
        Ssl4 = 9,
        Ssl6 = 10,
        Ssl46 = 11,
        Ssl64 = 12,
    };

    NetPortParser();
    explicit NetPortParser(const StrPtr& portString);
    explicit NetPortParser(const char* portString);
    virtual ~NetPortParser();

    NetPortParser(const NetPortParser& other) = default;
    NetPortParser& operator=(const NetPortParser& other) = default;
    bool operator==(const NetPortParser& other) const;
    bool operator!=(const NetPortParser& other) const { return !(*this == other); }

    void Parse();

    bool RequirePort(Error* e) const;
    int GetPortNum() const;

    const StrBuf& Text() const { return text; }
    const StrBuf& PrefixName() const { return prefixName; }
    const StrBuf& Host() const { return host; }
    const StrBuf& Port() const { return port; }
    const StrBuf& Address() const { return address; }
    bool HostGiven() const { return hostGiven; }
    int32_t GetType() const { return prefix.type; }

    bool IsJsh() const { return prefix.type == Jsh; }
    bool IsRsh() const { return prefix.type == Rsh; }
    bool IsPipe() const { return IsJsh() || IsRsh(); }
    bool IsSsl() const { return prefix.type >= Ssl && prefix.type <= Ssl64; }
    bool MustUseIPv4() const;
    bool MustUseIPv6() const;
    bool MayUseIPv4() const;
    bool MayUseIPv6() const;
    bool PreferIPv6() const;
    bool IsIPv6Prefix() const;
    bool IsRfc3484() const;

private:
    bool IsPlainFamily() const; // types 0, 3, 8: family left to net.rfc3484

    StrBuf text;
    StrBuf prefixName;
    StrBuf host;
    StrBuf port;
    StrBuf address;
    bool hostGiven;
    NetPortPrefix prefix;
};

namespace NetUtils {
// Digits and dots only, at most three dots; the strict form needs exactly three.
bool IsIPv4Literal(const StrPtr& text, bool relaxed);
bool IsIPv6Literal(const StrPtr& text);
} // namespace NetUtils
