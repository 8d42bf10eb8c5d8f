// FilesJoin: the few values the files module takes from the rest of the
// support library (the process-wide file-name character set, the temporary
// directory, the interrupt clean-up list, the OS error message), gathered behind narrow
// functions so the file classes do not depend on how those are kept. Values
// kept by higher layers (the settings store) are handed down through setters.
#pragma once

class Error;
class StrBuf;
class StrPtr;

struct FilesJoin {
    static int FileNameCharSet();
    // TEMP, else TMP, else TMPDIR, else ".", each name through the setting
    // lookup.
    static void TempDir(StrBuf* out);

    // How TempDir looks a setting up: true and its value, or false when unset
    // or empty. By default the process environment; the settings store, which
    // sits above the files, hands its own lookup down when it is part of the
    // program (null restores the default).
    using SettingLookup = bool (*)(const char* name, StrBuf* value);
    static void SetSettingLookup(SettingLookup lookup);

    // "%operation%: %arg%: %errmsg%" for the calling thread's last system error.
    static void OsError(Error* e, const char* op, const StrPtr& arg);

    static void AddCleanup(void (*fn)(void*), void* arg);
    static void RemoveCleanup(void* arg);
};
