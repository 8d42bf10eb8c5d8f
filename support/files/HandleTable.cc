// Named handles.

#include "support/files/HandleTable.h"

#include "support/text/DebugLog.h"
#include "support/files/MsgHandle.h"

namespace {

bool Tracing() {
    return DebugLog::Level(DT_HANDLE) >= 1;
}

} // namespace

LastChance::LastChance() = default;

LastChance::~LastChance() {
    if (!entry)
        return;
    if (Tracing())
        DebugLog::Printf("finish handle %s\n", entry->name.Text());
    entry->object = nullptr;
    entry->errorCount |= failed;
}

HandleTable::HandleTable() = default;

HandleTable::~HandleTable() {
    for (int i = 0; i < count_; i++)
        delete entries_[i].object; // its destructor clears the entry
}

void HandleTable::SetHandle(const StrPtr& name, LastChance* object, Error* e) {
    if (Tracing())
        DebugLog::Printf("set handle %.*s\n", static_cast<int>(name.Length()), name.Text());
    // The entry of the name wins over an earlier free one, so that a name is
    // never held by two entries.
    HandleEntry* entry = FindEntry(name, nullptr);
    for (int i = 0; !entry && i < count_; i++)
        if (!entries_[i].object && entries_[i].errorCount == 0)
            entry = &entries_[i];
    if (!entry) {
        if (count_ == kEntries) {
            e->Set(MsgHandle::TooMany) << name;
            return;
        }
        entry = &entries_[count_++];
        entry->errorCount = 0;
    }
    if (entry->object && entry->object != object) {
        // The replaced object keeps its failure mark here and no longer
        // points at the entry.
        entry->errorCount |= entry->object->failed;
        entry->object->entry = nullptr;
    }
    if (object && object->entry && object->entry != entry)
        object->entry->object = nullptr; // moved from another name
    entry->name.Assign(name);
    entry->object = object;
    if (object)
        object->entry = entry;
}

HandleEntry* HandleTable::FindEntry(const StrPtr& name, Error* e) {
    for (int i = 0; i < count_; i++)
        if (entries_[i].name == name)
            return &entries_[i];
    if (e)
        e->Set(MsgHandle::NoSuch) << name;
    return nullptr;
}

LastChance* HandleTable::GetHandle(const StrPtr& name, Error* e) {
    if (Tracing())
        DebugLog::Printf("get handle %.*s\n", static_cast<int>(name.Length()), name.Text());
    HandleEntry* entry = FindEntry(name, e);
    if (!entry)
        return nullptr;
    if (entry->object)
        return entry->object;
    if (e)
        e->Set(MsgHandle::Deleted) << name;
    entry->errorCount++;
    return nullptr;
}

int HandleTable::AnyError(const StrPtr& name) {
    HandleEntry* entry = FindEntry(name, nullptr);
    int n = 0;
    if (entry) {
        n = entry->errorCount;
        entry->errorCount = 0;
    }
    if (Tracing())
        DebugLog::Printf("anyError handle %.*s = %d\n", static_cast<int>(name.Length()),
                         name.Text(), n);
    return n;
}
