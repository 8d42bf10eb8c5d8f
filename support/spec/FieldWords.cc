// Splitting a field value into words and joining words back into a value.
#include "support/spec/FieldWords.h"

#include <cstring>

#include "support/error/Error.h"
#include "support/spec/MsgSpec.h"

namespace {

bool IsFieldSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Whether Split reads the word back only from between double quotes.
bool NeedsQuotes(const char* w) {
    if (*w == '\0')
        return true;
    for (; *w; ++w)
        if (IsFieldSpace(*w) || *w == '#')
            return true;
    return false;
}

} // namespace

int FieldWords::Split() {
    char* p = buffer.Text();
    char* end = p + buffer.Length();
    int count = 0;
    while (count < MaxWords) {
        while (p < end && IsFieldSpace(*p))
            ++p;
        if (p >= end || *p == '\0')
            break;
        char* word;
        if (*p == '"') {
            word = ++p;
            while (p < end && *p != '"')
                ++p;
        } else {
            word = p;
            while (p < end && !IsFieldSpace(*p))
                ++p;
        }
        words[count++] = word;
        if (p < end) {
            *p = '\0';
            ++p;
        }
    }
    words[count] = nullptr;
    return count;
}

void FieldWords::Join(int count, Error* e) {
    if (count <= 0)
        return;
    for (int i = 0; i < count; ++i)
        if (!words[i])
            return;
    for (int i = 0; i < count; ++i) {
        const char* w = words[i];
        // The form reader takes every double quote for the start or end of
        // a quoted stretch, and a line break for the end of the value.
        if (std::strpbrk(w, "\r\n\"")) {
            e->Set(MsgSpec::UnwritableWord);
            return;
        }
    }
    // The words may point into the buffer itself: build aside, then append.
    StrBuf joined;
    for (int i = 0; i < count; ++i) {
        if (i)
            joined.Extend(' ');
        const char* w = words[i];
        bool quote = NeedsQuotes(w);
        if (quote)
            joined.Extend('"');
        joined.AppendCStr(w);
        if (quote)
            joined.Extend('"');
    }
    joined.EnsureNul();
    buffer.Append(joined);
}
