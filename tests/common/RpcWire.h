// What the tests' scripted depot servers write and read on the wire: an RPC
// message framed as the client library reads it, the little-endian lengths
// inside it, and the digest text the protocol carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace RpcWire {

using Vars = std::vector<std::pair<std::string, std::string>>;

std::string Le32(uint32_t n);
uint32_t ReadLe32(const std::string& s, size_t at);
// One message: the check byte, the length, then each name, NUL, value length,
// value and NUL.
std::string Frame(const Vars& vars);
// The MD5 digest of the text in upper-case hexadecimal.
std::string Md5(const std::string& text);

} // namespace RpcWire
