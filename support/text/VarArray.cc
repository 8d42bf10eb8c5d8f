// VarArray growth, the VVarArray quicksort and the string arrays built on it.
#include "support/text/VarArray.h"

#include "support/text/DebugLog.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Grows the pointer arrays, sorts them in place and manages the two text arrays built around them.
// The sort reaches elements only through Cmp and Swap, so a subclass decides the order by its
// Compare alone, and StrBufArray::Sort sets the exact flag that Compare reads before it starts.
// Growth moves the pointers to a new block, so an address from AppendSlot holds only until the
// next growth. The base array frees just its block; StrBufArray deletes the StrBufs itself.
bool RecordsAt(int level) {
    return DebugLog::Level(DT_RECORDS) >= level;
}

} // namespace

VarArray::~VarArray() {
    if (RecordsAt(4))
        DebugLog::Printf("~VarArray %d/%d\n", count, capacity);
    std::free(elems);
}

void** VarArray::AppendSlot() {
    if (count == capacity) {
        long next = (long(capacity) * 3 + 150) / 2;
        if (next >= (1L << 30))
            throw std::bad_alloc();
        void** p = static_cast<void**>(std::malloc(sizeof(void*) * next));
        if (!p)
            throw std::bad_alloc();
        if (count)
            std::memcpy(p, elems, sizeof(void*) * count);
        // The old block is freed only once the new one is filled, so a failed allocation leaves
        // the array as it was.
        std::free(elems);
        elems = p;
        capacity = static_cast<int>(next);
        if (RecordsAt(5))
            DebugLog::Printf("VarArray extend %d\n", capacity);
    }
    // The new slot is uninitialised and already counted; the caller must fill it before anything
    // reads the array.
    return &elems[count++];
}

void VarArray::RemoveAt(int index) {
    if (index < 0 || index >= count)
        return;
    std::memmove(elems + index, elems + index + 1, sizeof(void*) * (count - index - 1));
    --count;
}

VVarArray::~VVarArray() = default;

// Returns an index and moves nothing. For values 5, 1, 3 the first test fails, 1 is not above 3
// and 5 is not below 3, so k is returned.
int VVarArray::MedianOfThree(int i, int j, int k) const {
    if (Cmp(i, j) < 0)
        return Cmp(j, k) < 0 ? j : (Cmp(i, k) < 0 ? k : i);
    return Cmp(j, k) > 0 ? j : (Cmp(i, k) < 0 ? i : k);
}

// The limit covers the whole call, not one element. Elements move only by swaps, so giving up
// leaves the same elements, partly sorted, and SortRange can carry on with them.
bool VVarArray::InsertionSort(int first, int n, long limit) {
    long moved = 0;
    for (int m = first + 1; m < first + n; ++m) {
        for (int l = m; l > first && Cmp(l - 1, l) > 0; --l) {
            Swap(l, l - 1);
            if (++moved > limit)
                return false;
        }
    }
    return true;
}

// Three-way partitioning quicksort after Bentley and McIlroy, "Engineering a
// sort function" (1993): elements equal to the pivot gather at both ends
// during the pass and are then moved beside it, so they are never compared
// again.
void VVarArray::SortRange(int first, int n) {
    for (;;) {
        if (n < 7) {
            InsertionSort(first, n, LONG_MAX);
            return;
        }
        int mid = first + n / 2;
        if (n > 7) {
            int lo = first;
            int hi = first + n - 1;
            // Large ranges take the median of three medians. With first = 0 and n = 80, d is 10
            // and the samples are 0, 10, 20, then 30, 40, 50, then 59, 69, 79.
            if (n > 40) {
                int d = n / 8;
                lo = MedianOfThree(lo, lo + d, lo + 2 * d);
                mid = MedianOfThree(mid - d, mid, mid + d);
                hi = MedianOfThree(hi - 2 * d, hi - d, hi);
            }
            mid = MedianOfThree(lo, mid, hi);
        }
        // The pivot stays parked at first during the pass, so comparing with index first is
        // comparing with the pivot; a and b start one later and never move it.
        Swap(first, mid);

        bool swapped = false;
        int a = first + 1, b = first + 1; // [first+1, a) equal, [a, b) smaller
        int c = first + n - 1, d = c;     // (c, d] greater, (d, end) equal
        for (;;) {
            int r;
            while (b <= c && (r = Cmp(b, first)) <= 0) {
                if (r == 0) {
                    swapped = true;
                    Swap(a++, b);
                }
                ++b;
            }
            while (b <= c && (r = Cmp(c, first)) >= 0) {
                if (r == 0) {
                    swapped = true;
                    Swap(c, d--);
                }
                --c;
            }
            if (b > c)
                break;
            // Here b stands on a greater element and c on a smaller one, so one swap puts both on
            // their proper side.
            Swap(b++, c--);
            swapped = true;
        }

        // Move the equal runs (the pivot with them) into the middle.
        int end = first + n;
        // Swapping the shorter of the two runs is enough. With first = 0, a = 2 and b = 7, two
        // swaps exchange 0, 1 with 5, 6, leaving the smaller elements in 0 to 4 and the equal ones
        // in 5 and 6.
        int k = std::min(a - first, b - a);
        for (int i = 0; i < k; ++i)
            Swap(first + i, b - k + i);
        k = std::min(d - c, end - d - 1);
        for (int i = 0; i < k; ++i)
            Swap(b + i, end - k + i);

        int smaller = b - a;
        int greater = d - c;

        // A pass without swaps suggests nearly sorted input: try straight
        // insertion, which keeps the two parts apart because the pivot run
        // between them is already in place.
        if (!swapped && InsertionSort(first, n, 1024))
            return;

        if (smaller > 1)
            SortRange(first, smaller);
        if (greater <= 1)
            return;
        // The greater part now fills the end of the range, and the loop takes it on instead of a
        // second recursive call.
        first = end - greater;
        n = greater;
    }
}

int StrVarArray::Compare(const void* a, const void* b) const {
    const StrBuf* x = static_cast<const StrBuf*>(a);
    const StrBuf* y = static_cast<const StrBuf*>(b);
    if (exact) {
        int r = std::strcmp(x->Text(), y->Text());
        return (r > 0) - (r < 0);
    }
    return StrPtr::CompareNoCase(x->Text(), y->Text());
}

StrBufArray::StrBufArray() : array(new StrVarArray) {}

StrBufArray::~StrBufArray() {
    Clear();
}

StrBuf* StrBufArray::AppendNew() {
    std::unique_ptr<StrBuf> b(new StrBuf);
    // Put may throw while growing, so the unique_ptr keeps the StrBuf until its pointer is stored.
    // After that the array owns it and the caller's pointer is borrowed.
    array->Put(b.get());
    return b.release();
}

StrBuf* StrBufArray::Get(int i) const {
    if (i < 0 || i >= array->Count())
        return nullptr;
    return static_cast<StrBuf*>(array->Get(i));
}

void StrBufArray::Clear() {
    for (int i = 0; i < array->Count(); ++i)
        delete static_cast<StrBuf*>(array->Get(i));
    array->Clear();
}

void StrBufArray::Sort(bool exact) {
    array->exact = exact;
    array->SortRange(0, array->Count());
}

StrViewArray::~StrViewArray() {
    delete[] entries;
}

void StrViewArray::Append(const StrPtr& s) {
    if (count == capacity) {
        std::unique_ptr<StrPtr[]> p(new StrPtr[capacity + 10]);
        for (int i = 0; i < count; ++i)
            p[i] = entries[i];
        delete[] entries;
        entries = p.release();
        capacity += 10;
    }
    entries[count++] = s;
}
