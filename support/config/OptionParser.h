// OptionParser: the leading options of an argument list. Single letters after
// '-' (several may share one argument, "-fv"), values attached or in the next
// argument, and long options after "--" from the long-option table. Records
// every option with its value, stops at the first argument that is not an
// option, checks the number of arguments left, and reports usage errors as an
// Error followed by the command's usage message. "--explain" answers the help
// text of options instead.
//
// Option string: each letter, optionally followed by one modifier:
//   (none) a flag, value "true"      ':' takes a value (rest or next argument)
//   '#' as ':', a non-negative integer   '.' the rest of the argument, maybe empty
//   '+' a flag letter, then a value (rest or next argument)
#pragma once

#include "support/text/StrPtr.h"

#include <cstdint>

class Error;
struct MessageId;

// Argument-count flags: the counts of remaining arguments a command accepts.
enum OptionArgFlags {
    OPT_ONE = 0x01,
    OPT_TWO = 0x02,
    OPT_THREE = 0x04,
    OPT_MORE = 0x08, // more than three
    OPT_NONE = 0x10,
    OPT_MAKEONE = 0x20, // none, and one absent argument is handed back
};

// Codes of the long options (codes below 1000 are letters).
enum LongOptionCode {
    LONG_DELETE = 100,
    LONG_FORCE = 102,
    LONG_STATUS = 1119,
    LONG_YES = 1167,
    LONG_NO = 1168,
    LONG_VALUE = 1169,
    LONG_REPLACEMENT = 1170,
};

struct LongOption {
    const char* name;
    int code;
    int letter; // 0 when none
    int kind;   // 0 flag, ':' value, '#' non-negative integer, '?' optional value
    const MessageId* help;
};

class OptionParser {
public:
    static constexpr int MaxOptions = 256;

    // The long-option table, ended by a row with a null name.
    static const LongOption longOptions[];

    // On return argc and argv describe the arguments after the options.
    // longCodes is a zero-terminated list of accepted long-option codes (null
    // for none).
    void Parse(int& argc, StrPtr*& argv, const char* options, const int* longCodes, int flags,
               const MessageId& usage, Error* e);
    void ParseShort(int& argc, StrPtr*& argv, const char* options, int flags,
                    const MessageId& usage, Error* e) {
        Parse(argc, argv, options, nullptr, flags, usage, e);
    }

    // The value of the n-th (from 0) recorded option with that code and
    // sub-letter, or null.
    const StrPtr* GetValue(int code, char subLetter, int n) const;
    int Count() const { return count; }

    // The absent argument handed back under OPT_MAKEONE (an empty text that
    // is told apart by its address).
    static bool IsAbsent(const StrPtr* arg) { return arg == &absent; }

private:
    bool Record(int code, char subLetter, const StrPtr& value, Error* e);
    static const LongOption* FindLong(const StrPtr& name, const int* longCodes);
    static const LongOption* FindLongByLetter(int letter, const int* longCodes);
    static const LongOption* FirstRow(int code);

    struct Entry {
        int code;
        char subLetter;
        StrPtr value;
    };
    int count = 0;
    Entry entries[MaxOptions];
    static StrPtr absent;
};
