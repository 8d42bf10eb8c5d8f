// OptionParser: parsing of short and long options and the usage errors.
#include "support/config/OptionParser.h"

#include "support/config/MsgConfig.h"
#include "support/error/Error.h"
#include "support/text/StrBuf.h"

#include <cstring>

// Takes the options off the front of an argument list and keeps them in a fixed array for later
// lookup. Parse sends each argument either through the long-name lookup or through a loop over its
// letters; both store what they find with Record, and GetValue searches the stored entries
// afterwards. When the options end, the number of arguments left is checked against the flags. An
// error goes into the Error object and ends the parse at once, leaving the options already
// recorded in place. Entries add up over calls, since Parse does not reset the count.
const LongOption OptionParser::longOptions[] = {
    {"value", LONG_VALUE, 'i', ':', &MsgConfig::HelpValue},
    {"delete", LONG_DELETE, 'd', 0, &MsgConfig::HelpDelete},
    {"status", LONG_STATUS, 'l', 0, &MsgConfig::HelpStatus},
    {"yes", LONG_YES, 'y', 0, &MsgConfig::HelpYes},
    {"no", LONG_NO, 'n', 0, &MsgConfig::HelpNo},
    {"force", LONG_FORCE, 'f', 0, &MsgConfig::HelpForce},
    {"replacement", LONG_REPLACEMENT, 'r', 0, &MsgConfig::HelpReplacement},
    {nullptr, 0, 0, 0, nullptr},
};

// IsAbsent compares addresses, so this one object is the marker; a copy of it is not recognized as
// absent.
StrPtr OptionParser::absent;

namespace {

const StrPtr kTrue("true");

bool IsModifier(char c) {
    return c == ':' || c == '#' || c == '.' || c == '+';
}

// The modifier of a letter in the option string, 0 for a flag, or -1 when the
// letter is not an option. Modifier characters never match as letters.
int FindLetter(const char* options, char letter) {
    if (IsModifier(letter) || letter == 0)
        return -1;
    for (const char* p = options; *p; ++p) {
        if (IsModifier(*p))
            continue;
        // With "i:v", 'i' answers ':' and 'v' answers 0, because p[1] is then the terminator.
        if (*p == letter)
            return IsModifier(p[1]) ? p[1] : 0;
    }
    return -1;
}

// ParseInt64 gets a text pointer without a length, so the value is first copied into a buffer of
// its own.
bool IsNonNegativeInteger(const StrPtr& v) {
    StrBuf b(v);
    return v.IsNumeric() && StrPtr::ParseInt64(b.Text()) >= 0;
}

} // namespace

const LongOption* OptionParser::FirstRow(int code) {
    for (const LongOption* row = longOptions; row->name; ++row)
        if (row->code == code)
            return row;
    return nullptr;
}

// Walks the codes the command accepts, not the table, so an option that exists but is not listed
// by this command is not found.
const LongOption* OptionParser::FindLong(const StrPtr& name, const int* longCodes) {
    for (const int* c = longCodes; c && *c; ++c) {
        const LongOption* row = FirstRow(*c);
        if (row && name == StrPtr(row->name))
            return row;
    }
    return nullptr;
}

const LongOption* OptionParser::FindLongByLetter(int letter, const int* longCodes) {
    for (const int* c = longCodes; c && *c; ++c) {
        const LongOption* row = FirstRow(*c);
        if (row && row->letter == letter)
            return row;
    }
    return nullptr;
}

// The last free slot is index 255; at 256 entries the error is set and nothing is stored.
bool OptionParser::Record(int code, char subLetter, const StrPtr& value, Error* e) {
    if (count >= MaxOptions) {
        e->Set(MsgConfig::TooManyOptions);
        return false;
    }
    entries[count++] = Entry{code, subLetter, value};
    return true;
}

// n is lowered only when code and sub-letter both match, as && stops earlier otherwise. With i=x,
// f=true, i=y recorded, GetValue('i', 0, 1) passes over x and answers y. The pointer leads into
// this parser's own array, so it must not outlive the parser.
const StrPtr* OptionParser::GetValue(int code, char subLetter, int n) const {
    for (int i = 0; i < count; ++i)
        if (entries[i].code == code && entries[i].subLetter == subLetter && n-- == 0)
            return &entries[i].value;
    return nullptr;
}

// Moves argc and argv through the references as it goes, so after an error the caller finds them
// already advanced past what was consumed.
void OptionParser::Parse(int& argc, StrPtr*& argv, const char* options, const int* longCodes,
                         int flags, const MessageId& usage, Error* e) {
    bool explain = false;
    bool anyLong = longCodes && *longCodes;
    auto usageError = [&](const MessageId& m, const StrPtr& option) {
        e->Set(m).AddArg(option);
        e->Set(usage);
    };

    while (argc > 0) {
        const StrPtr arg = argv[0];
        // An empty argument or a lone "-" is shorter than two characters, so it ends the options
        // and stays as an ordinary argument.
        if (arg.Length() < 2 || arg[0] != '-')
            break;
        --argc;
        ++argv;

        if (arg[1] == '-') {
            const char* start = arg.Text() + 2;
            uint32_t rest = arg.Length() - 2;
            // Splits at the first '=', so "--value=a=b" gives the name "value" and, from 11 - 7 -
            // 1, the three characters "a=b". "--value=" counts as attached and empty, and does not
            // take the next argument.
            const char* eq = static_cast<const char*>(memchr(start, '=', rest));
            StrPtr name(start, eq ? static_cast<uint32_t>(eq - start) : rest);
            bool attached = eq != nullptr;
            StrPtr value;
            if (attached)
                value.Set(eq + 1, static_cast<uint32_t>(arg.Text() + arg.Length() - eq - 1));

            // Tested before the table lookup, so it works even for a command that accepts no long
            // options. It affects only the options after it.
            if (name == StrPtr("explain")) {
                explain = true;
                continue;
            }
            const LongOption* row = anyLong ? FindLong(name, longCodes) : nullptr;
            if (!row) {
                StrBuf option("-");
                option.Append(name);
                usageError(MsgConfig::InvalidOption, option);
                return;
            }
            if (explain) {
                e->Set(usage);
                e->Set(*row->help);
                return;
            }
            // Checked before the value is fetched, so a full array does not use up the next
            // argument.
            if (count >= MaxOptions) {
                e->Set(MsgConfig::TooManyOptions);
                return;
            }
            // An option with a letter is recorded under that letter: "--value" and "-i" both
            // become 'i', not LONG_VALUE, and callers look up one code.
            int code = row->letter ? row->letter : row->code;
            StrBuf option("-");
            option.Append(name);
            if (row->kind == ':' || row->kind == '#') {
                if (!attached) {
                    // argc no longer counts the option itself, so zero means that no argument
                    // follows. Otherwise the next one is taken as the value even if it starts with
                    // '-'.
                    if (argc == 0) {
                        usageError(MsgConfig::NeedsArgument, option);
                        return;
                    }
                    value = argv[0];
                    --argc;
                    ++argv;
                }
                if (row->kind == '#' && !IsNonNegativeInteger(value)) {
                    usageError(MsgConfig::NeedsNonNegative, option);
                    return;
                }
            } else if (row->kind == '?') {
                // the attached value, else the empty text
            } else if (attached) {
                e->Set(MsgConfig::UnexpectedArguments);
                e->Set(usage);
                return;
            } else {
                value = kTrue;
            }
            if (!Record(code, 0, value, e))
                return;
            continue;
        }

        // For "-fvi7" with the option string "fvi:", f and v are recorded as flags, then i takes
        // "7" and ends the loop.
        for (uint32_t i = 1; i < arg.Length(); ++i) {
            char letter = arg[i];
            int modifier = FindLetter(options, letter);
            // An invalid letter is reported with all that follows it: "-fxq" with only f known
            // complains about "-xq".
            StrPtr fromLetter(arg.Text() + i, arg.Length() - i);
            if (modifier < 0) {
                usageError(MsgConfig::InvalidOption, fromLetter);
                return;
            }
            if (explain) {
                e->Set(usage);
                if (const LongOption* row = FindLongByLetter(letter, longCodes))
                    e->Set(*row->help);
                else if (anyLong)
                    e->Set(MsgConfig::InvalidOption).AddArg(fromLetter);
                return;
            }
            StrPtr option(arg.Text() + i, 1);
            StrPtr rest(arg.Text() + i + 1, arg.Length() - i - 1);
            if (modifier == 0) {
                if (!Record(letter, 0, kTrue, e))
                    return;
                continue;
            }
            if (count >= MaxOptions) {
                e->Set(MsgConfig::TooManyOptions);
                return;
            }
            char subLetter = 0;
            if (modifier == '+') {
                // The flag letter must be attached. "-pxval" gives sub-letter x and value "val";
                // "-px" takes its value from the next argument.
                if (!rest.Length()) {
                    usageError(MsgConfig::NeedsFlagAndArgument, option);
                    return;
                }
                subLetter = rest[0];
                rest.Set(rest.Text() + 1, rest.Length() - 1);
            }
            StrPtr value = rest;
            // '.' accepts an empty rest and so never reaches for the next argument.
            if (modifier != '.' && !rest.Length()) {
                if (argc == 0) {
                    usageError(MsgConfig::NeedsArgument, option);
                    return;
                }
                value = argv[0];
                --argc;
                ++argv;
            }
            if (modifier == '#' && !IsNonNegativeInteger(value)) {
                usageError(MsgConfig::NeedsNonNegative, option);
                return;
            }
            // The result needs no test, because room in the array was checked above before the
            // value was taken.
            Record(letter, subLetter, value, e);
            break; // every modifier but a flag ends the argument
        }
        if (e->Test())
            return;
    }

    // Reached when no option followed "--explain"; the help comes in the order of longCodes.
    if (explain) {
        e->Set(usage);
        for (const int* c = longCodes; c && *c; ++c)
            if (const LongOption* row = FirstRow(*c))
                e->Set(*row->help);
        return;
    }
    bool ok = (argc == 0 && (flags & OPT_NONE)) || (argc == 1 && (flags & OPT_ONE)) ||
              (argc == 2 && (flags & OPT_TWO)) || (argc == 3 && (flags & OPT_THREE)) ||
              (argc > 3 && (flags & OPT_MORE));
    // argv now points at the single shared marker instead of the caller's array, so only argv[0]
    // may be read.
    if (!ok && argc == 0 && (flags & OPT_MAKEONE)) {
        argc = 1;
        argv = &absent;
        ok = true;
    }
    if (!ok) {
        // The choice depends on OPT_NONE alone: a command that can run without arguments calls the
        // leftovers unexpected, others report a wrong count.
        e->Set((flags & OPT_NONE) ? MsgConfig::UnexpectedArguments : MsgConfig::WrongArgCount);
        e->Set(usage);
    }
}
