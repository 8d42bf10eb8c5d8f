// StrDict: the abstract dictionary of named text variables (an ordered list of
// name/value pairs) that carries Error values, RPC variables, settings and
// form fields, with its three implementations: StrBufDict (owns copies),
// StrPtrDict (borrows the caller's texts) and BufferDict (at most 20 pairs
// packed in one buffer, for Error).
//
// Rules shared by every dictionary: setting a name appends a pair even when
// the name is present; a lookup answers the first pair of that name; ReplaceVar
// is the operation that replaces. Pairs are addressed by index from 0 in their
// current order, and erasing may change that order. A positional argument is
// a pair with an empty name.
//
// Subclasses override the seven virtual operations; everything else is built
// on them and so works on every subclass.
#pragma once

#include "support/text/StrBuf.h"
#include "support/text/VarArray.h"

#include <cstdint>

struct MessageId;

class StrDict {
public:
    StrDict() = default;
    StrDict(const StrDict&) = default;
    StrDict& operator=(const StrDict&) = default;
    virtual ~StrDict();

    // The value of the first pair of that name, or null. The pointer stays
    // valid until the dictionary next changes (BufferDict: until its next lookup).
    virtual const StrPtr* FindVar(const StrPtr& name) = 0;
    // Appends a pair (the base does nothing).
    virtual void AddVar(const StrPtr& name, const StrPtr& value);
    // Removes a pair of that name (the base does nothing).
    virtual void EraseVar(const StrPtr& name);
    // 1 and the pair at the index, or 0 past the end (the base returns 0).
    // The pair is referred to, not copied: StrRef, which a StrBuf is not.
    virtual int GetVarAt(int index, StrRef& name, StrRef& value);
    // The message a missing required variable reports, with the name as its
    // first argument; when the message takes a second one, sets hasDetail and
    // puts it in detail. The base: the fatal "Required parameter '%arg%' not
    // set!", no detail.
    virtual const MessageId& MissingVarMessage(StrBuf& detail, bool& hasDetail);
    // Removes every pair (the base does nothing).
    virtual void ClearVars();

    const StrPtr* GetVar(const StrPtr& name) { return FindVar(name); }
    // The value, or null after the failure named by MissingVarMessage has gone
    // into e (an Error: a template only so that the dictionaries, which sit
    // below the errors, need not include them).
    template <class ErrorT> const StrPtr* GetRequiredVar(const StrPtr& name, ErrorT* e) {
        const StrPtr* v = FindVar(name);
        if (!v) {
            StrBuf detail;
            bool hasDetail = false;
            const MessageId& m = MissingVarMessage(detail, hasDetail);
            auto& report = e->Set(m) << name;
            if (hasDetail)
                report << detail;
        }
        return v;
    }
    // Looks up name followed by the decimal index ("code", 2 → code2).
    const StrPtr* GetNumberedVar(const StrPtr& name, int index);

    void SetVar(const StrPtr& name, const StrPtr& value) { AddVar(name, value); }
    // A null value adds nothing.
    void SetVarCStr(const StrPtr& name, const char* value);
    void SetVarInt(const StrPtr& name, int64_t value);
    void SetEmptyVar(const StrPtr& name) { AddVar(name, StrPtr()); }
    // Adds only when value is not null.
    void SetOptionalVar(const StrPtr& name, const StrPtr* value);
    void SetNumberedVar(const StrPtr& name, int index, const StrPtr& value);
    // A null value adds nothing.
    void SetNumberedVarCStr(const char* name, int index, const char* value);
    // Adds each text as a positional argument, in order.
    void SetArgs(int count, const char* const* texts);
    void SetArgs(int count, const StrPtr* texts);

    // A null value does nothing; otherwise the first pair of the name (when
    // present) is erased and the new pair appended.
    void ReplaceVar(const StrPtr& name, const char* value);
    void ReplaceVar(const StrPtr& name, const StrPtr& value);
    void RemoveVar(const StrPtr& name) { EraseVar(name); }

    // Clears this dictionary, then adds every pair of other in index order.
    void CopyVars(StrDict& other);
};

// Owns copies of its names and values. Nodes are kept for reuse until the
// dictionary goes.
class StrBufDict : public StrDict {
public:
    StrBufDict() = default;
    StrBufDict(const StrBufDict& other);
    StrBufDict& operator=(const StrBufDict& other);
    explicit StrBufDict(StrDict& other) { CopyVars(other); }
    ~StrBufDict() override;

    const StrPtr* FindVar(const StrPtr& name) override;
    void AddVar(const StrPtr& name, const StrPtr& value) override;
    void EraseVar(const StrPtr& name) override;
    int GetVarAt(int index, StrRef& name, StrRef& value) override;
    void ClearVars() override { used = 0; }

    int Count() const { return used; }

private:
    struct Node {
        StrBuf name, value;
    };
    Node* At(int i) const { return static_cast<Node*>(nodes.Get(i)); }

    VarArray nodes;
    int used = 0;
};

// Borrows its names and values: the caller keeps the texts alive while the
// dictionary is used.
class StrPtrDict : public StrDict {
public:
    StrPtrDict() = default;
    StrPtrDict(const StrPtrDict&) = delete;
    StrPtrDict& operator=(const StrPtrDict&) = delete;
    ~StrPtrDict() override;

    const StrPtr* FindVar(const StrPtr& name) override;
    void AddVar(const StrPtr& name, const StrPtr& value) override;
    void EraseVar(const StrPtr& name) override;
    int GetVarAt(int index, StrRef& name, StrRef& value) override;
    void ClearVars() override { used = 0; }

    int Count() const { return used; }

private:
    struct Node {
        StrPtr name, value;
    };
    Node* At(int i) const { return static_cast<Node*>(nodes.Get(i)); }

    VarArray nodes;
    int used = 0;
};

// Up to 20 pairs, each stored as name, zero byte, value, zero byte in one
// buffer. A twenty-first pair replaces the twentieth; only the last pair added
// can be erased; storage of a replaced pair is not reclaimed until cleared.
class BufferDict : public StrDict {
public:
    static constexpr int MaxPairs = 20;

    BufferDict() = default;
    BufferDict(const BufferDict& other) : StrDict() { CopyFrom(other); }
    BufferDict& operator=(const BufferDict& other) {
        if (this != &other)
            CopyFrom(other);
        return *this;
    }
    ~BufferDict() override;

    // The returned value is the dictionary's own result reference, valid until
    // the next lookup or change.
    const StrPtr* FindVar(const StrPtr& name) override;
    void AddVar(const StrPtr& name, const StrPtr& value) override;
    void EraseVar(const StrPtr& name) override;
    int GetVarAt(int index, StrRef& name, StrRef& value) override;
    void ClearVars() override;

    void CopyFrom(const BufferDict& other);
    int Count() const { return count; }

private:
    struct Entry {
        uint32_t nameOffset, nameLength, valueOffset, valueLength;
    };

    StrPtr result;
    int count = 0;
    Entry table[MaxPairs] = {};
    StrBuf storage;
};
