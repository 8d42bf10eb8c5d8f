// FTP command splitting: a client's line becomes at most a verb and one
// argument; the verb holds no blank or zero byte, the argument is never
// empty, and neither holds more than the line did.
#include "ftpd/FtpService.h"
#include "tests/ftpd/FakeNet.h"
#include "tests/fuzz/FuzzSupport.h"

#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FtpService* session = new FtpService(std::make_unique<FakeTransport>());
    const StrPtr line(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size));
    session->SplitCommand(line);
    const StrBuf* verb = session->GetWord(0);
    const StrBuf* arg = session->GetWord(1);
    if (size == 0 && (verb || arg))
        std::abort();
    if (arg && !verb)
        std::abort();
    if (verb) {
        if (verb->Length() > size || std::memchr(verb->Text(), ' ', verb->Length()) ||
            std::memchr(verb->Text(), 0, verb->Length()))
            std::abort();
        if (std::memcmp(verb->Text(), data, verb->Length()) != 0)
            std::abort();
    }
    if (arg && (arg->Length() == 0 || verb->Length() + 1 + arg->Length() > size))
        std::abort();
    return 0;
}
