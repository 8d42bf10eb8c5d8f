// FilesJoin: the file-name character set, the temporary directory, the
// interrupt clean-up registration and the OS error message.
#include "support/files/FilesJoin.h"

#include "support/error/Error.h"
#include "support/i18n/CharSetApi.h"
#include "support/sys/InterruptCleanup.h"
#include "support/text/StrBuf.h"

#include <atomic>
#include <cstdlib>

int FilesJoin::FileNameCharSet() {
    return 0;
}

namespace {

bool EnvironmentLookup(const char* name, StrBuf* value) {
    const char* v = getenv(name);
    if (!v || !*v)
        return false;
    value->AssignCStr(v);
    return true;
}

// Process-wide: written at start-up by the settings store, read by every thread.
std::atomic<FilesJoin::SettingLookup> settingLookup{&EnvironmentLookup};

} // namespace

void FilesJoin::SetSettingLookup(SettingLookup lookup) {
    settingLookup.store(lookup ? lookup : &EnvironmentLookup);
}

void FilesJoin::TempDir(StrBuf* out) {
    SettingLookup lookup = settingLookup.load();
    const char* names[] = {"TEMP", "TMP", "TMPDIR"};
    for (const char* n : names) {
        if (lookup(n, out))
            return;
    }
    out->AssignCStr(".");
}

void FilesJoin::AddCleanup(void (*fn)(void*), void* arg) {
    InterruptCleanup::Add(fn, arg);
}

void FilesJoin::RemoveCleanup(void* arg) {
    InterruptCleanup::Remove(arg);
}

void FilesJoin::OsError(Error* e, const char* op, const StrPtr& arg) {
    if (e)
        e->SetOsError(StrPtr(op), arg);
}
