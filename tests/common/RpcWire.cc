// The shared wire helpers of the tests' scripted depot servers.
#include "tests/common/RpcWire.h"

#include "support/files/Md5Digest.h"
#include "support/text/StrBuf.h"

namespace RpcWire {

// The lowest byte comes first: 300 (0x12c) becomes 2c 01 00 00.
std::string Le32(uint32_t n) {
    std::string s(4, '\0');
    for (size_t i = 0; i < 4; ++i)
        s[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    return s;
}

// Going through unsigned char keeps bytes above 0x7f from being sign-extended. The caller must
// make sure that four bytes exist from at onward.
uint32_t ReadLe32(const std::string& s, size_t at) {
    return static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8 |
           static_cast<unsigned char>(s[at + 2]) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

// The check byte is the XOR of the four length bytes. One variable "a" with value "b" makes a body
// of 8 bytes, so the message starts 08, then 08 00 00 00.
std::string Frame(const Vars& vars) {
    std::string body;
    for (const auto& v : vars)
        body += v.first + std::string(1, '\0') + Le32(static_cast<uint32_t>(v.second.size())) +
                v.second + std::string(1, '\0');
    const std::string len = Le32(static_cast<uint32_t>(body.size()));
    return std::string(1, static_cast<char>(len[0] ^ len[1] ^ len[2] ^ len[3])) + len + body;
}

std::string Md5(const std::string& text) {
    Md5Digest d;
    d.Update(text.data(), text.size());
    StrBuf out;
    d.Final(out);
    return std::string(out.Text(), out.Length());
}

} // namespace RpcWire
