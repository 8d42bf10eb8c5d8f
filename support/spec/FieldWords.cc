// Splitting a field value into words and joining words back into a value.
#include "support/spec/FieldWords.h"

#include <cstring>

namespace {

bool IsFieldSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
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

void FieldWords::Join(int count) {
    if (count <= 0)
        return;
    for (int i = 0; i < count; ++i)
        if (!words[i])
            return;
    // The words may point into the buffer itself: build aside, then append.
    StrBuf joined;
    for (int i = 0; i < count; ++i) {
        if (i)
            joined.Extend(' ');
        const char* w = words[i];
        bool quote = *w == '\0' || std::strpbrk(w, " #") != nullptr;
        if (quote)
            joined.Extend('"');
        joined.AppendCStr(w);
        if (quote)
            joined.Extend('"');
    }
    joined.EnsureNul();
    buffer.Append(joined);
}
