// TunableTable: the process-wide table of numeric knobs. The first rows are the
// debug areas (level -1 = off, up to 10), the rest the tunables: buffer sizes,
// limits, retry counts and time-outs. Rows are set by words "name=value" from
// the command line, the debug setting and configuration files, and read by
// their fixed position (TunableId). Rows are atomics: a configuration file read
// on one thread may set a row while other threads read it.
#pragma once

#include <cstddef>
#include <cstdint>

enum TunableId : int {
#define VQ_TUNABLE(id, name, def, min, max, step, unit) id,
#include "support/text/TunableRows.def"
#undef VQ_TUNABLE
    TUNABLE_COUNT
};

class TunableTable {
public:
    // Applies a comma-separated list of words "name=value": unknown names are
    // ignored; the value takes an optional '-', decimal digits and the K and M
    // suffixes, is clamped to the row's bounds and rounded up to its step.
    static void SetTunables(const char* text, size_t length);
    static void SetTunables(const char* text);

    // True when a row has exactly this name.
    static bool IsKnown(const char* name, size_t length);
    static bool IsKnown(const char* name);
    // The position of the row of that name, or -1.
    static int Find(const char* name, size_t length);

    static int32_t Get(TunableId id);
    // True once a word has set the row.
    static bool IsSet(TunableId id);
    // The value the row held before the first word set it (its current value
    // while it is not set).
    static int32_t SavedDefault(TunableId id);
    static const char* Name(TunableId id);

    // Sets every debug area to a level, unclamped and without marking it set.
    static void SetAllDebugLevels(int32_t level);

    // Puts every row back to its built-in default, unset. For tests and for a
    // process that wants a clean table; the server itself never resets it.
    static void Reset();

    // Every row's state, taken and put back whole (tests set rows for one
    // scope through a guard that does both).
    struct Snapshot {
        int32_t value[TUNABLE_COUNT];
        int32_t set[TUNABLE_COUNT];
        int32_t saved[TUNABLE_COUNT];
    };
    static void Save(Snapshot* out);
    static void Restore(const Snapshot& from);
};
