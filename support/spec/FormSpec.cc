// Decoding form definitions, writing form text from a SpecData and reading it
// back through the table-driven tokenizer.
#include "support/spec/FormSpec.h"

#include "support/text/DebugLog.h"
#include "support/error/Error.h"
#include "support/spec/MsgSpec.h"
#include "support/spec/SpecData.h"

#include <cstring>

namespace {

// Decodes a compact text definition into a list of fields and uses that list in both directions:
// Format writes the values of a SpecData as form text, and Parse reads such text back. The
// FormSpec constructor lets each FormField cut its own element out of one shared buffer through a
// cursor. Parse draws tokens from a FormParser, which walks a table indexed by state and character
// class and keeps its place between calls. Failures are set in the Error argument, which ends the
// loops.
const char* const typeWords[] = {"word",  "wlist", "select", "line",
                                 "llist", "date",  "text",   "bulk"};
// SetOpt stores the index of the word, so the order here must match the FO_ constants: required
// gives 2. The other word lists depend on their constants in the same way.
const char* const optWords[] = {"optional", "default", "required", "once", "always", "key"};
const char* const fmtWords[] = {"normal", "L", "R", "I", "C"};
const char* const openWords[] = {"none", "isolate", "propagate"};

template <size_t N> bool LookUp(const char* const (&list)[N], const char* word, uint32_t& out) {
    for (size_t i = 0; i < N; ++i) {
        if (std::strcmp(list[i], word) == 0) {
            out = static_cast<uint32_t>(i);
            return true;
        }
    }
    return false;
}

} // namespace

FormField::FormField(int index) : tag("tag"), code(index), index(index) {}

bool FormField::SetType(const char* word) {
    return LookUp(typeWords, word, type);
}
bool FormField::SetOpt(const char* word) {
    return LookUp(optWords, word, opt);
}
// An unknown format word is not an error: ParseDefinition ignores this result, unlike those of
// SetType, SetOpt and SetOpen, and fmt stays as it was.
bool FormField::SetFormat(const char* word) {
    return LookUp(fmtWords, word, fmt);
}
bool FormField::SetOpen(const char* word) {
    return LookUp(openWords, word, open);
}

// Looks the value up among the items of values, parted by '/', without regard to case, and
// replaces it with the list's own spelling: with open/closed, OPEN becomes open. Fields of another
// type, or with no list, accept what they are given.
bool FormField::ValidateSelect(StrBuf& value) const {
    if (type != FT_SELECT || values.IsEmpty())
        return true;
    const char* p = values.Text();
    const char* end = p + values.Length();
    while (p <= end) {
        const char* slash = static_cast<const char*>(std::memchr(p, '/', end - p));
        const char* itemEnd = slash ? slash : end;
        StrPtr item(p, static_cast<uint32_t>(itemEnd - p));
        if (StrPtr::CompareNoCase(item, value) == 0) {
            value = StrBuf(item);
            return true;
        }
        if (!slash)
            break;
        p = slash + 1;
    }
    return false;
}

// Reads one element and leaves the cursor after it, cutting the text in place. For
// Status;code:102;rq;; the tag is Status, code becomes 102, rq makes an optional field required,
// and the empty piece ends the element. Keys it does not know are skipped.
void FormField::ParseDefinition(char** cursor, Error* e) {
    char* p = *cursor;
    char* semi = std::strchr(p, ';');
    if (semi)
        *semi = '\0';
    tag = p;
    p = semi ? semi + 1 : p + std::strlen(p);

    bool rq = false;
    bool ro = false;
    while (*p) {
        semi = std::strchr(p, ';');
        if (semi)
            *semi = '\0';
        char* next = semi ? semi + 1 : p + std::strlen(p);
        if (*p == '\0') { // the empty piece that ends the element
            p = next;
            break;
        }
        // A piece without ':' is a bare flag; its value points at the closing NUL, so it is an
        // empty string and not null.
        char* value = std::strchr(p, ':');
        if (value)
            *value++ = '\0';
        else
            value = p + std::strlen(p);
        const char* key = p;
        p = next;

        // The casts narrow the numbers: words and maxwords keep 8 bits and len 16, so len:70000 is
        // stored as 4464.
        if (!std::strcmp(key, "words"))
            words = static_cast<uint8_t>(StrPtr::ParseInt64(value));
        else if (!std::strcmp(key, "maxwords"))
            maxwords = static_cast<uint8_t>(StrPtr::ParseInt64(value));
        else if (!std::strcmp(key, "code"))
            code = static_cast<int32_t>(StrPtr::ParseInt64(value));
        else if (!std::strcmp(key, "len"))
            len = static_cast<uint16_t>(StrPtr::ParseInt64(value));
        else if (!std::strcmp(key, "seq"))
            seq = static_cast<int32_t>(StrPtr::ParseInt64(value));
        else if (!std::strcmp(key, "type")) {
            if (!SetType(value)) {
                e->Set(MsgSpec::UnknownType) << value << tag;
                *cursor = p;
                return;
            }
        } else if (!std::strcmp(key, "opt")) {
            if (!SetOpt(value)) {
                e->Set(MsgSpec::UnknownOption) << value << tag;
                *cursor = p;
                return;
            }
        } else if (!std::strcmp(key, "open")) {
            if (!SetOpen(value)) {
                e->Set(MsgSpec::UnknownOption) << value << tag;
                *cursor = p;
                return;
            }
        } else if (!std::strcmp(key, "fmt"))
            SetFormat(value);
        else if (!std::strcmp(key, "pre"))
            preset = value;
        else if (!std::strcmp(key, "val"))
            values = value;
        else if (!std::strcmp(key, "rq"))
            rq = true;
        else if (!std::strcmp(key, "ro"))
            ro = true;
    }

    // The flags are combined after the loop because rq, ro and opt may come in any order. With opt
    // optional, rq gives required, ro gives always, and both give key; another opt wins over the
    // flags, except that required with ro also becomes key.
    if (opt == FO_OPTIONAL) {
        if (rq && ro)
            opt = FO_KEY;
        else if (rq)
            opt = FO_REQUIRED;
        else if (ro)
            opt = FO_ALWAYS;
    } else if (opt == FO_REQUIRED && ro) {
        opt = FO_KEY;
    }
    *cursor = p;
}

// The tokenizer's transition table.

namespace {

enum Action : int {
    A_EOS,
    A_ADVANCE,
    A_ADVANCE_BLANK,
    A_COMMENT,
    A_DONE_VALUES,
    A_ERROR,
    A_NO_ENDQUOTE,
    A_ADD_NEWLINE,
    A_SAVE_START_AFTER_ADVANCE,
    A_SAVE_EOL,
    A_SAVE_START,
    A_RETURN_TAG,
    A_RETURN_VALUE,
    A_APPEND_LINE,
    A_APPEND_LINE_NL,
};

const char* const actionNames[] = {"EOS",          "advance",     "advance blank",
                                   "comment",      "done values", "error",
                                   "no endquote",  "add newline", "save start after advance",
                                   "save eol",     "save start",  "return tag",
                                   "return value", "append line", "append line + nl"};

const char* const stateNames[] = {"START", "TAG",    "tTAGV", "tVAL", "tLOOK", "tIND",
                                  "QUOTE", "QUOTE2", "bTAGV", "bVAL", "bLOOK", "bIND"};

const char* const classNames[] = {"sp", "nl", ":", "#", "\"", "*", "EOS"};

// One cell of the table: next becomes the state before action runs, so a returned token leaves the
// parser ready for the following call.
struct Transition {
    int next;
    int action;
};

using P = FormParser;

// Columns: sp, nl, ':', '#', quote, other, EOS.
const Transition table[P::S_COUNT][P::C_COUNT] = {
    // START
    {{P::S_START, A_ADVANCE},
     {P::S_START, A_ADVANCE},
     {P::S_START, A_ERROR},
     {P::S_START, A_COMMENT},
     {P::S_TAG, A_SAVE_START},
     {P::S_TAG, A_SAVE_START},
     {P::S_START, A_EOS}},
    // TAG
    {{P::S_START, A_ERROR},
     {P::S_START, A_ERROR},
     {P::S_TTAGV, A_RETURN_TAG},
     {P::S_START, A_ERROR},
     {P::S_TAG, A_ADVANCE},
     {P::S_TAG, A_ADVANCE},
     {P::S_START, A_ERROR}},
    // tTAGV
    {{P::S_TTAGV, A_ADVANCE},
     {P::S_TLOOK, A_ADVANCE},
     {P::S_TVAL, A_SAVE_START},
     {P::S_TTAGV, A_COMMENT},
     {P::S_QUOTE, A_SAVE_START},
     {P::S_TVAL, A_SAVE_START},
     {P::S_START, A_ERROR}},
    // tVAL
    {{P::S_TVAL, A_ADVANCE_BLANK},
     {P::S_TLOOK, A_RETURN_VALUE},
     {P::S_TVAL, A_ADVANCE},
     {P::S_TLOOK, A_RETURN_VALUE},
     {P::S_QUOTE, A_ADVANCE},
     {P::S_TVAL, A_ADVANCE},
     {P::S_TLOOK, A_RETURN_VALUE}},
    // tLOOK
    {{P::S_TIND, A_SAVE_START_AFTER_ADVANCE},
     {P::S_TLOOK, A_ADD_NEWLINE},
     {P::S_START, A_ERROR},
     {P::S_TLOOK, A_COMMENT},
     {P::S_START, A_DONE_VALUES},
     {P::S_START, A_DONE_VALUES},
     {P::S_START, A_DONE_VALUES}},
    // tIND
    {{P::S_TIND, A_SAVE_START_AFTER_ADVANCE},
     {P::S_TLOOK, A_ADD_NEWLINE},
     {P::S_TVAL, A_ADVANCE},
     {P::S_TLOOK, A_COMMENT},
     {P::S_QUOTE, A_ADVANCE},
     {P::S_TVAL, A_ADVANCE},
     {P::S_START, A_ERROR}},
    // QUOTE
    {{P::S_QUOTE, A_ADVANCE},
     {P::S_QUOTE2, A_SAVE_EOL},
     {P::S_QUOTE, A_ADVANCE},
     {P::S_QUOTE, A_ADVANCE},
     {P::S_TVAL, A_ADVANCE},
     {P::S_QUOTE, A_ADVANCE},
     {P::S_QUOTE2, A_SAVE_EOL}},
    // QUOTE2
    {{P::S_QUOTE2, A_ADVANCE},
     {P::S_QUOTE2, A_ADVANCE},
     {P::S_QUOTE2, A_ADVANCE},
     {P::S_QUOTE2, A_ADVANCE},
     {P::S_TVAL, A_ADVANCE},
     {P::S_QUOTE2, A_ADVANCE},
     {P::S_QUOTE, A_NO_ENDQUOTE}},
    // bTAGV
    {{P::S_BTAGV, A_ADVANCE},
     {P::S_BLOOK, A_ADVANCE},
     {P::S_BVAL, A_SAVE_START},
     {P::S_BVAL, A_SAVE_START},
     {P::S_BVAL, A_SAVE_START},
     {P::S_BVAL, A_SAVE_START},
     {P::S_START, A_ERROR}},
    // bVAL
    {{P::S_BVAL, A_ADVANCE},
     {P::S_BLOOK, A_APPEND_LINE},
     {P::S_BVAL, A_ADVANCE},
     {P::S_BVAL, A_ADVANCE},
     {P::S_BVAL, A_ADVANCE},
     {P::S_BVAL, A_ADVANCE},
     {P::S_BLOOK, A_APPEND_LINE_NL}},
    // bLOOK
    {{P::S_BIND, A_SAVE_START_AFTER_ADVANCE},
     {P::S_BLOOK, A_ADD_NEWLINE},
     {P::S_START, A_ERROR},
     {P::S_BLOOK, A_COMMENT},
     {P::S_START, A_DONE_VALUES},
     {P::S_START, A_DONE_VALUES},
     {P::S_START, A_DONE_VALUES}},
    // bIND
    {{P::S_BIND, A_ADVANCE},
     {P::S_BLOOK, A_ADD_NEWLINE},
     {P::S_BVAL, A_ADVANCE},
     {P::S_BVAL, A_ADVANCE},
     {P::S_BVAL, A_ADVANCE},
     {P::S_BVAL, A_ADVANCE},
     {P::S_START, A_ERROR}},
};

} // namespace

FormParser::FormParser(const StrPtr& text) : text(text) {
    Advance();
}

void FormParser::Advance() {
    if (pos >= 0 && cls == C_EOS)
        return; // never step past the end
    ++pos;
    // Counted on leaving a line break, not on reaching it, so an error found at the break belongs
    // to the line it ends.
    if (cls == C_NL)
        ++line;
    if (pos >= static_cast<int64_t>(text.Length())) {
        cls = C_EOS;
        return;
    }
    switch (*At(pos)) {
    case '\0':
        cls = C_EOS;
        break;
    case '\t':
    case '\r':
    case ' ':
        cls = C_SP;
        break;
    case '\n':
        cls = C_NL;
        break;
    case ':':
        cls = C_COLON;
        break;
    case '#':
        cls = C_HASH;
        break;
    case '"':
        cls = C_QUOTE;
        break;
    default:
        cls = C_OTHER;
        break;
    }
}

// Follows the table until an action returns. pos, cls and state last between calls, so a call
// resumes at the character where the previous one stopped. isText has to be false while a tag is
// expected and tell the field's kind once its tag is known. On an error, out holds the offending
// piece and the result is FTK_END.
int FormParser::NextToken(bool isText, StrBuf& out, Error* e) {
    int64_t start = pos;
    int64_t end = pos;
    int64_t eol = -1;
    // Above zero once this call has passed the start of a value part or a line break; a ## comment
    // is then reported as a line comment, otherwise, within a field, as one that trails the value
    // just returned.
    seen = 0;
    if (isText) {
        out.Clear();
        pending = 0;
    }
    auto span = [&](int64_t from, int64_t to) {
        if (from < 0)
            from = 0;
        if (to < from)
            to = from;
        return StrPtr(At(from), static_cast<uint32_t>(to - from));
    };
    // Line breaks of empty lines are held in pending until another line follows, so empty lines
    // inside a text are kept and those at its end are dropped.
    auto appendPending = [&]() {
        for (; pending > 0; --pending)
            out.Extend('\n');
    };
    for (;;) {
        if (state == S_TTAGV) {
            ++seen;
            if (isText)
                state = S_BTAGV;
        }
        const Transition& t = table[state][cls];
        if (DebugLog::Level(DT_SPEC) >= 5)
            DebugLog::Printf("x[%s][%s] -> %s\n", stateNames[state], classNames[cls],
                             actionNames[t.action]);
        state = t.next;
        switch (t.action) {
        case A_EOS:
            return FTK_END;
        case A_ADVANCE:
            Advance();
            end = pos;
            break;
        // end stays put, which trims trailing blanks: for a b followed by two blanks, end remains
        // just after b. The blank between a and b is kept, because b moves end past it.
        case A_ADVANCE_BLANK:
            Advance();
            break;
        // A single # is skipped to the end of the line; ## comes back as a token so that it can be
        // stored. Both stop before the line break, which the next state must see.
        case A_COMMENT:
            Advance();
            if (cls == C_HASH) {
                while (cls != C_NL && cls != C_EOS)
                    Advance();
                out = span(start, pos);
                return seen > 0 ? FTK_LINE_COMMENT : FTK_COMMENT;
            }
            while (cls != C_NL && cls != C_EOS)
                Advance();
            break;
        // The character that ended the values is left unread, since it may begin the next tag. A
        // text returns what it has gathered; other fields had their values returned one by one.
        case A_DONE_VALUES:
            return isText ? FTK_VALUE : FTK_DONE;
        case A_ERROR:
            out = span(start, end);
            e->Set(MsgSpec::SyntaxError) << out;
            return FTK_END;
        case A_NO_ENDQUOTE:
            // eol is the end of the line on which the quote opened, so the message stops there and
            // does not show the rest of the form.
            out = span(start, eol < 0 ? pos : eol);
            e->Set(MsgSpec::NoEndQuote) << out;
            return FTK_END;
        case A_ADD_NEWLINE:
            Advance();
            ++seen;
            if (isText)
                ++pending;
            break;
        // Drops the blank and starts the token after it. Word values repeat this for the whole
        // indent, text lines do it once: a tab, two blanks and x give x in the first case, two
        // blanks and x in the second.
        case A_SAVE_START_AFTER_ADVANCE:
            Advance();
            start = end = pos;
            break;
        case A_SAVE_EOL:
            eol = pos;
            break;
        case A_SAVE_START:
            start = pos;
            Advance();
            end = pos;
            break;
        case A_RETURN_TAG:
            out = span(start, end);
            Advance();
            return FTK_TAG;
        case A_RETURN_VALUE:
            out = span(start, end);
            return FTK_VALUE;
        case A_APPEND_LINE:
            Advance();
            appendPending();
            out.Append(span(start, pos));
            break;
        case A_APPEND_LINE_NL:
            appendPending();
            out.Append(span(start, pos));
            // The last line lacked a line break; it gets one, so a text ends the same way whether
            // or not the form did.
            out.Extend('\n');
            out.EnsureNul();
            break;
        }
    }
}

void FormParser::ReportLine(Error* e) const {
    e->Set(MsgSpec::ErrorAtLine) << line;
}

FormSpec::FormSpec(const StrPtr& def, const StrPtr& comment, Error* e)
    : comment(comment), definition(def) {
    if (e->Test())
        return;
    // The copy stops at an embedded NUL: decoding works on C strings.
    char* cursor = definition.Text();
    while (*cursor) {
        FormField* field = AddField(StrPtr());
        field->ParseDefinition(&cursor, e);
        if (e->Test())
            return;
    }
}

FormSpec::~FormSpec() = default;

FormField* FormSpec::AddField(const StrPtr& tag) {
    fields.push_back(std::make_unique<FormField>(Count()));
    FormField* f = fields.back().get();
    if (!tag.IsEmpty())
        f->tag = tag;
    return f;
}

void FormSpec::Format(SpecData* data, StrBuf& out, Error* e) {
    out = comment;
    for (auto& fp : fields) {
        const FormField& f = *fp;
        const char* note = nullptr;
        const StrPtr* value = data->GetText(f, 0, &note, e);
        if (e->Test())
            return;
        // An unset field is left out unless its option is FO_DEFAULT, which writes the tag with no
        // value after it.
        if (!value && f.opt != FO_DEFAULT)
            continue;
        if (!out.IsEmpty())
            out.Extend('\n');
        out.Append(f.tag);
        if (f.IsList()) {
            out.AppendCStr(":\n");
            for (int i = 0; value; value = data->GetText(f, ++i, &note, e)) {
                if (value->IsEmpty() && !note)
                    continue;
                out.Extend('\t');
                out.Append(*value);
                // The marker decides what Parse gets back: ## alone on the line returns as a line
                // comment, ## after a value as a trailing one, and a single # is skipped by the
                // parser.
                if (note) {
                    if (value->IsEmpty())
                        out.AppendCStr("##");
                    else if (f.fmt == FF_C)
                        out.AppendCStr("\t##");
                    else
                        out.AppendCStr("\t# ");
                    out.AppendCStr(note);
                }
                out.Extend('\n');
            }
            if (e->Test())
                return;
        } else if (f.IsText()) {
            out.AppendCStr(":\n");
            if (value)
                out.AppendIndented(*value);
        } else {
            out.Extend(':');
            if (value && !value->IsEmpty()) {
                out.Extend('\t');
                out.Append(*value);
            }
            if (note) {
                out.AppendCStr("\t# ");
                out.AppendCStr(note);
            }
            out.Extend('\n');
        }
    }
    out.EnsureNul();
}

void FormSpec::Parse(const StrPtr& form, SpecData* data, Error* e, bool validate) {
    // One counter per field for the whole form, so a repeated list tag goes on numbering where it
    // stopped and a second value for a single field is refused as too many entries.
    std::vector<int> counts(fields.size(), 0);
    FormParser parser(form);
    StrBuf token;
    bool reading = true;
    while (reading && !e->Test()) {
        int code = parser.NextToken(false, token, e);
        if (code == FTK_COMMENT || code == FTK_LINE_COMMENT)
            continue;
        if (code != FTK_TAG)
            break;
        FormField* field = nullptr;
        for (auto& fp : fields) {
            if (StrPtr::CompareNoCase(fp->tag, token) == 0) {
                field = fp.get();
                break;
            }
        }
        if (!field) {
            e->Set(MsgSpec::UnknownField) << token;
            break;
        }
        int& count = counts[static_cast<size_t>(field->index)];
        for (;;) {
            code = parser.NextToken(field->IsText(), token, e);
            if (e->Test())
                break;
            if (code == FTK_COMMENT || code == FTK_LINE_COMMENT) {
                // Comments and values draw from one counter, which keeps their order: in a list, a
                // first value gets index 0 and its trailing ## comment index 1.
                int n = count++;
                data->SetComment(*field, n, token, code == FTK_COMMENT ? 0 : 1, e);
                if (e->Test())
                    break;
                continue;
            }
            if (code == FTK_VALUE) {
                if (count != 0 && !field->IsList()) {
                    e->Set(MsgSpec::TooManyEntries) << field->tag;
                    break;
                }
                if (validate && !field->ValidateSelect(token)) {
                    e->Set(MsgSpec::NotOneOf) << field->tag << field->values;
                    break;
                }
                int n = count++;
                data->SetText(*field, n, token, e);
                // A text is complete after one value, with the parser back in S_START; asking
                // again would read the next tag as a value.
                if (e->Test() || field->IsText())
                    break;
                continue;
            }
            if (code == FTK_END)
                reading = false;
            break;
        }
    }
    if (e->Test()) {
        parser.ReportLine(e);
        return;
    }
    if (!validate)
        return;
    // Checked after the whole form is read, since fields may come in any order. The first missing
    // one in definition order is reported, without a line number.
    for (auto& fp : fields) {
        if ((fp->opt == FO_REQUIRED || fp->opt == FO_KEY) &&
            counts[static_cast<size_t>(fp->index)] == 0) {
            e->Set(MsgSpec::MissingRequired) << fp->tag;
            return;
        }
    }
}
