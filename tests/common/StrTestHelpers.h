// Text helpers shared by tests: a StrPtr over a std::string, and a guard that
// sets the process-wide case mode for one scope.
#pragma once

#include "support/text/StrPtr.h"

#include <string>

class CaseMode {
public:
    explicit CaseMode(int mode) : saved_(StrPtr::caseMode) { StrPtr::caseMode = mode; }
    ~CaseMode() { StrPtr::caseMode = saved_; }
    CaseMode(const CaseMode&) = delete;
    CaseMode& operator=(const CaseMode&) = delete;

private:
    int saved_;
};

inline StrPtr Ref(const std::string& s) {
    return StrPtr(s.data(), static_cast<uint32_t>(s.size()));
}
