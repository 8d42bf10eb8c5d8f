// FTP command splitting and dispatch before login: a client's line becomes
// at most a verb and one argument; the verb holds no blank or zero byte, the
// argument is never empty, and neither holds more than the line did. The
// line then gets exactly one reply, 501 when it holds a zero byte (PASS,
// which would reach a depot, is only split).
#include "ftpd/session/FtpService.h"
#include "tests/common/FakeNet.h"
#include "tests/fuzz/FuzzSupport.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// The number of replies in the wire text: a reply is one line "nnn text",
// or the lines from "nnn-text" to the next line that starts "nnn ".
int CountReplies(const std::string& wire) {
    int count = 0;
    std::string open; // the "nnn " that ends the multi-line reply being read
    size_t at = 0;
    while (at < wire.size()) {
        size_t end = wire.find("\r\n", at);
        if (end == std::string::npos)
            std::abort();
        const std::string line = wire.substr(at, end - at);
        at = end + 2;
        if (!open.empty()) {
            if (line.compare(0, 4, open) == 0) {
                open.clear();
                count++;
            }
            continue;
        }
        if (line.size() < 4)
            std::abort();
        if (line[3] == '-')
            open = line.substr(0, 3) + " ";
        else
            count++;
    }
    if (!open.empty())
        std::abort();
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::string sent;
    static FtpService* session = [] {
        auto fake = std::make_unique<FakeTransport>();
        fake->sentTo = &sent;
        return new FtpService(std::move(fake));
    }();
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

    const bool zero = std::memchr(data, 0, size) != nullptr;
    if (!zero && verb && StrPtr::CompareNoCase(verb->Text(), "pass") == 0)
        return 0;
    sent.clear();
    session->Dispatch();
    session->SessionError()->Clear();
    if (CountReplies(sent) != 1)
        std::abort();
    if (zero && sent.compare(0, 4, "501-") != 0)
        std::abort();
    return 0;
}
