// FilesJoin: the few values the files module takes from the rest of the
// support library (the process-wide file-name character set, the temporary
// directory, the interrupt clean-up list, the OS error message), gathered behind narrow
// functions so the file classes do not depend on how those are kept.
#pragma once

class Error;
class StrBuf;
class StrPtr;

struct FilesJoin {
    static int FileNameCharSet();
    // TEMP, else TMP, else TMPDIR, else ".".
    static void TempDir(StrBuf* out);

    // "%operation%: %arg%: %errmsg%" for the calling thread's last system error.
    static void OsError(Error* e, const char* op, const StrPtr& arg);

    static void AddCleanup(void (*fn)(void*), void* arg);
    static void RemoveCleanup(void* arg);
};
