// DiffOptions: a short flags text ("u", "c5", "hl", the server's "diffFlags")
// turned into the output form, the token reader and the context size of a
// diff.
#pragma once

#include "support/text/StrPtr.h"

class DiffOptions {
public:
    enum Form { Normal = 0, Context = 1, Unified = 2, Rcs = 3, Html = 4, Summary = 5 };
    enum Reader {
        Lines = 0,
        Words = 1,
        IgnoreLineEnds = 2,
        IgnoreBlankAmounts = 3,
        IgnoreBlanks = 4,
        CharClasses = 5
    };

    // Clears every field, then applies each character of the text in order;
    // a later character overrides an earlier one and the digits anywhere in
    // the text form the context count (-1 when there is none).
    void Parse(const StrPtr& flags);
    // Parse when a text is given; without one the fields stay as they are.
    void ParseOptional(const StrPtr* flags);

    int form = 0;
    int reader = 0;
    // Read by no writer of this system; kept for the flags that set it.
    int mode = 0;
    // -1: the default of 3.
    int context = 0;
};
