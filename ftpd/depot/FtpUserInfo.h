// A server user record as the lock-file emulation needs it: the user name,
// full name and e-mail address of a user form.
#pragma once

#include "support/text/StrBuf.h"

class StrDict;

class FtpUserInfo {
public:
    explicit FtpUserInfo(StrDict* form);

    // The user name equals the name under the text library's case rule.
    bool IsUser(const StrPtr& name) const;

    StrBuf User;
    StrBuf FullName;
    StrBuf Email;
};
