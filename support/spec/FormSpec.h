// FormSpec: a form definition decoded from the server's definition string
// (its FormFields), the form text written from stored values (Format) and
// read into them (Parse, through the tokenizer FormParser).
//
// A definition is a run of elements "Tag;key:value;flag;...;;". A form text
// is "Tag:\tvalue" lines, list entries and text blocks on tab-indented lines,
// "##" comments kept and single '#' comments dropped.
#pragma once

#include "support/text/StrBuf.h"

#include <cstdint>
#include <memory>
#include <vector>

class Error;
class SpecData;

enum FormFieldType : int {
    FT_WORD = 0,
    FT_WLIST = 1,
    FT_SELECT = 2,
    FT_LINE = 3,
    FT_LLIST = 4,
    FT_DATE = 5,
    FT_TEXT = 6,
    FT_BULK = 7,
};

enum FormFieldOpt : int {
    FO_OPTIONAL = 0,
    FO_DEFAULT = 1,
    FO_REQUIRED = 2,
    FO_ONCE = 3,
    FO_ALWAYS = 4,
    FO_KEY = 5,
};

enum FormFieldFmt : int {
    FF_NORMAL = 0,
    FF_L = 1,
    FF_R = 2,
    FF_I = 3,
    FF_C = 4,
};

enum FormFieldOpen : int {
    FOP_NONE = 0,
    FOP_ISOLATE = 1,
    FOP_PROPAGATE = 2,
};

class FormField {
public:
    explicit FormField(int index);

    bool IsList() const { return type == FT_WLIST || type == FT_LLIST; }
    bool IsText() const { return type == FT_TEXT || type == FT_BULK; }
    // Word, wlist and select hold words; the others hold one piece of text.
    bool IsWordLevel() const { return type <= FT_SELECT; }

    // True unless a select field with a values list refuses value; a match
    // replaces value by the list's spelling.
    bool ValidateSelect(StrBuf& value) const;

    // Decodes one element at *cursor (inside a writable, NUL-terminated copy of
    // the definition) and moves *cursor past it.
    void ParseDefinition(char** cursor, Error* e);

    // Word lookups: false for an unknown word (the member is unchanged).
    bool SetType(const char* word);
    bool SetOpt(const char* word);
    bool SetFormat(const char* word);
    bool SetOpen(const char* word);

    uint32_t type = FT_WORD;
    StrBuf tag;
    StrBuf preset;
    StrBuf values;
    int32_t code;
    uint8_t words = 1;
    uint16_t len = 0;
    uint32_t opt = FO_OPTIONAL;
    uint32_t open = FOP_NONE;
    uint8_t maxwords = 0;
    uint32_t fmt = FF_NORMAL;
    int32_t seq = 0;
    int32_t index;
};

// Token codes of FormParser::NextToken.
enum FormToken : int {
    FTK_END = 0, // end of text, or an error (set in the Error)
    FTK_TAG = 1,
    FTK_VALUE = 2,        // for a text field the whole block
    FTK_COMMENT = 3,      // "##" after a value on its line
    FTK_LINE_COMMENT = 4, // "##" on the tag's line or after a line break
    FTK_DONE = 5,         // end of a field's values
};

class FormParser {
public:
    explicit FormParser(const StrPtr& text);

    int NextToken(bool isText, StrBuf& out, Error* e);
    void Advance();
    void ReportLine(Error* e) const;
    int Line() const { return line; }

    enum State : int {
        S_START,
        S_TAG,
        S_TTAGV,
        S_TVAL,
        S_TLOOK,
        S_TIND,
        S_QUOTE,
        S_QUOTE2,
        S_BTAGV,
        S_BVAL,
        S_BLOOK,
        S_BIND,
        S_COUNT
    };
    enum CharClass : int { C_SP, C_NL, C_COLON, C_HASH, C_QUOTE, C_OTHER, C_EOS, C_COUNT };

private:
    const char* At(int64_t p) const { return text.Text() + p; }

    StrPtr text;
    int64_t pos = -1;
    int cls = C_EOS;
    int line = 1;
    int state = S_START;
    int pending = 0;
    int seen = 0;
};

class FormSpec {
public:
    // Decodes definition (copied); comment is borrowed and must outlive the
    // FormSpec. When e has already failed nothing is decoded.
    FormSpec(const StrPtr& definition, const StrPtr& comment, Error* e);
    ~FormSpec();
    FormSpec(const FormSpec&) = delete;
    FormSpec& operator=(const FormSpec&) = delete;

    FormField* AddField(const StrPtr& tag);

    // Replaces out by the form text of data; a value that cannot be written
    // stops it with e set.
    void Format(SpecData* data, StrBuf& out, Error* e);
    // Reads form text into data; validate enables the select and required checks.
    void Parse(const StrPtr& form, SpecData* data, Error* e, bool validate);

    int Count() const { return static_cast<int>(fields.size()); }
    FormField* Field(int i) { return fields[static_cast<size_t>(i)].get(); }

private:
    StrPtr comment;
    std::vector<std::unique_ptr<FormField>> fields;
    StrBuf definition;
};
