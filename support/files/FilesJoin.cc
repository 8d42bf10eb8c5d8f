// FilesJoin: the file-name character set, the temporary directory, the
// interrupt clean-up registration and the OS error message.
#include "support/files/FilesJoin.h"

#include "support/config/EnvSettings.h"
#include "support/error/Error.h"
#include "support/i18n/CharSetApi.h"
#include "support/sys/InterruptCleanup.h"
#include "support/text/StrBuf.h"

int FilesJoin::FileNameCharSet() {
    return 0;
}

void FilesJoin::TempDir(StrBuf* out) {
    // Each name through the settings store, so a configuration or settings
    // file or a key can name the directory as well as the environment.
    EnvSettings env;
    const char* names[] = {"TEMP", "TMP", "TMPDIR"};
    for (const char* n : names) {
        const char* v = env.Get(n);
        if (v) {
            out->AssignCStr(v);
            return;
        }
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
