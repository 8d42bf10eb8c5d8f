// A guard that sets process-wide tunables for one scope and puts the whole
// table back as it was when the scope ends, however the test leaves it.
#pragma once

#include "support/text/TunableTable.h"

class TunableScope {
public:
    explicit TunableScope(const char* words = "") {
        TunableTable::Save(&saved_);
        TunableTable::SetTunables(words);
    }
    ~TunableScope() { TunableTable::Restore(saved_); }
    TunableScope(const TunableScope&) = delete;
    TunableScope& operator=(const TunableScope&) = delete;

    // More words within the same scope.
    void Set(const char* words) { TunableTable::SetTunables(words); }

private:
    TunableTable::Snapshot saved_;
};
