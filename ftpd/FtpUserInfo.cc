// Copying a user form's fields into a user record.
#include "ftpd/FtpUserInfo.h"

#include "support/text/StrDict.h"

// Copies User, FullName and Email from a form, leaving alone a field the form lacks; IsUser then
// compares a name with the copied User.
FtpUserInfo::FtpUserInfo(StrDict* form) {
    if (const StrPtr* v = form->GetVar("User"))
        User.Set(*v);
    if (const StrPtr* v = form->GetVar("FullName"))
        FullName.Set(*v);
    if (const StrPtr* v = form->GetVar("Email"))
        Email.Set(*v);
}

bool FtpUserInfo::IsUser(const StrPtr& name) const {
    StrBuf other;
    other.Set(name);
    return StrPtr::Compare(User.Text(), other.Text()) == 0;
}
