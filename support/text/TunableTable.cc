// TunableTable: the static rows and the parsing of "name=value" words.
#include "support/text/TunableTable.h"

#include "support/text/DebugLog.h"

#include <atomic>
#include <cstring>

namespace {

// Turns comma-separated "name=value" words into settings in one fixed table and hands the values
// out by position. SetTunables cuts the text into words and Find locates the row; Apply then reads
// the number, which Clamp fits to the row's bounds and step before it is stored. Rows and ids are
// generated from the same list, so an id is directly an index. The fields that change are separate
// atomics: a reader on another thread gets each one whole, but not several as one consistent
// state.
struct Row {
    const char* name;
    size_t nameLength;
    int32_t initial;
    int32_t minimum;
    int32_t maximum;
    int32_t step; // a power of two
    int32_t unit; // 1, 1000 or 1024
    std::atomic<int32_t> value;
    std::atomic<int32_t> set;
    std::atomic<int32_t> saved;
};

// Process-wide: the one table, written by words and read by every thread.
Row rows[] = {
#define VQ_TUNABLE(id, name, def, min, max, step, unit)                                            \
    {name, sizeof(name) - 1, def, min, max, step, unit, {def}, {0}, {def}},
#include "support/text/TunableRows.def"
#undef VQ_TUNABLE
};

static_assert(sizeof rows / sizeof rows[0] == TUNABLE_COUNT, "row list and ids disagree");

// Magnitudes beyond this clamp to any row's bounds alike, and keep every
// product below the 64-bit limit.
constexpr int64_t kSaturate = int64_t(1) << 40;

// Expects a non-negative a. Dividing first finds an excess without forming the product: for a =
// 2^31 and b = 1024 the quotient is 512, so the result is 2^40.
int64_t SaturatingMultiply(int64_t a, int64_t b) {
    if (a != 0 && b > kSaturate / a)
        return kSaturate;
    int64_t p = a * b;
    return p > kSaturate ? kSaturate : p;
}

int64_t Clamp(const Row& row, int64_t v) {
    if (v < row.minimum)
        v = row.minimum;
    if (v > row.maximum)
        v = row.maximum;
    int64_t step = row.step;
    if (step > 1) {
        // Rounds up to a multiple of the step: with step 4, 9 becomes 12, but under a maximum of
        // 10 it falls back to 8. Negative values also round upwards, so -5 becomes -4.
        int64_t rounded = (v + step - 1) / step * step;
        if (v < 0)
            rounded = -(-v / step * step);
        // Rounding up must not leave the bounds: fall back to the multiple below.
        if (rounded > row.maximum)
            rounded = v / step * step;
        v = rounded;
    }
    return v;
}

void Apply(Row& row, const char* p, const char* end) {
    bool negative = false;
    if (p < end && *p == '-') {
        negative = true;
        ++p;
    }
    int64_t v = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v > kSaturate)
            v = kSaturate;
    }
    if (p < end && (*p == 'K' || *p == 'k')) {
        // K multiplies by the row's own unit and M by its square, so "64K" is 65536 where the unit
        // is 1024 but stays 64 where it is 1.
        v = SaturatingMultiply(v, row.unit);
        ++p;
    }
    if (p < end && (*p == 'M' || *p == 'm'))
        v = SaturatingMultiply(v, int64_t(row.unit) * row.unit);
    if (negative)
        v = -v;
    int32_t value = static_cast<int32_t>(Clamp(row, v));
    // The exchange lets only the first word since start or Reset save the old value. This has to
    // come before the store below, or the new value would be saved as the default.
    if (row.set.exchange(1) == 0)
        row.saved.store(row.value.load(std::memory_order_relaxed), std::memory_order_relaxed);
    row.value.store(value, std::memory_order_relaxed);
}

} // namespace

int TunableTable::Find(const char* name, size_t length) {
    for (int i = 0; i < TUNABLE_COUNT; ++i)
        if (rows[i].nameLength == length && memcmp(rows[i].name, name, length) == 0)
            return i;
    return -1;
}

bool TunableTable::IsKnown(const char* name, size_t length) {
    return Find(name, length) >= 0;
}

bool TunableTable::IsKnown(const char* name) {
    return IsKnown(name, strlen(name));
}

void TunableTable::SetTunables(const char* text, size_t length) {
    const char* p = text;
    const char* end = text + length;
    while (p < end) {
        const char* itemEnd = static_cast<const char*>(memchr(p, ',', end - p));
        if (!itemEnd)
            itemEnd = end;
        const char* eq = static_cast<const char*>(memchr(p, '=', itemEnd - p));
        const char* nameEnd = eq ? eq : itemEnd;
        int i = Find(p, nameEnd - p);
        // A word without '=' gets an empty value range, which reads as 0 and is then clamped like
        // any number.
        if (i >= 0)
            Apply(rows[i], eq ? eq + 1 : itemEnd, itemEnd);
        p = itemEnd < end ? itemEnd + 1 : end;
    }
    DebugLog::UnbufferOutput();
}

void TunableTable::SetTunables(const char* text) {
    SetTunables(text, strlen(text));
}

int32_t TunableTable::Get(TunableId id) {
    return rows[id].value.load(std::memory_order_relaxed);
}

bool TunableTable::IsSet(TunableId id) {
    return rows[id].set.load(std::memory_order_relaxed);
}

int32_t TunableTable::SavedDefault(TunableId id) {
    const Row& row = rows[id];
    return row.set.load() ? row.saved.load(std::memory_order_relaxed)
                          : row.value.load(std::memory_order_relaxed);
}

const char* TunableTable::Name(TunableId id) {
    return rows[id].name;
}

// Relies on the debug rows coming first in the list, up to DT_GRAPH. As the set flag stays
// untouched, a later word saves this level as the row's default.
void TunableTable::SetAllDebugLevels(int32_t level) {
    for (int i = 0; i <= DT_GRAPH; ++i)
        rows[i].value.store(level, std::memory_order_relaxed);
}

void TunableTable::Save(Snapshot* out) {
    for (int i = 0; i < TUNABLE_COUNT; i++) {
        out->value[i] = rows[i].value.load();
        out->set[i] = rows[i].set.load();
        out->saved[i] = rows[i].saved.load();
    }
}

void TunableTable::Restore(const Snapshot& from) {
    for (int i = 0; i < TUNABLE_COUNT; i++) {
        rows[i].value.store(from.value[i]);
        rows[i].set.store(from.set[i]);
        rows[i].saved.store(from.saved[i]);
    }
}

void TunableTable::Reset() {
    for (Row& row : rows) {
        row.value.store(row.initial);
        row.saved.store(row.initial);
        // Cleared last, so that a SavedDefault call running meanwhile finds the initial value
        // whichever field it reads.
        row.set.store(0);
    }
}
