// Log entries: whatever bytes an entry's values hold, the text the log
// writes is printable UTF-8 with tabs and line ends alone, no C1 control and
// no line or paragraph separator, its lines are the report's heading and
// indented messages, and its escapes read back to the bytes given.
#include "support/error/Error.h"
#include "support/service/Logger.h"
#include "tests/fuzz/FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

const MessageId kEntry = {MessageId::Code(E_FAILED, 0, EV_NONE, ES_SUPPORT, 299),
                          "Login attempt for %user% failed."};

// Aborts unless text holds only what EscapeLogText keeps.
void CheckWritten(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* end = p + text.size();
    while (p < end) {
        unsigned c = *p;
        if ((c >= 0x20 && c < 0x7f) || c == '\t' || c == '\n') {
            ++p;
            continue;
        }
        // A well-formed sequence, decoded the long way.
        int n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
        if (!n || end - p < n)
            std::abort();
        unsigned long cp = c & (0x7f >> n);
        for (int i = 1; i < n; ++i) {
            if ((p[i] & 0xc0) != 0x80)
                std::abort();
            cp = (cp << 6) | (p[i] & 0x3f);
        }
        static const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            std::abort();
        if (cp <= 0x9f || cp == 0x2028 || cp == 0x2029)
            std::abort();
        p += n;
    }
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The bytes an operator reads back: "\xHH" is the byte, anything else itself.
std::string ReadBack(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
            HexDigit(text[i + 2]) >= 0 && HexDigit(text[i + 3]) >= 0) {
            out += static_cast<char>(HexDigit(text[i + 2]) * 16 + HexDigit(text[i + 3]));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    StrBuf escaped;
    EscapeLogText(fuzz::Ref(input), &escaped);
    const std::string text(escaped.Text(), escaped.Length());
    CheckWritten(text);
    if (ReadBack(text) != input)
        std::abort();

    // Through the logger into a file: the heading line, then the message
    // indented, its own line ends kept.
    static const std::string file = fuzz::ScratchDir() + "/entries.log";
    std::remove(file.c_str());
    Logger log;
    log.SetTag("vqftpd");
    log.SetLog(StrPtr(file.c_str()));
    Error e;
    e.Set(kEntry) << fuzz::Ref(input);
    log.Report(&e, LOG_HEADING);
    std::ifstream in(file, std::ios::binary);
    std::stringstream read;
    read << in.rdbuf();
    const std::string written = read.str();
    CheckWritten(written);
    const std::string expected = "vqftpd error:\n\tLogin attempt for " + text + " failed.\n";
    if (written != expected)
        std::abort();
    return 0;
}
