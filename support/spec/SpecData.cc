// The word-level defaults of SpecData and the dictionary-backed SpecDataTable.
#include "support/spec/SpecData.h"

#include "support/error/Error.h"
#include "support/spec/FormSpec.h"
#include "support/spec/MsgSpec.h"
#include "support/service/Logger.h"
#include "support/service/ProcessObjects.h"
#include "support/text/StrDict.h"

SpecData::~SpecData() = default;

// Fetches the words through GetValue and joins them into one text. Each successful call returns
// the address of the same member, result, so a caller must finish with one value before asking for
// the next.
const StrPtr* SpecData::GetText(const FormField& field, int index, const char** comment, Error* e) {
    *comment = nullptr;
    char** words = fieldWords.words;
    words[0] = nullptr;
    if (!GetValue(field, index, words, comment))
        return nullptr;
    if (!field.IsWordLevel()) {
        result = StrPtr(words[0]);
        return &result;
    }
    int count = field.words;
    // The larger count applies only when all maxwords slots are filled: with words 2 and maxwords
    // 3, three filled slots join as 3 words, otherwise 2 are joined.
    if (field.maxwords) {
        bool present = true;
        for (int i = 0; i < field.maxwords && present; ++i)
            present = words[i] != nullptr;
        if (present)
            count = field.maxwords;
    }
    // Join appends: start from an empty buffer, keeping the words alive while
    // they are read (they may point into the buffer).
    StrBuf old(std::move(fieldWords.buffer));
    fieldWords.buffer.Clear();
    fieldWords.Join(count, e);
    if (e->Test())
        return nullptr;
    result = fieldWords.buffer;
    return &result;
}

// Slot 0 of a text or line field points into fieldWords.buffer, which the next SetText or
// SetComment overwrites, so a store must copy what it keeps.
void SpecData::SetText(const FormField& field, int index, const StrPtr& value, Error* e) {
    char** words = fieldWords.words;
    fieldWords.buffer = value;
    if (!field.IsWordLevel()) {
        words[0] = fieldWords.buffer.Text();
        words[1] = nullptr;
    } else {
        int count = fieldWords.Split();
        // A maxwords of 0 demands exactly field.words words; words 1 with maxwords 3 accepts 1 to
        // 3. Outside the range nothing is stored.
        int most = field.maxwords ? field.maxwords : field.words;
        if (count < field.words || count > most) {
            e->Set(MsgSpec::WrongWordCount) << field.tag;
            return;
        }
    }
    SetValue(field, index, words, e);
}

// Passes the whole comment as a single word. The default StoreComment discards it, so a store that
// keeps comments has to override that or StoreCommentValue.
void SpecData::SetComment(const FormField& field, int index, const StrPtr& comment, int, Error*) {
    fieldWords.buffer = comment;
    fieldWords.words[0] = fieldWords.buffer.Text();
    fieldWords.words[1] = nullptr;
    StoreCommentValue(field, index, fieldWords.words);
}

bool SpecData::Get(const FormField&, int, char**, const char**) {
    Error& e = SpareError();
    e.Set(MsgSpec::GetCalled);
    ProcessLogger().Abort(&e);
    return false;
}

// GetText calls this level, which forwards to Get; a store may override either one. SetValue and
// Set pair up the same way.
bool SpecData::GetValue(const FormField& field, int index, char** words, const char** comment) {
    return Get(field, index, words, comment);
}

void SpecData::Set(const FormField&, int, char**, Error* e) {
    e->Set(MsgSpec::SetCalled);
}

void SpecData::SetValue(const FormField& field, int index, char** words, Error* e) {
    Set(field, index, words, e);
}

void SpecData::StoreComment(const FormField&, int, char**) {}

void SpecData::StoreCommentValue(const FormField& field, int index, char** words) {
    StoreComment(field, index, words);
}

namespace {

// tag, then an optional suffix, then the index when the field is a list.
StrBuf VarName(const FormField& field, const char* suffix, int index) {
    StrBuf name(field.tag);
    name.AppendCStr(suffix);
    if (field.IsList())
        name.AppendInt(index);
    return name;
}

} // namespace

SpecDataTable::SpecDataTable(StrBufDict* d) : dict(d) {
    if (!dict) {
        owned = std::make_unique<StrBufDict>();
        dict = owned.get();
    }
}

// Defined here because unique_ptr needs the complete StrBufDict to delete it.
SpecDataTable::~SpecDataTable() = default;

const StrPtr* SpecDataTable::GetText(const FormField& field, int index, const char** comment,
                                     Error*) {
    *comment = nullptr;
    const StrPtr* value = dict->FindVar(VarName(field, "", index));
    if (!value)
        return nullptr;
    const StrPtr* note = dict->FindVar(VarName(field, "Comment", index));
    // Leading '#' characters are skipped, so a stored "## note" is handed out as " note". An empty
    // comment counts as none.
    if (note && !note->IsEmpty()) {
        const char* p = note->Text();
        while (*p == '#')
            ++p;
        *comment = p;
    }
    return value;
}

void SpecDataTable::SetText(const FormField& field, int index, const StrPtr& value, Error*) {
    dict->SetVar(VarName(field, "", index), value);
}

void SpecDataTable::SetComment(const FormField& field, int index, const StrPtr& comment, int flag,
                               Error*) {
    if (!field.IsList()) {
        dict->SetVar(VarName(field, "Comment", 0), comment);
        return;
    }
    // With flag 0 the index is already one past the commented entry: index 3 stores ViewComment2.
    // A comment on its own line takes the entry at index itself, and needs the empty value there
    // because GetText returns null for an entry without one.
    dict->SetVar(VarName(field, "Comment", flag == 0 ? index - 1 : index), comment);
    dict->SetVar(VarName(field, "", index), empty);
}
