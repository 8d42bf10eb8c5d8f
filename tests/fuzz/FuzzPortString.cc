// Port strings from settings and command lines: parsing any text gives a
// consistent result that parses the same again.
#include "client/net/NetPortParser.h"
#include "support/error/Error.h"
#include "tests/fuzz/FuzzSupport.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const StrPtr text(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size));
    NetPortParser parser(text);
    Error e;
    parser.RequirePort(&e);
    const int port = parser.GetPortNum();
    (void)port;
    if (parser.IsPipe() && parser.IsSsl())
        std::abort();
    NetPortParser again(parser.Text());
    if (again != parser)
        std::abort();
    NetPortParser copy = parser;
    copy.Parse();
    if (copy != parser)
        std::abort();
    StrBuf all;
    all.Append(parser.PrefixName());
    all.Append(parser.Host());
    all.Append(parser.Port());
    all.Append(parser.Address());
    return 0;
}
