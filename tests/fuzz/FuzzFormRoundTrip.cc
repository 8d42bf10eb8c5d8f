// Form values written as a form text and read back: for a definition with
// every kind of field, values from a depot server or a user (words of the
// word-level fields, lines, list entries, text) are formatted and parsed
// again into a store of their own, which then holds the same fields with the
// same words and texts; or the writer refuses a word that no form can hold.
#include "support/error/Error.h"
#include "support/spec/FormSpec.h"
#include "support/spec/SpecData.h"
#include "tests/fuzz/FuzzSupport.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

const char definition[] =
    "Client;code:301;rq;ro;fmt:L;len:32;;Update;code:302;type:date;ro;fmt:L;len:20;;"
    "Owner;code:304;fmt:R;len:32;;Description;code:306;type:text;len:128;;"
    "Root;code:307;rq;type:line;len:64;;AltRoots;code:308;type:llist;len:64;;"
    "LineEnd;code:310;type:select;fmt:L;len:12;val:local/unix/mac/win/share;;"
    "View;code:311;type:wlist;words:2;len:64;;";

// The words (one text for the fields that are not word-level) of each
// field's entries, by tag and entry.
class WordStore : public SpecData {
public:
    using Key = std::pair<std::string, int>;
    std::map<Key, std::vector<std::string>> values;

    bool Get(const FormField& field, int index, char** words, const char** comment) override {
        *comment = nullptr;
        auto it = values.find(Key(field.tag.Text(), index));
        if (it == values.end())
            return false;
        held = it->second;
        size_t n = 0;
        for (; n < held.size() && n < FieldWords::MaxWords; ++n)
            words[n] = &held[n][0];
        words[n] = nullptr;
        return true;
    }
    void Set(const FormField& field, int index, char** words, Error*) override {
        std::vector<std::string>& v = values[Key(field.tag.Text(), index)];
        v.clear();
        for (int i = 0; words[i] && i < FieldWords::MaxWords; ++i)
            v.emplace_back(words[i]);
    }

private:
    std::vector<std::string> held;
};

// The input's parts between '\1' bytes (between lines of text for a text
// field).
std::vector<std::string> Parts(const std::string& s) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        const size_t end = s.find('\1', at);
        parts.push_back(s.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            return parts;
        at = end + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Error e;
    static FormSpec spec(StrPtr(definition), StrPtr(""), &e);
    if (e.Test())
        std::abort();

    // Each line: a byte that picks the field, then its value (words between
    // '\1' bytes; a text's lines between them). A list field takes an entry
    // per line.
    WordStore written;
    std::map<std::string, int> entries;
    for (const std::string& line : fuzz::Lines(data, size, 32)) {
        if (line.empty())
            continue;
        const FormField& field = *spec.Field(static_cast<unsigned char>(line[0]) % spec.Count());
        const std::string value = line.substr(1);
        std::vector<std::string> words;
        if (field.IsWordLevel()) {
            words = Parts(value);
            const int most = field.maxwords ? field.maxwords : field.words;
            if (static_cast<int>(words.size()) < field.words ||
                static_cast<int>(words.size()) > most)
                continue;
        } else if (field.IsText()) {
            // The reader reads a line of blanks as an empty line and drops
            // the empty lines that end a text.
            std::vector<std::string> lines = Parts(value);
            for (std::string& l : lines)
                if (l.find_first_not_of(" \t") == std::string::npos)
                    l.clear();
            while (!lines.empty() && lines.back().empty())
                lines.pop_back();
            std::string text;
            for (const std::string& part : lines)
                text += part + "\n";
            words.push_back(text);
        } else {
            // The reader drops the blanks around a line.
            const size_t first = value.find_first_not_of(" \t");
            const size_t last = value.find_last_not_of(" \t");
            words.push_back(first == std::string::npos ? ""
                                                       : value.substr(first, last + 1 - first));
        }
        // Zero bytes end a value in the store; a line-level value is written
        // as it stands, so one that the reader would take otherwise (a '#'
        // starts a comment, a double quote a quoted stretch) is not checked.
        bool unwritable = false;
        for (const std::string& w : words)
            unwritable = unwritable || w.find('\0') != std::string::npos;
        // An empty line-level value is written as no value.
        if (!field.IsWordLevel() && !field.IsText())
            unwritable = unwritable || words[0].empty();
        if (!field.IsWordLevel() && !field.IsText())
            unwritable = unwritable || words[0].find_first_of("#\"\r") != std::string::npos;
        // A carriage return is read as part of a line end.
        if (field.IsText())
            unwritable = unwritable || words[0].find('\r') != std::string::npos;
        if (unwritable)
            continue;
        const int index = field.IsList() ? entries[field.tag.Text()]++ : 0;
        written.values[WordStore::Key(field.tag.Text(), index)] = words;
    }

    // A word that a form cannot hold is refused by the writer.
    StrBuf form;
    Error fe;
    spec.Format(&written, form, &fe);
    if (fe.Test())
        return 0;
    WordStore read;
    Error pe;
    spec.Parse(form, &read, &pe, false);
    if (pe.Test() || read.values != written.values)
        std::abort();
    return 0;
}
