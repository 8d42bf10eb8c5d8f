// The operating-system side of the character-set layer: the locale's codeset,
// read without changing the process's own locale (setlocale would change it
// for every thread).
#include "support/i18n/PosixLocale.h"

#include <langinfo.h>
#include <locale.h>

bool LocaleCodeset(std::string& out) {
    locale_t loc = newlocale(LC_CTYPE_MASK, "", (locale_t)0);
    if (!loc)
        loc = newlocale(LC_CTYPE_MASK, "C", (locale_t)0);
    if (!loc)
        return false;
    const char* name = nl_langinfo_l(CODESET, loc);
    bool ok = name != nullptr;
    if (ok)
        out = name;
    freelocale(loc);
    return ok;
}
