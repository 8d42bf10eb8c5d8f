// VarArray: a growable array of untyped pointers (it owns the pointer array,
// not what the pointers point to); VVarArray adds a virtual compare and the
// in-place three-way quicksort; StrBufArray owns StrBufs kept in a
// StrVarArray; StrViewArray is a small array of borrowed text references.
//
// Growth: capacity (capacity * 3 + 150) / 2, so 75, 187, 355, ...; a capacity
// of 2^30 entries or more throws std::bad_alloc. At "records" debug level 5
// each growth is traced, at level 4 each destruction.
#pragma once

#include "support/text/StrBuf.h"

#include <memory>

class VarArray {
public:
    VarArray() = default;
    VarArray(const VarArray&) = delete;
    VarArray& operator=(const VarArray&) = delete;
    ~VarArray();

    // Address of a new last slot (the count grows by one).
    void** AppendSlot();
    void* Put(void* p) { return *AppendSlot() = p; }
    // Removes the pointer at the index, moving the later ones down; an index
    // outside the array is ignored.
    void RemoveAt(int index);
    // Element access; callers index below the count.
    void* Get(int i) const { return elems[i]; }
    void Set(int i, void* p) { elems[i] = p; }
    void Swap(int i, int j) {
        void* t = elems[i];
        elems[i] = elems[j];
        elems[j] = t;
    }
    int Count() const { return count; }
    int Capacity() const { return capacity; }
    // Count 0; storage kept.
    void Clear() { count = 0; }

private:
    int capacity = 0;
    int count = 0;
    void** elems = nullptr;
};

class VVarArray : public VarArray {
public:
    virtual ~VVarArray();
    // Negative, zero or positive.
    virtual int Compare(const void* a, const void* b) const = 0;
    // Release hook for an element; nothing in the system calls it.
    virtual void Destroy(void* element) = 0;

    // Sorts elements first .. first + count - 1 in place (not stable).
    void SortRange(int first, int count);
    // The index among i, j, k whose element is the median.
    int MedianOfThree(int i, int j, int k) const;

private:
    int Cmp(int i, int j) const { return Compare(Get(i), Get(j)); }
    // Straight insertion of [first, first + n); gives up and returns false
    // once elements have moved more than limit positions in all.
    bool InsertionSort(int first, int n, long limit);
};

// Elements are StrBuf pointers; exact selects byte order over ASCII-folded order.
class StrVarArray : public VVarArray {
public:
    int Compare(const void* a, const void* b) const override;
    void Destroy(void*) override {}
    bool exact = false;
};

// Owns the StrBufs whose pointers it keeps.
class StrBufArray {
public:
    StrBufArray();
    StrBufArray(const StrBufArray&) = delete;
    StrBufArray& operator=(const StrBufArray&) = delete;
    ~StrBufArray();

    // A new empty StrBuf appended to the array.
    StrBuf* AppendNew();
    // The StrBuf at the index, or null outside the array.
    StrBuf* Get(int i) const;
    int Count() const { return array->Count(); }
    // Frees every StrBuf; the count becomes 0.
    void Clear();
    // Sorts the whole array, by exact byte order when exact, else ASCII-folded.
    void Sort(bool exact);

private:
    std::unique_ptr<StrVarArray> array;
};

// Borrowed text references; grows by 10 entries when full.
class StrViewArray {
public:
    StrViewArray() = default;
    StrViewArray(const StrViewArray&) = delete;
    StrViewArray& operator=(const StrViewArray&) = delete;
    ~StrViewArray();

    void Append(const StrPtr& s);
    // Callers index below the count.
    const StrPtr& Get(int i) const { return entries[i]; }
    int Count() const { return count; }
    void Clear() { count = 0; }

private:
    StrPtr* entries = nullptr;
    int capacity = 0;
    int count = 0;
};
