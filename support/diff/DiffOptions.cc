// DiffOptions: parsing of diff flags texts.
#include "support/diff/DiffOptions.h"

// Turns a flags text into the three choices of form, reader and context by one pass over its
// characters, starting from cleared fields. Characters without a meaning here are skipped.
void DiffOptions::Parse(const StrPtr& flags) {
    form = reader = mode = 0;
    context = 0;
    bool digits = false;
    for (uint32_t i = 0; i < flags.Length(); i++) {
        char c = flags.Text()[i];
        switch (c) {
        case 'c':
        case 'C':
            form = Context;
            break;
        case 'u':
        case 'U':
            form = Unified;
            break;
        case 'n':
            form = Rcs;
            break;
        case 's':
            form = Summary;
            break;
        case 'h':
        case 'H':
            // Sets the reader as well, so order matters: "hl" ends with IgnoreLineEnds, "lh" with
            // Words.
            form = Html;
            reader = Words;
            break;
        case 'v':
            form = Html;
            reader = CharClasses;
            break;
        case 'l':
            reader = IgnoreLineEnds;
            break;
        case 'b':
            reader = IgnoreBlankAmounts;
            break;
        case 'w':
            reader = IgnoreBlanks;
            break;
        case 'g':
        case 'G':
            mode = 1;
            break;
        case 't':
        case 'T':
            mode = 2;
            break;
        default:
            if (c >= '0' && c <= '9') {
                // Digits need not be adjacent: "c1u5" gives 15.
                digits = true;
                // Saturates rather than wrapping on an absurd count.
                context = context > 100000000 ? context : context * 10 + (c - '0');
            }
            break;
        }
    }
    // Tells "u0", a context of 0, from "u", which leaves the default to the writers.
    if (!digits)
        context = -1;
}

// A null pointer keeps the fields, so a fresh object stays at context 0, not -1.
void DiffOptions::ParseOptional(const StrPtr* flags) {
    if (flags)
        Parse(*flags);
}
