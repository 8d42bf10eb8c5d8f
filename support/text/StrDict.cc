// StrDict's convenience operations and the three dictionaries.
#include "support/text/StrDict.h"

#include "support/text/IndexedName.h"
#include "support/text/MsgText.h"

// Builds the setters, numbered names, replacement and copying of a dictionary on a few virtual
// operations, then supplies these for three kinds of storage. StrBufDict and StrPtrDict keep heap
// nodes in an array whose first used entries are live; the nodes after them wait for the next
// AddVar. BufferDict keeps offsets into one growing buffer instead, so its entries stay right when
// that buffer moves. Lookups run from index 0 upwards, so the earliest of several equal names
// wins.
StrDict::~StrDict() = default;

void StrDict::AddVar(const StrPtr&, const StrPtr&) {}

void StrDict::EraseVar(const StrPtr&) {}

int StrDict::GetVarAt(int, StrRef&, StrRef&) {
    return 0;
}

// The base leaves both arguments untouched, so a caller must start hasDetail at false, as
// GetRequiredVar does.
const MessageId& StrDict::MissingVarMessage(StrBuf&, bool&) {
    return MsgText::RequiredParameterNotSet;
}

void StrDict::ClearVars() {}

const StrPtr* StrDict::GetNumberedVar(const StrPtr& name, int index) {
    IndexedName n(name, index);
    return FindVar(n);
}

void StrDict::SetVarCStr(const StrPtr& name, const char* value) {
    if (value)
        AddVar(name, StrPtr(value));
}

void StrDict::SetVarInt(const StrPtr& name, int64_t value) {
    char tmp[StrPtr::IntBufSize];
    char* end = tmp + sizeof tmp;
    char* p = StrPtr::FormatInt64(value, end);
    // FormatInt64 puts the zero byte at end - 1, so the distance from p to there is the text
    // length: for 42, p is end - 3 and the length is 2.
    AddVar(name, StrPtr(p, static_cast<uint32_t>(end - 1 - p)));
}

void StrDict::SetOptionalVar(const StrPtr& name, const StrPtr* value) {
    if (value)
        AddVar(name, *value);
}

void StrDict::SetNumberedVar(const StrPtr& name, int index, const StrPtr& value) {
    IndexedName n(name, index);
    AddVar(n, value);
}

void StrDict::SetNumberedVarCStr(const char* name, int index, const char* value) {
    if (value)
        SetNumberedVar(StrPtr(name), index, StrPtr(value));
}

void StrDict::SetArgs(int count, const char* const* texts) {
    // A null entry still adds a pair, because StrPtr turns null into the empty text. Later
    // arguments so keep their positions, whereas SetVarCStr skips a null.
    for (int i = 0; i < count; ++i)
        AddVar(StrPtr(), StrPtr(texts[i]));
}

void StrDict::SetArgs(int count, const StrPtr* texts) {
    for (int i = 0; i < count; ++i)
        AddVar(StrPtr(), texts[i]);
}

void StrDict::ReplaceVar(const StrPtr& name, const char* value) {
    if (value)
        ReplaceVar(name, StrPtr(value));
}

void StrDict::ReplaceVar(const StrPtr& name, const StrPtr& value) {
    // EraseVar must leave the erased text in memory, since value may point into it until AddVar
    // has run. The dictionaries here only swap nodes or lower their count.
    if (FindVar(name))
        EraseVar(name);
    AddVar(name, value);
}

void StrDict::CopyVars(StrDict& other) {
    // Copying a dictionary onto itself would clear the pairs before they were read.
    if (&other == this)
        return;
    ClearVars();
    StrRef name, value;
    for (int i = 0; other.GetVarAt(i, name, value); ++i)
        AddVar(name, value);
}

StrBufDict::StrBufDict(const StrBufDict& other) : StrDict() {
    // The virtual calls inside CopyVars reach StrBufDict's own overrides, since its members are
    // already built when this body runs.
    CopyVars(const_cast<StrBufDict&>(other));
}

StrBufDict& StrBufDict::operator=(const StrBufDict& other) {
    CopyVars(const_cast<StrBufDict&>(other)); // reading a StrBufDict changes nothing
    return *this;
}

StrBufDict::~StrBufDict() {
    // Runs to nodes.Count() and not to used: nodes of erased or cleared pairs are still owned and
    // must be freed too.
    for (int i = 0; i < nodes.Count(); ++i)
        delete At(i);
}

const StrPtr* StrBufDict::FindVar(const StrPtr& name) {
    for (int i = 0; i < used; ++i)
        if (At(i)->name == name)
            return &At(i)->value;
    return nullptr;
}

void StrBufDict::AddVar(const StrPtr& name, const StrPtr& value) {
    if (used == nodes.Count())
        nodes.Put(new Node);
    Node* n = At(used);
    // A reused node may already hold the given text (ReplaceVar of a value
    // taken from the erased pair): Assign then only sets the length.
    n->name.Assign(name);
    n->value.Assign(value);
    // Raised last, so an exception from either Assign leaves the unfinished pair out of the live
    // range.
    ++used;
}

void StrBufDict::EraseVar(const StrPtr& name) {
    for (int i = 0; i < used; ++i) {
        if (At(i)->name == name) {
            // The erased node moves just past the live range, where the next AddVar reuses it.
            // Erasing b from a, b, c, d leaves a, d, c.
            nodes.Swap(i, used - 1);
            --used;
            return;
        }
    }
}

int StrBufDict::GetVarAt(int index, StrRef& name, StrRef& value) {
    if (index < 0 || index >= used)
        return 0;
    name = At(index)->name;
    value = At(index)->value;
    return 1;
}

StrPtrDict::~StrPtrDict() {
    for (int i = 0; i < nodes.Count(); ++i)
        delete At(i);
}

const StrPtr* StrPtrDict::FindVar(const StrPtr& name) {
    for (int i = 0; i < used; ++i)
        if (At(i)->name == name)
            return &At(i)->value;
    return nullptr;
}

void StrPtrDict::AddVar(const StrPtr& name, const StrPtr& value) {
    if (used == nodes.Count())
        nodes.Put(new Node);
    Node* n = At(used++);
    n->name = name;
    n->value = value;
}

// Removes the first match only; a later pair of the same name is then what FindVar returns.
void StrPtrDict::EraseVar(const StrPtr& name) {
    for (int i = 0; i < used; ++i) {
        if (At(i)->name == name) {
            nodes.Swap(i, used - 1);
            --used;
            return;
        }
    }
}

int StrPtrDict::GetVarAt(int index, StrRef& name, StrRef& value) {
    if (index < 0 || index >= used)
        return 0;
    name = At(index)->name;
    value = At(index)->value;
    return 1;
}

BufferDict::~BufferDict() = default;

const StrPtr* BufferDict::FindVar(const StrPtr& name) {
    for (int i = 0; i < count; ++i) {
        const Entry& t = table[i];
        // Lengths are compared first, so memcmp stays within both names.
        if (t.nameLength == name.Length() &&
            std::memcmp(storage.Text() + t.nameOffset, name.Text(), t.nameLength) == 0) {
            result.Set(storage.Text() + t.valueOffset, t.valueLength);
            return &result;
        }
    }
    return nullptr;
}

void BufferDict::AddVar(const StrPtr& name, const StrPtr& value) {
    // The texts may lie in our own storage (a value just looked up), which
    // the first append can move: take copies first.
    const char* begin = storage.Text();
    const char* end = begin + storage.Capacity();
    auto inside = [&](const StrPtr& s) { return s.Text() >= begin && s.Text() < end; };
    if (storage.Capacity() && (inside(name) || inside(value))) {
        // The copies lie outside storage, so the nested call does not take this branch again.
        StrBuf n(name), v(value);
        AddVar(n, v);
        return;
    }
    // With 20 pairs held, count drops to 19 and the new entry overwrites table[19].
    if (count == MaxPairs)
        count = MaxPairs - 1;
    Entry& t = table[count++];
    // Each offset is taken just before its append, and the lengths leave out the zero bytes.
    // Adding a = xy to empty storage gives name offset 0, length 1, value offset 2, length 2, and
    // 5 bytes in all.
    t.nameOffset = storage.Length();
    t.nameLength = name.Length();
    storage.Append(name);
    storage.Extend(0);
    t.valueOffset = storage.Length();
    t.valueLength = value.Length();
    storage.Append(value);
    storage.Extend(0);
    storage.EnsureNul();
}

void BufferDict::EraseVar(const StrPtr& name) {
    if (count == 0)
        return;
    const Entry& t = table[count - 1];
    if (t.nameLength == name.Length() &&
        std::memcmp(storage.Text() + t.nameOffset, name.Text(), t.nameLength) == 0)
        --count;
}

int BufferDict::GetVarAt(int index, StrRef& name, StrRef& value) {
    if (index < 0 || index >= count)
        return 0;
    const Entry& t = table[index];
    name.Set(storage.Text() + t.nameOffset, t.nameLength);
    value.Set(storage.Text() + t.valueOffset, t.valueLength);
    return 1;
}

void BufferDict::ClearVars() {
    count = 0;
    storage.Clear();
}

void BufferDict::CopyFrom(const BufferDict& other) {
    if (&other == this)
        return;
    storage.Assign(other.storage);
    count = other.count;
    // Entries hold offsets, not pointers, so they fit the copied storage unchanged.
    for (int i = 0; i < count; ++i)
        table[i] = other.table[i];
    // The old result may point at bytes that Assign has replaced, so it goes back to the empty
    // text.
    result = StrPtr();
}
