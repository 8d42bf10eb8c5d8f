#pragma once
// Named handles: the per-connection table of objects that carry a multi-step
// server-driven operation (a file write, a merge, a progress report) from one
// RPC call to the next, kept under the name the server chose. Each name also
// keeps a count of failures of the objects kept under it until it is read.
//
// Every kept object derives from LastChance; its destruction detaches it from
// the table and leaves its failure mark behind.

#include "support/error/Error.h"
#include "support/text/StrBuf.h"

class LastChance;

struct HandleEntry {
    StrBuf name;
    int errorCount = 0;
    LastChance* object = nullptr;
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

    // Keeps the object under the name. An object already kept under the name is
    // detached (not deleted): its owner still deletes it, and doing so no
    // longer touches the entry. Fatal when all entries are taken.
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
    int count_ = 0;
    HandleEntry entries_[kEntries];
};
