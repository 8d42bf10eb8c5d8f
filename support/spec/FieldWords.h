// FieldWords: a text split in place into at most ten words, and the reverse
// join. Form values of word-level fields and view lines travel through it.
#pragma once

#include "support/text/StrBuf.h"

class Error;

class FieldWords {
public:
    static constexpr int MaxWords = 10;

    FieldWords() { words[0] = nullptr; }
    FieldWords(const FieldWords&) = delete;
    FieldWords& operator=(const FieldWords&) = delete;

    // Splits buffer in place: words are separated by white space (a byte with
    // the high bit set never is); a word starting with a double quote runs
    // from after it to the next double quote. The byte ending a word becomes
    // NUL. Returns the count (at most MaxWords); words[count] is null.
    int Split();

    // Appends words[0..count) to buffer, one blank apart, so that Split reads
    // them back, in a form too: a word that is empty or holds white space or
    // '#' is written between double quotes. A word holding a line break (a
    // form value is one line) or a double quote (which the form reader takes
    // for the start or end of a quoted stretch) cannot be written: it is
    // refused in e and nothing is appended. Appends nothing when count <= 0 or when one of
    // those words is null.
    void Join(int count, Error* e);

    StrBuf buffer;
    char* words[MaxWords + 1];
};
