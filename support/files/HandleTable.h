#pragma once
// Named handles: the per-connection table of objects that carry a multi-step
// server-driven operation (a file write, a merge, a progress report) from one
// RPC call to the next, kept under the name the server chose. Each name also
// keeps a count of failures of the objects kept under it until it is read.
//
// Every kept object derives from LastChance and is owned by the table: Put
// hands it over, Get<T> lends it out as what it was put as, Take<T> hands it
// back. Its destruction, wherever it happens, leaves its failure mark under
// its name.

#include <memory>

#include "support/error/Error.h"
#include "support/text/StrBuf.h"

class LastChance;

struct HandleEntry {
    StrBuf name;
    int errorCount = 0;
    // The object kept under the name, and the type it was put as (null when
    // it was kept through SetHandle).
    std::unique_ptr<LastChance> object;
    const void* kind = nullptr;
    // An object taken out that leaves its mark here when it goes; the entry
    // is not given to another name meanwhile.
    LastChance* taken = nullptr;
};

class LastChance {
public:
    LastChance();
    virtual ~LastChance();
    LastChance(const LastChance&) = delete;
    LastChance& operator=(const LastChance&) = delete;

    // Set by the derived object when its operation failed.
    int failed = 0;

private:
    friend class HandleTable;
    HandleEntry* entry = nullptr;
};

class HandleTable {
public:
    static constexpr int kEntries = 10;

    HandleTable();
    // Deletes every object still kept.
    ~HandleTable();
    HandleTable(const HandleTable&) = delete;
    HandleTable& operator=(const HandleTable&) = delete;

    // Keeps the object under the name, finishing (deleting) whatever the name
    // kept before, so that it is neither leaked nor reused. Fatal when all
    // entries are taken; the object is deleted then.
    template <class T> void Put(const StrPtr& name, std::unique_ptr<T> object, Error* e) {
        Finish(name);
        if (Keep(name, object.get(), KindOf<T>(), e))
            static_cast<void>(object.release()); // the entry owns it now
    }
    // The object kept under the name when it was put as a T, else null. A
    // miss is reported as GetHandle reports it; an object of another type is
    // no error.
    template <class T> T* Get(const StrPtr& name, Error* e) {
        return static_cast<T*>(Lookup(name, KindOf<T>(), e));
    }
    // As Get, handing the object over: it is no longer kept, and its
    // destruction still leaves its failure mark under the name.
    template <class T> std::unique_ptr<T> Take(const StrPtr& name, Error* e) {
        return std::unique_ptr<T>(static_cast<T*>(Release(name, KindOf<T>(), e)));
    }
    // Deletes the object kept under the name, if any; its mark stays.
    void Finish(const StrPtr& name);
    // Records one failure under the name for "client-Ack", finishing what the
    // name kept. With all entries taken nothing is recorded: the caller
    // reports the failure itself.
    void MarkFailed(const StrPtr& name);
    // Whether a live object of any type is kept under the name.
    [[nodiscard]] bool Holds(const StrPtr& name);

    // Keeps the object under the name, owned by the table from then on; an
    // owner that deletes it first detaches it. An object already kept under
    // the name is detached (not deleted): its owner still deletes it. Fatal
    // when all entries are taken; the object stays its caller's then.
    void SetHandle(const StrPtr& name, LastChance* object, Error* e);
    // The object kept under the name, or null: with "no such handle!" when the
    // name is unknown, with "deleted handled!" (and one more failure counted
    // for the name) when its object is gone. e may be null.
    LastChance* GetHandle(const StrPtr& name, Error* e);
    HandleEntry* FindEntry(const StrPtr& name, Error* e);
    // The failures counted under the name since the last call; 0 for an
    // unknown name.
    int AnyError(const StrPtr& name);

private:
    // One address per type, naming what an object was put as.
    template <class T> static const void* KindOf() {
        static const char kind = 0;
        return &kind;
    }
    // The entry of the name, else a free one, else a new one (null, e set,
    // when all are taken).
    HandleEntry* EntryFor(const StrPtr& name, Error* e);
    [[nodiscard]] bool Keep(const StrPtr& name, LastChance* object, const void* kind, Error* e);
    LastChance* Lookup(const StrPtr& name, const void* kind, Error* e);
    LastChance* Release(const StrPtr& name, const void* kind, Error* e);

    int count_ = 0;
    HandleEntry entries_[kEntries];
};
