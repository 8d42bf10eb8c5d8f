// SettingsFiles: the file access of the settings store (configuration files
// and the settings file), and the path steps of the upward scan, kept in one
// small place.
#pragma once

class Error;
class StrBuf;
class StrPtr;

class SettingsFiles {
public:
    // The whole text of a file; false when it cannot be opened for reading.
    [[nodiscard]] static bool Read(const StrPtr& path, int charset, StrBuf* text);
    static bool Exists(const StrPtr& path, int charset);
    // Creates the file (read-write for its user, as the umask allows) with
    // the text; false with the failure in e.
    static bool Create(const StrPtr& path, const StrPtr& text, int charset, Error* e);
    // Replaces the file's text through a temporary file beside it and a
    // rename, keeping the file's permission bits.
    static bool Replace(const StrPtr& path, const StrPtr& text, int charset, Error* e);

    // The directory that holds a file.
    static void Directory(const StrPtr& file, StrBuf* dir);
    static void Join(const StrPtr& dir, const StrPtr& name, StrBuf* out);
    // The parent of a directory; false at the root.
    static bool Parent(const StrPtr& dir, StrBuf* parent);
};
