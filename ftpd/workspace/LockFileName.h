// The lock-file test that the lock-file manager and the submit policies
// share: a path longer than 4 bytes whose last 4 are ".LCK" in any case.
#pragma once

#include "support/text/StrBuf.h"

bool IsLockFileName(const StrPtr& path);
