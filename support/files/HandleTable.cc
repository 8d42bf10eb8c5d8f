// Named handles.

#include "support/files/HandleTable.h"

#include "support/text/DebugLog.h"
#include "support/files/MsgHandle.h"

namespace {

// Keeps objects under names in a fixed array of entries, each with a failure count that outlives
// its object. Entry and object point at each other, so Keep, Release and both destructors must
// update the two sides together. A dying object merges its failure mark into its entry. Entries
// are found by linear scan and never removed; one is given to another name only when it holds
// nothing, has nothing taken out and its count is zero.
bool Tracing() {
    return DebugLog::Level(DT_HANDLE) >= 1;
}

} // namespace

LastChance::LastChance() = default;

LastChance::~LastChance() {
    // Never kept, or detached since: there is no name to leave a mark under.
    if (!entry)
        return;
    if (Tracing())
        DebugLog::Printf("finish handle %s\n", entry->name.Text());
    // Deleted by an owner other than the table (the table clears its own
    // pointer before it deletes).
    if (entry->object.get() == this)
        static_cast<void>(entry->object.release());
    if (entry->taken == this)
        entry->taken = nullptr;
    entry->errorCount |= failed;
}

HandleTable::HandleTable() = default;

HandleTable::~HandleTable() {
    // Runs while the entries are still intact, because each object's destructor writes to its
    // entry.
    for (int i = 0; i < count_; i++) {
        entries_[i].object.reset(); // its destructor clears the entry
        if (entries_[i].taken)
            entries_[i].taken->entry = nullptr; // outlives the table
    }
}

HandleEntry* HandleTable::EntryFor(const StrPtr& name, Error* e) {
    // The entry of the name wins over an earlier free one, so that a name is
    // never held by two entries.
    HandleEntry* entry = FindEntry(name, nullptr);
    // An unread count also blocks reuse, or one name's failures would be reported under another.
    for (int i = 0; !entry && i < count_; i++)
        if (!entries_[i].object && !entries_[i].taken && entries_[i].errorCount == 0)
            entry = &entries_[i];
    if (!entry) {
        if (count_ == kEntries) {
            e->Set(MsgHandle::TooMany) << name;
            return nullptr;
        }
        entry = &entries_[count_++];
        entry->errorCount = 0;
    }
    entry->name.Assign(name);
    return entry;
}

// A refusal comes before any link is changed, so the object is still its caller's; Put relies on
// this to delete it.
bool HandleTable::Keep(const StrPtr& name, LastChance* object, const void* kind, Error* e) {
    if (Tracing())
        DebugLog::Printf("set handle %.*s\n", static_cast<int>(name.Length()), name.Text());
    HandleEntry* entry = EntryFor(name, e);
    if (!entry)
        return false;
    if (LastChance* old = entry->object.get(); old && old != object) {
        // The replaced object keeps its failure mark here and no longer
        // points at the entry.
        entry->errorCount |= old->failed;
        old->entry = nullptr;
        // Released rather than reset, because an object replaced here belongs to its caller. Put
        // calls Finish first, so it finds nothing to replace.
        static_cast<void>(entry->object.release());
    }
    if (object && object->entry && object->entry != entry) {
        // Moved from another name.
        HandleEntry* from = object->entry;
        // Otherwise two entries would own the object and it would be deleted twice.
        if (from->object.get() == object)
            static_cast<void>(from->object.release());
        if (from->taken == object)
            from->taken = nullptr;
    }
    // Resetting a unique_ptr to the pointer it already holds would delete the object.
    if (entry->object.get() != object)
        entry->object.reset(object);
    if (entry->taken == object)
        entry->taken = nullptr; // kept again
    entry->kind = kind;
    if (object)
        object->entry = entry;
    return true;
}

// The null kind matches no type's address, so Get and Take do not return such an object; GetHandle
// does.
void HandleTable::SetHandle(const StrPtr& name, LastChance* object, Error* e) {
    static_cast<void>(Keep(name, object, nullptr, e)); // a refusal is in e
}

void HandleTable::Finish(const StrPtr& name) {
    if (HandleEntry* entry = FindEntry(name, nullptr))
        entry->object.reset();
}

void HandleTable::MarkFailed(const StrPtr& name) {
    // Goes first so that the object's own mark lands in the entry before the failure is added.
    Finish(name);
    Error full;
    if (HandleEntry* entry = EntryFor(name, &full))
        entry->errorCount |= 1;
}

// Unlike GetHandle, a miss here counts no failure.
bool HandleTable::Holds(const StrPtr& name) {
    HandleEntry* entry = FindEntry(name, nullptr);
    return entry && entry->object;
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
        return entry->object.get();
    if (e)
        e->Set(MsgHandle::Deleted) << name;
    // Counted even when e is null, so AnyError still reports the miss.
    entry->errorCount++;
    return nullptr;
}

LastChance* HandleTable::Lookup(const StrPtr& name, const void* kind, Error* e) {
    LastChance* object = GetHandle(name, e);
    // A kind mismatch returns null and leaves e unset.
    return object && object->entry->kind == kind ? object : nullptr;
}

LastChance* HandleTable::Release(const StrPtr& name, const void* kind, Error* e) {
    LastChance* object = Lookup(name, kind, e);
    if (!object)
        return nullptr;
    HandleEntry* entry = object->entry;
    static_cast<void>(entry->object.release()); // the caller owns it now
    entry->kind = nullptr;
    // The object keeps its pointer to the entry, so this reserves the entry until the object is
    // destroyed or kept again.
    entry->taken = object;
    return object;
}

int HandleTable::AnyError(const StrPtr& name) {
    HandleEntry* entry = FindEntry(name, nullptr);
    int n = 0;
    if (entry) {
        n = entry->errorCount;
        // Reading clears the count: after two misses on a deleted handle this returns 2, then 0.
        // An empty entry becomes reusable here.
        entry->errorCount = 0;
    }
    if (Tracing())
        DebugLog::Printf("anyError handle %.*s = %d\n", static_cast<int>(name.Length()),
                         name.Text(), n);
    return n;
}
