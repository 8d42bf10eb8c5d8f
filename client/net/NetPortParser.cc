// Parsing of port strings and the prefix table.
#include "client/net/NetPortParser.h"

#include "client/net/MsgNet.h"
#include "support/text/TunableTable.h"
#include "support/error/Error.h"

#include <cctype>
#include <cstring>

namespace {

// The row for a string with no known prefix, and what Row answers for a type that the table lacks.
const NetPortPrefix prefixNone = {"", NetPortParser::None};

const NetPortPrefix prefixTable[] = {
    {"jsh", NetPortParser::Jsh},     {"rsh", NetPortParser::Rsh},
    {"tcp", NetPortParser::Tcp},     {"tcp4", NetPortParser::Tcp4},
    {"tcp6", NetPortParser::Tcp6},   {"tcp46", NetPortParser::Tcp46},
    {"tcp64", NetPortParser::Tcp64}, {"ssl", NetPortParser::Ssl},
    {"ssl4", NetPortParser::Ssl4},   {"ssl6", NetPortParser::Ssl6},
    {"ssl46", NetPortParser::Ssl46}, {"ssl64", NetPortParser::Ssl64},
};

// Matches the n bytes at p, which need not end in a NUL, against a whole name. Comparing lengths
// first keeps "tcp" from matching "tcp4" and memcmp inside the name.
const NetPortPrefix* FindPrefix(const char* p, uint32_t n) {
    if (n < 3 || n > 5)
        return nullptr;
    for (const NetPortPrefix& row : prefixTable)
        if (std::strlen(row.name) == n && std::memcmp(row.name, p, n) == 0)
            return &row;
    return nullptr;
}

const NetPortPrefix& Row(int32_t type) {
    for (const NetPortPrefix& row : prefixTable)
        if (row.type == type)
            return row;
    return prefixNone;
}

// Read at each call, so the family answers below follow the tunable's current value, not its value
// at parse time.
bool Rfc3484() {
    return TunableTable::Get(TUN_NET_RFC3484) != 0;
}

} // namespace

NetPortParser::NetPortParser() : hostGiven(false), prefix(prefixNone) {}

NetPortParser::NetPortParser(const StrPtr& portString)
    : text(portString), hostGiven(false), prefix(prefixNone) {
    Parse();
}

// A null string parses as an empty one, which leaves the type None and no port.
NetPortParser::NetPortParser(const char* portString)
    : text(portString ? portString : ""), hostGiven(false), prefix(prefixNone) {
    Parse();
}

NetPortParser::~NetPortParser() = default;

bool NetPortParser::operator==(const NetPortParser& o) const {
    return text == o.text && prefixName == o.prefixName && host == o.host && port == o.port &&
           address == o.address && hostGiven == o.hostGiven && prefix.type == o.prefix.type;
}

// Clears the earlier results first, so it can run again on the same object. It takes the prefix
// off, splits the rest into host and port, and last narrows a plain family when the host is a
// numeric address.
void NetPortParser::Parse() {
    prefix = prefixNone;
    prefixName.Clear();
    host.Clear();
    port.Clear();
    address.Clear();
    hostGiven = false;

    const char* p = text.Text();
    const uint32_t n = text.Length();
    const char* colon = static_cast<const char*>(std::memchr(p, ':', n));

    const char* rest = p;
    if (!colon) {
        // Without a colon only these two words are prefixes; another bare word, even "tcp", is
        // taken as a port. Both words have a table row, so the result of FindPrefix can be
        // dereferenced.
        if (n == 3 && (std::memcmp(p, "jsh", 3) == 0 || std::memcmp(p, "rsh", 3) == 0)) {
            prefix = *FindPrefix(p, 3);
            host.Assign(text);
            address.Assign(text);
            prefixName.AssignCStr(prefix.name);
            return;
        }
    } else if (const NetPortPrefix* row = FindPrefix(p, static_cast<uint32_t>(colon - p))) {
        prefix = *row;
        rest = colon + 1;
        // A command line may hold colons and brackets of its own, so all after the first colon is
        // kept whole and not split.
        if (IsPipe()) {
            host.Assign(StrPtr(rest, static_cast<uint32_t>(p + n - rest)));
            address.Assign(host);
            prefixName.AssignCStr(prefix.name);
            return;
        }
    }

    const char* end = p + n;
    const char* scan = rest;
    const char* close = nullptr;
    if (rest < end && *rest == '[') {
        // Looks for the last ']' from the end, stopping short of the '[' itself. With none found
        // the text is split at its last colon like an unbracketed one.
        for (const char* q = end; q > rest + 1; --q)
            if (q[-1] == ']') {
                close = q - 1;
                break;
            }
        if (close)
            scan = rest + 1;
    }
    int colons = 0;
    const char* lastColon = nullptr;
    for (const char* q = scan; q < end; ++q)
        if (*q == ':') {
            ++colons;
            lastColon = q;
        }

    if (close) {
        host.Assign(StrPtr(rest + 1, static_cast<uint32_t>(close - rest - 1)));
        address.Assign(StrPtr(rest, static_cast<uint32_t>(end - rest)));
        if (close + 1 < end && close[1] == ':') {
            hostGiven = true;
            // The colon before the port is not part of the address. "[::1]:1666" counts three
            // colons, and the two left mark the host "::1" as IPv6 below.
            --colons;
            port.Assign(StrPtr(close + 2, static_cast<uint32_t>(end - close - 2)));
        } else {
            port.Assign(StrPtr(close + 1, static_cast<uint32_t>(end - close - 1)));
        }
    } else if (lastColon) {
        // The last colon separates the port, so an unbracketed "::1:1666" gives host "::1" and
        // port "1666".
        port.Assign(StrPtr(lastColon + 1, static_cast<uint32_t>(end - lastColon - 1)));
        host.Assign(StrPtr(rest, static_cast<uint32_t>(lastColon - rest)));
        address.Assign(StrPtr(rest, static_cast<uint32_t>(end - rest)));
        hostGiven = true;
        --colons;
    } else {
        port.Assign(StrPtr(rest, static_cast<uint32_t>(end - rest)));
        address.Assign(port);
    }

    if (prefix.type == None || prefix.type == Tcp || prefix.type == Ssl) {
        const bool ssl = prefix.type == Ssl;
        if (colons < 2 && NetUtils::IsIPv4Literal(host, false))
            prefix = Row(ssl ? Ssl4 : Tcp4);
        else if (colons >= 2 && NetUtils::IsIPv6Literal(host))
            prefix = Row(ssl ? Ssl6 : Tcp6);
    }
    // Set after the narrowing, so the name agrees with the final type and may differ from the
    // prefix in the text.
    prefixName.AssignCStr(prefix.name);
}

// A given host is enough even when nothing follows its colon, so "host:" passes while "tcp:"
// fails.
bool NetPortParser::RequirePort(Error* e) const {
    if (IsPipe() || hostGiven || port.Length() > 0)
        return true;
    e->Set(MsgNet::NoPortInAddress).AddArg(text);
    return false;
}

int NetPortParser::GetPortNum() const {
    // Ten digits hold the largest int, 2147483647, and cannot overflow the 64-bit sum. A service
    // name or an empty port gives 0.
    if (port.Length() == 0 || port.Length() > 10)
        return 0;
    int64_t v = 0;
    for (uint32_t i = 0; i < port.Length(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(port[i])))
            return 0;
        v = v * 10 + (port[i] - '0');
    }
    return v > 0x7fffffff ? 0 : static_cast<int>(v);
}

bool NetPortParser::IsPlainFamily() const {
    return prefix.type == None || prefix.type == Tcp || prefix.type == Ssl;
}

// A plain family means IPv4 alone while the tunable is off; turning it on makes MayUseIPv6 true
// for the same types.
bool NetPortParser::MustUseIPv4() const {
    return prefix.type == Tcp4 || prefix.type == Ssl4 || (IsPlainFamily() && !Rfc3484());
}

bool NetPortParser::MustUseIPv6() const {
    return prefix.type == Tcp6 || prefix.type == Ssl6;
}

bool NetPortParser::MayUseIPv4() const {
    return !IsPipe() && prefix.type != Tcp6 && prefix.type != Ssl6;
}

bool NetPortParser::MayUseIPv6() const {
    return IsIPv6Prefix() || (IsPlainFamily() && Rfc3484());
}

// Tcp46 and Ssl46 allow both families but are absent here, which puts IPv4 first for them.
bool NetPortParser::PreferIPv6() const {
    return prefix.type == Tcp6 || prefix.type == Tcp64 || prefix.type == Ssl6 ||
           prefix.type == Ssl64;
}

bool NetPortParser::IsIPv6Prefix() const {
    switch (prefix.type) {
    case Tcp6:
    case Tcp46:
    case Tcp64:
    case Ssl6:
    case Ssl46:
    case Ssl64:
        return true;
    default:
        return false;
    }
}

bool NetPortParser::IsRfc3484() const {
    return IsPlainFamily() && Rfc3484();
}

// The relaxed form also accepts an empty text and a partial address such as "10.1"; the strict
// form refuses both.
bool NetUtils::IsIPv4Literal(const StrPtr& text, bool relaxed) {
    if (!relaxed && text.Length() == 0)
        return false;
    int dots = 0;
    for (uint32_t i = 0; i < text.Length(); ++i) {
        const char c = text[i];
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    if (dots > 3)
        return false;
    return relaxed || dots == 3;
}

bool NetUtils::IsIPv6Literal(const StrPtr& text) {
    uint32_t i = 0;
    const uint32_t n = text.Length();
    const bool bracket = n > 0 && text[0] == '[';
    if (bracket)
        ++i;
    if (i >= n)
        return false;
    int colons = 0;
    int dots = 0;
    for (; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // A zone such as "%eth0" ends the address: letters and digits run to the end of the text,
        // or to a closing bracket in last place.
        if (c == '%') {
            for (++i; i < n; ++i) {
                const unsigned char z = static_cast<unsigned char>(text[i]);
                if (z == ']' && bracket && i == n - 1)
                    break;
                if (!std::isalnum(z))
                    return false;
            }
            break;
        }
        if (c == '.') {
            ++dots;
        } else if (c == ':') {
            if (dots > 0)
                return false;
            ++colons;
        } else if (c == ']') {
            if (!bracket || i != n - 1)
                return false;
        } else if (!std::isxdigit(c)) {
            return false;
        }
    }
    // Two colons are the least an IPv6 address can have, and an embedded IPv4 tail brings exactly
    // three dots.
    return colons >= 2 && (dots == 0 || dots == 3);
}
