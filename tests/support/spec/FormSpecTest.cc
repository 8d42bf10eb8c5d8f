// Tests of form definitions, form text in both directions over a
// SpecDataTable, the tokenizer's error paths and the word splitter.
#include "support/spec/FormSpec.h"

#include "support/error/Error.h"
#include "support/spec/FieldWords.h"
#include "support/spec/SpecData.h"
#include "support/text/StrDict.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Two semicolons end a field and one separates its attributes. The first part is the tag; the
// others are bare flags such as rq or key:value pairs.
const char* const kClientDef =
    "Client;code:301;rq;ro;fmt:L;len:32;;Update;code:302;type:date;ro;fmt:L;len:20;;"
    "Access;code:303;type:date;ro;fmt:L;len:20;;Owner;code:304;fmt:R;len:32;;"
    "Host;code:305;fmt:R;len:32;;Description;code:306;type:text;len:128;;"
    "Root;code:307;rq;type:line;len:64;;AltRoots;code:308;type:llist;len:64;;"
    "Options;code:309;type:line;len:64;;"
    "LineEnd;code:310;type:select;fmt:L;len:12;val:local/unix/mac/win/share;;"
    "View;code:311;type:wlist;words:2;len:64;;";

const char* const kUserDef =
    "User;code:651;rq;ro;len:32;;Email;code:652;fmt:R;rq;len:32;;"
    "Update;code:653;type:date;ro;len:20;;Access;code:654;type:date;ro;len:20;;"
    "FullName;code:655;fmt:R;type:line;rq;len:32;;Password;code:656;len:32;;";

const char* const kChangeDef =
    "Change;code:201;rq;ro;fmt:L;seq:1;len:10;;Date;code:202;type:date;ro;fmt:R;seq:3;len:20;;"
    "Client;code:203;ro;fmt:L;seq:2;len:32;;User;code:204;ro;fmt:L;seq:4;len:32;;"
    "Status;code:205;ro;fmt:R;seq:5;len:10;;"
    "Type;code:211;seq:6;type:select;fmt:L;len:10;val:public/restricted;;"
    "Description;code:206;type:text;rq;seq:7;;Jobs;code:209;type:wlist;words:2;len:32;;"
    "Files;code:210;type:llist;len:64;fmt:C;;";

// Copies by length, so the text needs no terminator and embedded zero bytes would survive.
std::string S(const StrPtr& p) {
    return std::string(p.Text(), p.Length());
}

std::string Messages(const Error& e) {
    StrBuf out;
    e.Format(out);
    return S(out);
}

using Vars = std::map<std::string, std::string>;

// Gathers the variables into a sorted map, so comparisons do not depend on the order in which the
// dictionary holds them. If a name came twice, emplace would keep the first value.
Vars AllVars(StrBufDict& d) {
    Vars v;
    StrRef n, val;
    for (int i = 0; d.GetVarAt(i, n, val); ++i)
        v.emplace(S(n), S(val));
    return v;
}

// Owns the dictionary that the table writes to, so the values can still be examined after
// ParseAndFormat has returned and its table is gone.
struct Parsed {
    StrBufDict dict;
    Error e;
    std::string formatted;
};

// Results go through out because ASSERT macros need a function returning void. A failed assertion
// here leaves only this function, not the calling test, so callers look at out.e themselves.
void ParseAndFormat(const char* def, const std::string& text, Parsed& out, bool validate = true) {
    FormSpec spec(def, "", &out.e);
    ASSERT_FALSE(out.e.Test()) << Messages(out.e);
    SpecDataTable table(&out.dict);
    spec.Parse(StrPtr(text.data(), static_cast<uint32_t>(text.size())), &table, &out.e, validate);
    // A parse error is an expected outcome for some callers, so it is left in out.e without
    // failing the test, and formatted stays empty.
    if (out.e.Test())
        return;
    // Formats from the same table that was just filled, so formatted shows what the parsed values
    // alone can reproduce.
    StrBuf formatted;
    spec.Format(&table, formatted, &out.e);
    out.formatted = S(formatted);
}

TEST(FieldWords, SplitsQuotedWordsAndStopsAtTen) {
    // Bytes C2 A0 do not separate words. That literal is written in two pieces because the hex
    // escape would otherwise take the following b as another digit. Twelve words yield the first
    // ten, and an unclosed quote runs to the end of the text.
    struct Case {
        const char* text;
        std::vector<std::string> words;
    } cases[] = {
        {"one \"two three\" four", {"one", "two three", "four"}},
        {"  //depot/...\t//ws/...\n", {"//depot/...", "//ws/..."}},
        {"\"unclosed word", {"unclosed word"}},
        {"\"\" x", {"", "x"}},
        {"a\xC2\xA0"
         "b",
         {"a\xC2\xA0"
          "b"}},
        {"1 2 3 4 5 6 7 8 9 10 11 12", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
        {"   ", {}},
    };
    for (const Case& c : cases) {
        FieldWords w;
        w.buffer = c.text;
        int n = w.Split();
        std::vector<std::string> got;
        for (int i = 0; i < n; ++i)
            got.push_back(w.words[i]);
        EXPECT_EQ(got, c.words) << c.text;
        // A null pointer follows the last word, even after ten words, so the array has room for
        // one more entry than Split returns.
        EXPECT_EQ(w.words[n], nullptr);
    }
}

TEST(FieldWords, JoinQuotesWordsWithBlanksOrHashAndRefusesMissingWords) {
    FieldWords w;
    // Writable arrays, since words holds pointers to non-const char.
    char a[] = "//depot/a b/...", b[] = "x#y", c[] = "", d[] = "plain";
    w.words[0] = a;
    w.words[1] = b;
    w.words[2] = c;
    w.words[3] = d;
    w.words[4] = nullptr;
    Error e;
    // Quotes go around a word that has a blank or '#' and around an empty word, which would
    // otherwise vanish; the plain word stays bare.
    w.Join(4, &e);
    EXPECT_EQ(S(w.buffer), "\"//depot/a b/...\" \"x#y\" \"\" plain");
    w.buffer.Clear();
    // words[4] is null, so five words are not available. Nothing is written, not even the first
    // four, and no error is set.
    w.Join(5, &e);
    EXPECT_EQ(S(w.buffer), "");
    w.Join(0, &e);
    EXPECT_EQ(S(w.buffer), "");
    EXPECT_FALSE(e.Test());
}

// What Join writes, Split reads back word for word; what it cannot write
// so, it refuses (and appends nothing).
TEST(FieldWords, JoinWritesWhatSplitReadsBackOrRefusesIt) {
    // Tabs, vertical tabs, form feeds, blanks and '#' are kept by quoting. A double quote or a
    // line break inside a word is refused, whatever else the word contains.
    struct Case {
        std::vector<std::string> words;
        const char* joined; // null: refused
    } cases[] = {
        {{"a\tb", "c"}, "\"a\tb\" c"}, {{"a\vb", "c\fd"}, "\"a\vb\" \"c\fd\""},
        {{"x\"y", "z"}, nullptr},      {{"\"x", "z"}, nullptr},
        {{"x\"y#z", "w"}, nullptr},    {{"x\"y z"}, nullptr},
        {{"x\"y\tz"}, nullptr},        {{"a\nb", "c"}, nullptr},
        {{"a\rb"}, nullptr},           {{"a#b", "\xC2\xA0"}, "\"a#b\" \xC2\xA0"},
        {{"", " "}, "\"\" \" \""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words = c.words;
        FieldWords w;
        int n = 0;
        // Points into the local copies, because the case table is const. For an empty word this is
        // the address of its terminator, so the entry is an empty string and not null.
        for (std::string& word : words)
            w.words[n++] = &word[0];
        w.words[n] = nullptr;
        Error e;
        w.Join(n, &e);
        if (!c.joined) {
            EXPECT_TRUE(e.Test()) << S(w.buffer);
            EXPECT_EQ(S(w.buffer), "") << c.words[0];
            continue;
        }
        ASSERT_FALSE(e.Test()) << Messages(e);
        EXPECT_EQ(S(w.buffer), c.joined);
        FieldWords back;
        back.buffer = w.buffer;
        // Asserted, not just expected, because the loop below reads n entries of both lists.
        ASSERT_EQ(back.Split(), n) << c.joined;
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(back.words[i], c.words[size_t(i)]) << c.joined;
    }
}

TEST(FormSpec, DecodesDefinitionsAndAdjustsOptions) {
    // Mixes flags, explicit options, unknown keys and a last field without closing semicolons,
    // which still counts as the sixth.
    Error e;
    FormSpec spec("Client;code:301;rq;ro;fmt:L;len:32;;Update;type:date;ro;;"
                  "Root;rq;type:line;;Kind;opt:required;ro;;Words;type:wlist;words:2;maxwords:3;"
                  "seq:-4;pre:x;val:a/b;open:isolate;fmt:bogus;other:1;;Last",
                  "", &e);
    ASSERT_FALSE(e.Test()) << Messages(e);
    ASSERT_EQ(spec.Count(), 6);
    // rq with ro gives FO_KEY, ro alone FO_ALWAYS, rq alone FO_REQUIRED and neither FO_OPTIONAL.
    // Kind shows that opt:required with ro also becomes FO_KEY. A field without code takes its
    // index: Update is second and gets 1. A field without type is a word.
    struct Want {
        const char* tag;
        uint32_t type, opt;
        int32_t code;
    } want[] = {{"Client", FT_WORD, FO_KEY, 301},    {"Update", FT_DATE, FO_ALWAYS, 1},
                {"Root", FT_LINE, FO_REQUIRED, 2},   {"Kind", FT_WORD, FO_KEY, 3},
                {"Words", FT_WLIST, FO_OPTIONAL, 4}, {"Last", FT_WORD, FO_OPTIONAL, 5}};
    for (int i = 0; i < spec.Count(); ++i) {
        FormField* f = spec.Field(i);
        EXPECT_EQ(S(f->tag), want[i].tag);
        EXPECT_EQ(f->type, want[i].type) << want[i].tag;
        EXPECT_EQ(f->opt, want[i].opt) << want[i].tag;
        EXPECT_EQ(f->code, want[i].code) << want[i].tag;
        EXPECT_EQ(f->index, i);
    }
    FormField* w = spec.Field(4);
    EXPECT_EQ(w->words, 2);
    EXPECT_EQ(w->maxwords, 3);
    EXPECT_EQ(w->seq, -4);
    EXPECT_EQ(S(w->preset), "x");
    EXPECT_EQ(S(w->values), "a/b");
    EXPECT_EQ(w->open, uint32_t(FOP_ISOLATE));
    // An unknown fmt falls back to the normal format without an error, unlike an unknown type, opt
    // or open value.
    EXPECT_EQ(w->fmt, uint32_t(FF_NORMAL));
    EXPECT_EQ(spec.Field(0)->fmt, uint32_t(FF_L));
    EXPECT_EQ(spec.Field(0)->len, 32);
}

TEST(FormSpec, DefinitionErrorsStopDecoding) {
    struct Case {
        const char* def;
        const char* message;
        // The field with the error is counted, but those after it are not read: in the first case
        // A and B make 2, and C is missing.
        int fields;
    } cases[] = {
        {"A;;B;type:wordy;;C;;", "Unknown type 'wordy' for field 'B'.", 2},
        {"A;opt:sometimes;;B;;", "Unknown option 'sometimes' for field 'A'.", 1},
        {"A;open:wide;;", "Unknown option 'wide' for field 'A'.", 1},
        {"A;Type:bogus;;B;;", "", 2}, // keys are compared exactly: unknown keys are ignored
    };
    for (const Case& c : cases) {
        Error e;
        FormSpec spec(c.def, "", &e);
        EXPECT_EQ(Messages(e), c.message) << c.def;
        EXPECT_EQ(spec.Count(), c.fields) << c.def;
    }
    // An error that is already set on entry keeps the definition from being decoded at all, so the
    // spec has no fields.
    Error failed;
    failed.Set(MessageId{MessageId::Code(E_FAILED, 0, 0, ES_SPEC, 999), "earlier"});
    FormSpec none("A;;B;;", "", &failed);
    EXPECT_EQ(none.Count(), 0);
}

TEST(FormSpec, RoundTripsTheThreeForms) {
    // Single fields are stored under their tag, list entries under tag and number. In the change
    // form, the note after the first file uses up number 1 as an empty entry, so the second file
    // is Files2. Formatting skips that empty entry, and the text still comes back unchanged.
    struct Case {
        const char* def;
        std::string text;
        Vars vars;
    } cases[] = {
        {kClientDef,
         "# A workspace form.\n"
         "Client:\tann-ws\n\nUpdate:\t2026/12/01 10:00:00\n\nOwner:\tann\n\n"
         "Description:\n\tCreated by ann.\n\t\n\tSecond paragraph.\n\n"
         "Root:\tC:\\work\\ann\n\nLineEnd:\tlocal\n\n"
         "View:\n\t//depot/... //ann-ws/...\n\t-//depot/secret/... //ann-ws/secret/...\n"
         "\t\"//depot/a b/...\" \"//ann-ws/a b/...\"\n",
         {{"Client", "ann-ws"},
          {"Update", "2026/12/01 10:00:00"},
          {"Owner", "ann"},
          {"Description", "Created by ann.\n\nSecond paragraph.\n"},
          {"Root", "C:\\work\\ann"},
          {"LineEnd", "local"},
          {"View0", "//depot/... //ann-ws/..."},
          {"View1", "-//depot/secret/... //ann-ws/secret/..."},
          {"View2", "\"//depot/a b/...\" \"//ann-ws/a b/...\""}}},
        {kUserDef,
         "User:\tbob\n\nEmail:\tbob@depot.example\n\nFullName:\tBob Example\n",
         {{"User", "bob"}, {"Email", "bob@depot.example"}, {"FullName", "Bob Example"}}},
        {kChangeDef,
         "Change:\tnew\n\nClient:\tann-ws\n\nUser:\tann\n\nStatus:\tnew\n\n"
         "Description:\n\tFix the build.\n\n"
         "Files:\n\t//depot/a.txt\t## edit\n\t//depot/b c.txt\n",
         {{"Change", "new"},
          {"Client", "ann-ws"},
          {"User", "ann"},
          {"Status", "new"},
          {"Description", "Fix the build.\n"},
          {"Files0", "//depot/a.txt"},
          {"FilesComment0", "## edit"},
          {"Files1", ""},
          {"Files2", "//depot/b c.txt"}}},
    };
    for (const Case& c : cases) {
        Parsed p;
        ParseAndFormat(c.def, c.text, p);
        ASSERT_FALSE(p.e.Test()) << Messages(p.e);
        // Compares whole maps, so an unexpected extra variable fails as well as a missing one.
        EXPECT_EQ(AllVars(p.dict), c.vars);
        // The leading comment is not part of the values; formatting starts at the first field.
        std::string body = c.text[0] == '#' ? c.text.substr(c.text.find('\n') + 1) : c.text;
        EXPECT_EQ(p.formatted, body);
    }
}

TEST(FormSpec, ReadsValuesAndCommentsAsTheTokenizerSplitsThem) {
    struct Case {
        const char* text;
        Vars vars;
    } cases[] = {
        // Only the first colon of a line ends a tag; trailing blanks are dropped.
        {"Root:\tC:\\work \n", {{"Root", "C:\\work"}}},
        // A text block: empty lines inside kept, those at its end dropped, every line ends in LF;
        // one leading white-space byte goes, the rest stays.
        {"Description:\n\t  one\n\n\ttwo\n\n\n", {{"Description", "  one\n\ntwo\n"}}},
        // A single '#' line inside a block stands for an empty line; an indented '#' is text.
        {"Description:\n\tone\n# dropped\n\t# kept\n", {{"Description", "one\n\n# kept\n"}}},
        // Text on the tag line starts the block; a block ending the form without LF gets one.
        {"Description: first\n\tsecond", {{"Description", "first\nsecond\n"}}},
        // A single '#' after a value drops the rest of the line; a '#' line is dropped.
        {"# heading\nOwner:\tann # note\n", {{"Owner", "ann"}}},
        // Quotes may hold '#', ':' and line breaks and stay in the value.
        {"Options:\t\"a # b: c\nd\" e\n", {{"Options", "\"a # b: c\nd\" e"}}},
        // A "##" line of its own in a list makes an empty entry with that comment.
        {"View:\n\t## only a note\n\t//depot/... //ws/...\n",
         {{"View0", ""}, {"ViewComment0", "## only a note"}, {"View1", "//depot/... //ws/..."}}},
        // A note after a value on its line belongs to that entry; its number is taken.
        {"View:\n\t//depot/a/... //ws/a/... ## first\n\t//depot/b/... //ws/b/...\n",
         {{"View0", "//depot/a/... //ws/a/..."},
          {"ViewComment0", "## first"},
          {"View1", ""},
          {"View2", "//depot/b/... //ws/b/..."}}},
        // Field names match whatever their case.
        {"owner:\tbob\n", {{"Owner", "bob"}}},
        // A comment of a single field.
        {"Owner:\tbob ## the owner\n", {{"Owner", "bob"}, {"OwnerComment", "## the owner"}}},
    };
    for (const Case& c : cases) {
        Parsed p;
        // Validation is off because most of these texts leave out Client and Root, which the
        // definition requires.
        ParseAndFormat(kClientDef, c.text, p, false);
        EXPECT_FALSE(p.e.Test()) << c.text << ": " << Messages(p.e);
        EXPECT_EQ(AllVars(p.dict), c.vars) << c.text;
    }
}

TEST(FormSpec, WritesCommentsByTheFieldsFormat) {
    // Covers an entry with a comment, an empty entry without one (View1), an empty entry with one
    // (View2) and a single field with one.
    StrBufDict d;
    d.SetVar("View0", "//depot/a/... //ws/a/...");
    d.SetVar("ViewComment0", "## first");
    d.SetVar("View1", "");
    d.SetVar("View2", "");
    d.SetVar("ViewComment2", "## alone");
    d.SetVar("View3", "//depot/b/... //ws/b/...");
    d.SetVar("Owner", "ann");
    d.SetVar("OwnerComment", "# who");
    d.SetVar("Files0", "//depot/a.txt");
    d.SetVar("FilesComment0", "## edit");
    Error e;
    FormSpec spec(kChangeDef, "", &e);
    // The second argument is text that Format puts ahead of the fields, with an empty line before
    // the first of them.
    FormSpec ws(kClientDef, "# comment\n", &e);
    ASSERT_FALSE(e.Test());
    // One table serves both specs: each looks up only the tags it defines, so the client form
    // passes over Files and the change form passes over View and Owner.
    SpecDataTable table(&d);
    StrBuf out;
    ws.Format(&table, out, &e);
    // View and Owner lack fmt:C, so the leading hash marks of a comment after a value become "# ":
    // "## first" turns into "#  first". A comment on a line of its own keeps "##", and View1, with
    // neither value nor comment, is left out.
    EXPECT_EQ(S(out), "# comment\n"
                      "\nOwner:\tann\t#  who\n"
                      "\nView:\n\t//depot/a/... //ws/a/...\t#  first\n\t## alone\n"
                      "\t//depot/b/... //ws/b/...\n");
    // out still holds the client form, yet the result is the change form alone: Format replaces
    // the buffer's contents. Required fields without a value, such as Change, are passed over
    // without an error.
    spec.Format(&table, out, &e);
    EXPECT_FALSE(e.Test());
    // Files has fmt:C, so its comment keeps both hash marks and could be read back as a comment.
    EXPECT_EQ(S(out), "Files:\n\t//depot/a.txt\t## edit\n");
}

TEST(FormSpec, DefaultFieldsAreWrittenWithoutValue) {
    Error e;
    // B has no default option and no value, so it is skipped. A word, a list and a text field are
    // all written as the bare tag.
    FormSpec spec("A;opt:default;;B;;C;type:wlist;opt:default;;D;type:text;opt:default;;", "", &e);
    SpecDataTable table;
    StrBuf out;
    spec.Format(&table, out, &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(S(out), "A:\n\nC:\n\nD:\n");
}

TEST(FormSpec, ParseErrorsNameTheLine) {
    struct Case {
        const char* text;
        // Validation adds the checks of select values and required fields. Syntax, unknown names
        // and surplus entries are errors without it too.
        bool validate;
        const char* messages;
    } cases[] = {
        {"Owner:\tann\n\nBad Tag:\tx\n", false,
         "Error detected at line 3.\nSyntax error in 'Bad'."},
        {"View:\n\t//depot/... //ws/...\n\t", false,
         "Error detected at line 3.\nSyntax error in ''."},
        {"Owner:\t\"ann\nHost:\tx\n", false,
         "Error detected at line 3.\nNo matching end quote in '\"ann'."},
        {"Owner:\tann\n\tbob\n", false,
         "Error detected at line 2.\nToo many entries for field 'Owner'."},
        {"Nickname:\tann\n", false, "Error detected at line 1.\nUnknown field name 'Nickname'."},
        {"Client:\tws\nRoot:\t/w\nLineEnd:\tcrlf\n", true,
         "Error detected at line 3.\nValue for field 'LineEnd' must be one of "
         "local/unix/mac/win/share."},
        {"Client:\tws\n", true, "Missing required field 'Root'."},
        {"Client:\tws\n", false, ""},
        {"Root:\t/w\n", true, "Missing required field 'Client'."},
    };
    for (const Case& c : cases) {
        Parsed p;
        ParseAndFormat(kClientDef, c.text, p, c.validate);
        EXPECT_EQ(Messages(p.e), c.messages) << c.text;
    }
}

TEST(FormSpec, FailedParseKeepsValuesReadBeforeTheError) {
    Parsed p;
    // Host accepts one entry, so h2 raises the error after Owner and h1 have been stored. Parse
    // does not take values back, and a caller cannot assume the store is untouched after a
    // failure.
    ParseAndFormat(kClientDef, "Owner:\tann\nHost:\th1\n\th2\n", p, false);
    EXPECT_TRUE(p.e.Test());
    EXPECT_EQ(AllVars(p.dict), (Vars{{"Owner", "ann"}, {"Host", "h1"}}));
}

TEST(FormSpec, SelectValuesTakeTheDefinitionsSpelling) {
    Parsed p;
    // Select values match whatever their case, and the spelling stored is the definition's: PUBLIC
    // becomes public.
    ParseAndFormat(kChangeDef, "Change:\tnew\nType:\tPUBLIC\nDescription:\n\tx\n", p);
    ASSERT_FALSE(p.e.Test()) << Messages(p.e);
    EXPECT_EQ(AllVars(p.dict)["Type"], "public");
    Parsed bad;
    ParseAndFormat(kChangeDef, "Change:\tnew\nType:\tsecret\nDescription:\n\tx\n", bad);
    EXPECT_EQ(Messages(bad.e), "Error detected at line 2.\nValue for field 'Type' must be one of "
                               "public/restricted.");
    Parsed loose;
    // Without validation the unlisted value passes, and so do the missing required fields Change
    // and Description.
    ParseAndFormat(kChangeDef, "Type:\tsecret\n", loose, false);
    EXPECT_FALSE(loose.e.Test());
}

// A store that keeps words, to exercise the word-level defaults.
class WordStore : public SpecData {
public:
    // Hands out pointers into the stored strings, valid until that entry changes. The null after
    // the last word marks the end, and false means there is no entry at this index. The comment
    // argument is ignored, so comments are never written back.
    bool Get(const FormField& f, int index, char** words, const char**) override {
        auto it = values.find(Key(f, index));
        if (it == values.end())
            return false;
        int i = 0;
        for (std::string& w : it->second)
            words[i++] = w.data();
        words[i] = nullptr;
        return true;
    }
    // Copies the words, so the store does not depend on how long the caller's pointers stay valid.
    // Clearing first makes a second Set for the same entry replace the old words.
    void Set(const FormField& f, int index, char** words, Error*) override {
        std::vector<std::string>& v = values[Key(f, index)];
        v.clear();
        for (int i = 0; words[i]; ++i)
            v.push_back(words[i]);
    }
    void StoreComment(const FormField& f, int index, char** words) override {
        // Only the first word is kept; the whole comment text arrives in it, as "## note" shows
        // below.
        comments[Key(f, index)] = words[0];
    }
    // The index is added for single fields too, so Root is found under Root0 here, while the
    // dictionary-based table uses plain Root.
    static std::string Key(const FormField& f, int index) {
        return S(f.tag) + std::to_string(index);
    }
    std::map<std::string, std::vector<std::string>> values;
    std::map<std::string, std::string> comments;
};

TEST(SpecData, WordLevelDefaultsSplitCheckAndJoin) {
    Error e;
    // View takes exactly two words, Alias one or two. Root, as a line, is treated as a single word
    // whatever blanks it has.
    FormSpec spec("View;type:wlist;words:2;;Alias;words:1;maxwords:2;;Root;type:line;;", "", &e);
    ASSERT_FALSE(e.Test());
    WordStore store;
    spec.Parse("View:\n\t//depot/... \"//ws/a b/...\"\n\t## note\n"
               "Alias:\tone two\nRoot:\t/work/a b\n",
               &store, &e, true);
    ASSERT_FALSE(e.Test()) << Messages(e);
    // The store gets bare words: the quotes around the second path are removed on reading and put
    // back by Format below.
    EXPECT_EQ(store.values["View0"], (std::vector<std::string>{"//depot/...", "//ws/a b/..."}));
    EXPECT_EQ(store.values["Root0"], (std::vector<std::string>{"/work/a b"}));
    // The comment line is an entry of its own after View0, so it takes index 1.
    EXPECT_EQ(store.comments["View1"], "## note");
    StrBuf out;
    spec.Format(&store, out, &e);
    ASSERT_FALSE(e.Test()) << Messages(e);
    // Root is written without quotes despite its blank, since a line is not split into words. The
    // note is absent because the store does not return comments.
    EXPECT_EQ(S(out),
              "View:\n\t//depot/... \"//ws/a b/...\"\n\nAlias:\tone two\n\nRoot:\t/work/a b\n");

    struct Bad {
        const char* text;
    } bad[] = {{"View:\n\t//depot/...\n"}, {"Alias:\ta b c\n"}};
    // One word is too few for View, and three exceed the limit of two for Alias. The count is
    // checked even with validation off.
    for (const Bad& b : bad) {
        Error be;
        WordStore s;
        spec.Parse(b.text, &s, &be, false);
        StrBuf m;
        be.Format(m);
        EXPECT_NE(S(m).find("Wrong number of words for field '"), std::string::npos) << b.text;
    }
}

// Words of a word-level store written in a form read back the same, or the
// form is not written.
TEST(SpecData, WordsWrittenInAFormReadBackOrAreRefused) {
    // Tabs and '#' can be protected by quotes and are written. A double quote, line feed or
    // carriage return inside a word makes Format fail instead of writing text that would read back
    // differently.
    struct Case {
        std::vector<std::string> words;
        bool written;
    } cases[] = {
        {{"//depot/a\tb/...", "//ws/x\vy/..."}, true}, {{"//depot/a#b", "//ws/c#d"}, true},
        {{"//depot/a\"b", "//ws/c"}, false},           {{"//depot/a b", "//ws/\"c d\""}, false},
        {{"//depot/a\nb", "//ws/c"}, false},           {{"//depot/a\r", "//ws/c"}, false},
    };
    Error se;
    FormSpec spec("View;type:wlist;words:2;;", "", &se);
    ASSERT_FALSE(se.Test());
    for (const Case& c : cases) {
        WordStore store;
        // Fills the store directly, so the words reach Format without having passed through Parse.
        store.values["View0"] = c.words;
        Error e;
        StrBuf out;
        spec.Format(&store, out, &e);
        EXPECT_EQ(e.Test(), !c.written) << S(out);
        if (!c.written) {
            EXPECT_NE(Messages(e).find("cannot be written"), std::string::npos);
            continue;
        }
        // A separate store, so the comparison sees only what was read from the text and not the
        // words put in above.
        WordStore back;
        spec.Parse(out, &back, &e, true);
        ASSERT_FALSE(e.Test()) << Messages(e) << S(out);
        EXPECT_EQ(back.values["View0"], c.words) << S(out);
    }
}

TEST(SpecData, BaseSetFailsFatally) {
    Error e;
    FormSpec spec("A;;", "", &e);
    // Overrides nothing, so storing the parsed value reaches the base class's Set, which reports
    // through the Error it is given.
    class NoStore : public SpecData {
    } store;
    spec.Parse("A:\tx\n", &store, &e, false);
    EXPECT_TRUE(e.IsFatal() || e.Test());
    EXPECT_NE(Messages(e).find("SpecData::Set called!"), std::string::npos);
}

TEST(SpecData, BaseGetEndsTheProcess) {
    Error e;
    FormSpec spec("A;;", "", &e);
    class NoStore : public SpecData {
    } store;
    StrBuf out;
    // This style runs the test binary again for the child process, so it does not depend on the
    // state of threads in this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Get has no Error parameter to report through, and the base version ends the process.
    // EXPECT_EXIT runs the call in a child, then checks its exit status and what it wrote to
    // stderr.
    EXPECT_EXIT(spec.Format(&store, out, &e), ::testing::ExitedWithCode(255),
                "SpecData::Get called!");
}

} // namespace
