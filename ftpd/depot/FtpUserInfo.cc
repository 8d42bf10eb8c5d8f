// Copying a user form's fields into a user record.
#include "ftpd/depot/FtpUserInfo.h"

#include "support/text/StrDict.h"

FtpUserInfo::FtpUserInfo(StrDict* form) {
    // A field the form lacks is no failure: its member just stays empty.
    if (const StrPtr* v = form->GetVar("User"))
        User.Assign(*v);
    if (const StrPtr* v = form->GetVar("FullName"))
        FullName.Assign(*v);
    if (const StrPtr* v = form->GetVar("Email"))
        Email.Assign(*v);
}

bool FtpUserInfo::IsUser(const StrPtr& name) const {
    // The compare gets text pointers without lengths, and a StrPtr may be a slice of a longer
    // text, so name is copied first.
    StrBuf other;
    other.Assign(name);
    return StrPtr::Compare(User.Text(), other.Text()) == 0;
}
