// IndexedName: a name followed by a decimal index ("code" and 2 read as
// "code2"), built in its own 64-byte buffer; used for numbered dictionary
// variables. A name that would not fit with its index is cut so that the
// index and the zero byte always fit.
#pragma once

#include "support/text/StrPtr.h"

class IndexedName {
public:
    IndexedName(const StrPtr& name, int index);
    IndexedName(const IndexedName&) = delete;
    IndexedName& operator=(const IndexedName&) = delete;

    const StrPtr& Name() const { return text; }
    operator const StrPtr&() const { return text; }
    const char* Text() const { return text.Text(); }

    static constexpr int BufSize = 64;

private:
    StrPtr text;
    char buf[BufSize];
};
