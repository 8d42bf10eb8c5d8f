// DebugLog: the debug printer and the words that set the debug levels.
#include "support/text/DebugLog.h"

#include "support/text/LogEscape.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

void DebugLog::SetLevels(const char* text, size_t length) {
    if (memchr(text, '=', length)) {
        TunableTable::SetTunables(text, length);
        return;
    }
    // A decimal level as the runtime's string-to-long conversion reads it:
    // leading white space, a sign and digits; saturated to 32 bits.
    const char* p = text;
    const char* end = text + length;
    while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r')))
        ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-'))
        negative = *p++ == '-';
    int64_t v = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p)
        if (v <= INT32_MAX)
            v = v * 10 + (*p - '0');
    if (negative)
        v = -v;
    if (v > INT32_MAX)
        v = INT32_MAX;
    if (v < INT32_MIN)
        v = INT32_MIN;
    TunableTable::SetAllDebugLevels(static_cast<int32_t>(v));
    UnbufferOutput();
}

void DebugLog::SetLevels(const char* text) {
    SetLevels(text, strlen(text));
}

void DebugLog::Printf(const char* format, ...) {
    // What is traced is outside text (commands, replies, depot messages,
    // data): escaped as the log's entries are, since the trace can be the
    // log file's too.
    va_list ap;
    va_start(ap, format);
    va_list again;
    va_copy(again, ap);
    char small[512];
    int n = vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    StrBuf text;
    if (n >= static_cast<int>(sizeof small)) {
        text.SetLength(static_cast<uint32_t>(n));
        vsnprintf(text.Text(), static_cast<size_t>(n) + 1, format, again);
    } else if (n > 0) {
        text.Assign(StrPtr(small, static_cast<uint32_t>(n)));
    }
    va_end(again);
    if (n <= 0)
        return;
    StrBuf escaped;
    EscapeLogText(text, &escaped);
    fwrite(escaped.Text(), 1, escaped.Length(), stdout);
    fflush(stdout);
}

void DebugLog::PrintLine(const StrPtr& head, const StrPtr& text) {
    StrBuf line;
    line.Append(head);
    EscapeLogText(text, &line, LogLineEnds::Escaped);
    line.Extend('\n');
    fwrite(line.Text(), 1, line.Length(), stdout);
    fflush(stdout);
}

void DebugLog::PrintLines(const StrPtr& head, const StrPtr& text) {
    const char* p = text.Text();
    const char* end = p + text.Length();
    while (p < end) {
        const auto* lf = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* next = lf ? lf + 1 : end;
        PrintLine(head, StrPtr(p, static_cast<uint32_t>(next - p)));
        p = next;
    }
}

void DebugLog::UnbufferOutput() {
    static std::once_flag once;
    std::call_once(once, [] { setvbuf(stdout, nullptr, _IONBF, 0); });
}
