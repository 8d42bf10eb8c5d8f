// FileIO and the plain file classes: FileIO (the path operations every real
// file shares: stat, times, truncation, removal, rename, permissions),
// FileIOBinary (unbuffered descriptor input and output), FileIOResource,
// FileIOSymlink (content is the link target) and FileIOEmpty (a placeholder
// on which every operation succeeds and does nothing).
#pragma once

#include "support/files/FileSys.h"

class FileIO : public FileSys {
public:
    FileIO();

    void SetPathChecked(const StrPtr& path, Error* e) override;
    int Stat() override;
    int64_t GetModTime() override;
    void GetModTimePrecise(TimeValue* out) override;
    void SetModTimePrecise(const TimeValue& t, Error* e) override;
    void ApplyModTime(Error* e) override;
    void Truncate(int64_t length, Error* e) override;
    void TruncateToZero(Error* e) override;
    void Unlink(Error* e) override;
    void Rename(FileSys* target, Error* e) override;
    void Chmod(int perms, Error* e) override;
    void SetFileAttribute(int bits, Error* e) override;
    bool IsSecure(int perms) override;
    int OwnerId() override;

    virtual void SetModTime(int64_t seconds, Error* e);

    // Whether symbolic links can be made here; probed once per process in a
    // private temporary directory.
    static bool SymlinksSupported();
    // Probes again (tests that make links fail use it).
    static void RecheckSymlinks();
    // The mode a permission kind gives (before the umask).
    static int ModeForPerms(int perms, int type);

protected:
    // Whether the file already has the mode the permission kind gives, as
    // this object saw it when it opened the file for writing or made it.
    bool HasModeFor(int perms) const;

    // That mode (permission bits), or -1 when unknown: a mode already in
    // place is not set again.
    int openedMode = -1;
};

class FileIOBinary : public FileIO {
public:
    ~FileIOBinary() override;

    void Open(int mode, Error* e) override;
    void OpenUnnamed(const StrPtr& spare, Error* e) override;
    void Place(Error* e) override;
    void Write(const char* bytes, int length, Error* e) override;
    int Read(char* buffer, int length, Error* e) override;
    void Close(Error* e) override;
    void Seek(int64_t offset, Error* e) override;
    int64_t Tell() override { return position; }
    int64_t Size() override;
    int Descriptor() const override { return fd; }
    int ZeroCopyDescriptor() override;

protected:
    // Opens the path with the given flags; name is the operation's name in
    // errors.
    void OpenWith(int flags, const char* name, bool extend, Error* e);

    int fd = -1;
    int isStd = 0;
    int64_t position = 0;
    int64_t highWater = 0; // furthest byte written since open

private:
    // Drops an unplaced file: its descriptor, and its spare name when the
    // file system gave it that name.
    void DropUnplaced();
    // After the file was placed in at: true when the path names it; else
    // (its directory moved aside meanwhile) it is taken from there and
    // placed at the path once more, or refused (false, e set) leaving
    // nothing (the object then holds it as a file without a name).
    // spareLeaf, when not null: the name in spareDir under which what the
    // name had before was exchanged for the file.
    [[nodiscard]] bool SettleAtPath(const WritePlace& at, int spareDir, const char* spareLeaf,
                                    Error* e);

    // Opened with OpenUnnamed: none, without a name, or under the spare
    // name (no unnamed files here).
    enum class Unnamed { None, NoName, Spare };
    Unnamed unnamed = Unnamed::None;
    StrBuf spareName;
    // The descriptor that keeps an unplaced file from Close to Place.
    int kept = -1;
    // Beneath a write root: the directory the unnamed file was opened in,
    // resolved once for the open and its placing.
    WritePlace unnamedDir;
};

class FileIOResource : public FileIOBinary {};

class FileIOSymlink : public FileIO {
public:
    void Open(int mode, Error* e) override;
    void Write(const char* bytes, int length, Error* e) override;
    int Read(char* buffer, int length, Error* e) override;
    void Close(Error* e) override;
    int64_t GetModTime() override;
    void Truncate(int64_t, Error*) override {}
    void TruncateToZero(Error*) override {}
    void Chmod(int, Error*) override {}
    void SetModTime(int64_t, Error*) override {}

private:
    StrBuf value;
    int readPos = 0;
};

class FileIOEmpty : public FileSys {
public:
    void Open(int, Error*) override {}
    void Write(const char*, int, Error*) override {}
    int Read(char*, int, Error*) override { return 0; }
    void Close(Error*) override {}
    int Stat() override { return FileStat::EmptyFile; }
    int64_t GetModTime() override { return 0; }
    void Truncate(int64_t, Error*) override {}
    void TruncateToZero(Error*) override {}
    void Unlink(Error*) override {}
    void Rename(FileSys*, Error*) override {}
    void Chmod(int, Error*) override {}
    void ApplyModTime(Error*) override {}
    void SetModTimePrecise(const TimeValue&, Error*) override {}
    void SetFileAttribute(int, Error*) override {}
    virtual void SetModTime(int64_t, Error*) {}
};
