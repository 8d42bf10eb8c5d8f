// FileSys: the one interface through which the system touches local files.
//
// A caller asks FileSys::NewForType for an object of a file-type word, gives
// it a path and then opens, reads, writes, closes, stats, renames, removes,
// changes permissions and times through the virtual operations below. The
// concrete classes are in FileIO.h (plain files), FileIOCompress.h (gzip
// transform), FileIOBuffer.h (buffered, text and Unicode files) and
// FileIOApple.h (a data file with its AppleDouble header file). The
// shared utilities (lock files, temporary names, copy, compare, digest,
// directories, containment, writes confined beneath a root) and content
// detection are written once here in terms of the virtual operations.
#pragma once

#include "support/text/StrBuf.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class CharSetCvt;
class Error;
class Md5Digest;
class StrBufArray;
class TimeValue;

// The file-type word: kind in 0x21F, modifiers and line ending in the rest.
struct FileType {
    static constexpr int KindMask = 0x21F;
    static constexpr int Text = 1;
    static constexpr int Binary = 2;
    static constexpr int Directory = 5;
    static constexpr int Symlink = 6;
    static constexpr int Resource = 7;
    static constexpr int Special = 8;
    static constexpr int Missing = 9;
    static constexpr int Unreadable = 10;
    static constexpr int Empty = 11;
    static constexpr int Unicode = 12;
    static constexpr int Utf16 = 14;
    static constexpr int Utf8 = 15;
    static constexpr int Append = 17;
    static constexpr int Apple = 0x201;
    static constexpr int AppleBinary = 0x202;

    static constexpr int Exclusive = 0x20;
    static constexpr int SyncAtClose = 0x40;
    static constexpr int Executable = 0x100;
    static constexpr int CompressMask = 0xC00;
    static constexpr int Compressed = 0x400; // already in a compressed format
    static constexpr int GzipOnDisk = 0x800;
    static constexpr int GzipStreamed = 0xC00;
    static constexpr int LineEndMask = 0xF000;

    // Line modes of the text classes.
    static constexpr int LineRaw = 0;
    static constexpr int LineCr = 1;
    static constexpr int LineCrlf = 2;
    static constexpr int LineShare = 3;

    static int Kind(int type) { return type & KindMask; }
    // The word's low four bits, which the merge prompt and the transfer
    // digest read as its kind (so an Apple text file counts as text there).
    static int LowKind(int type) { return type & 0xF; }
    // Whether a kind is one of the text kinds: text, Unicode, UTF-16, UTF-8.
    static bool IsTextKind(int kind) {
        return kind == Text || kind == Unicode || kind == Utf16 || kind == Utf8;
    }
    // The line mode that the word's line-ending field selects. On this
    // platform the local line ending is LF, so the local field (0x0000) reads
    // and writes bytes unchanged.
    static int LineMode(int type);
};

// FileSys::Stat bits.
struct FileStat {
    static constexpr int Exists = 1;
    static constexpr int Writable = 2;
    static constexpr int Dir = 4;
    static constexpr int Link = 8;
    static constexpr int NotRegular = 16;
    static constexpr int Exec = 32;
    static constexpr int EmptyFile = 64;
};

// Where a write of a file object lands: the directory that holds the last
// component of a path and that component, for the *at calls of PosixFs.
// Unconfined: the working directory's handle (AT_FDCWD) and the whole path.
struct WritePlace {
    WritePlace() = default;
    ~WritePlace();
    WritePlace(const WritePlace&) = delete;
    WritePlace& operator=(const WritePlace&) = delete;
    // Back to no place, its descriptor closed when it has one of its own.
    void Close();
    int dir = -1;
    StrBuf leaf;
    bool owned = false; // dir is a descriptor of its own, closed with it
};

// A root's descriptor kept for later writes, with what it stood for when
// it was opened (its device and inode, and its real path). Before each use
// a stat of the name checks that the name still stands for it: a root moved
// aside, or removed, is never written into; the directory at the name then
// takes its place, made when missing and asked to, and only when it is
// where the first one was (a name turned into a link to elsewhere is not
// followed).
struct KeptRoot {
    KeptRoot() = default;
    KeptRoot(const KeptRoot&) = delete;
    KeptRoot& operator=(const KeptRoot&) = delete;
    // The descriptor (O_PATH) that the name root stands for, or -1 with
    // errno set (EXDEV: the name leads elsewhere now). *renewed: whether it
    // was opened afresh. A replaced descriptor goes to retired, which keeps
    // it open (closed at once when null: nobody else holds its number).
    int AtName(const StrBuf& root, bool make, std::vector<int>* retired, bool* renewed = nullptr);
    void Close();
    int fd = -1;
    uint64_t dev = 0;
    uint64_t ino = 0;
    StrBuf real;
};

// A directory beneath which the writes of several file objects are
// confined (FileSys::ShareWriteRoot), opened once, at its first use (made
// first when missing, as a write root is), and kept open for all of them:
// each object's write then starts from the one descriptor instead of
// opening the root again. Each use checks that its path still names it
// (KeptRoot): one moved aside, removed, or replaced by another directory
// there, is left for the one at the name. Guarded: objects of several
// threads may share it.
class WriteRootDir {
public:
    explicit WriteRootDir(const StrPtr& root);
    ~WriteRootDir();
    WriteRootDir(const WriteRootDir&) = delete;
    WriteRootDir& operator=(const WriteRootDir&) = delete;
    // The root as the objects' paths spell it.
    const StrBuf& Path() const { return root; }
    // The descriptor (O_PATH), or -1 with errno set (tried again at the
    // next use).
    int Descriptor(bool make);
    // The descriptor again, opened afresh when the one given is still the
    // one kept and its name no longer stands for it; -1 when it stands.
    int Renew(int stale, bool make);

private:
    std::mutex mutex;
    const StrBuf root;
    KeptRoot kept;
    // Replaced descriptors, closed with the object: another thread may be
    // resolving from one.
    std::vector<int> retired;
};

class FileSys {
public:
    // A new object for the file-type word, or null for a kind the system
    // does not know.
    static std::unique_ptr<FileSys> NewForType(int type);
    static int IoBufferSize();
    // Exactly "rw" gives 1 (read-write); every other text 0 (read-only).
    static int ParsePerms(const StrPtr& text);

    FileSys();
    virtual ~FileSys();
    FileSys(const FileSys&) = delete;
    FileSys& operator=(const FileSys&) = delete;

    virtual void ResizeBuffer(int size);
    virtual void SetMarkFlag() { markFlag = 1; }
    virtual void AttachDigest(Md5Digest* d) { digest = d; }
    virtual void DecidePathFlags(const StrPtr& path);
    virtual int GetPathFlags() const { return pathFlags; }
    virtual void SetPathChecked(const StrPtr& path, Error* e);
    virtual void SetPath(const StrPtr& path) { SetPathChecked(path, nullptr); }
    virtual const StrBuf& GetPath() const { return path; }
    // Confines every write of the object beneath the directory root
    // (spelled as the object's paths begin): opening for writing or
    // truncation, the unnamed open and its placing, the parent directories
    // made, a rename's ends, removal (of a file, a tree, emptied parents), a
    // link made, the mode and time set.
    // Each is resolved from a descriptor of the root (PosixFs::OpenBeneath),
    // so that no link in any component, nor "..", takes it out of the root;
    // such a write fails with LeavesWriteRoot. Links that stay beneath it
    // are followed where the system resolves beneath it (openat2). Reads
    // are not confined. Empty: no confinement.
    void SetWriteRoot(const StrPtr& root);
    // As SetWriteRoot(dir->Path()), resolved from the shared descriptor.
    void ShareWriteRoot(std::shared_ptr<WriteRootDir> dir);
    // A directory name that no confined write (nor removal bounded by
    // removeStop) may reach, judged on its place as the system resolves it
    // (the real path of the directory it lands in, and of the file itself
    // when a link stands there), without case: such a write fails with
    // ReservedDir, creating, truncating or removing nothing there.
    // Process-wide, set at start-up; name must outlive every write. Null:
    // none.
    static void ReserveDirName(const char* name);
    const StrBuf& GetWriteRoot() const { return writeRoot; }
    // The place of a write of name (a path of the object's spelling), its
    // missing parent directories made first when make; false with e set
    // (op names the operation in errors).
    [[nodiscard]] bool PlaceForWrite(const StrPtr& name, bool make, WritePlace* out, const char* op,
                                     Error* e);
    virtual bool ReplaceViaTemp() const { return true; }
    virtual void SetContentConverter(CharSetCvt*) {}

    virtual void Open(int mode, Error* e) = 0;
    virtual void Write(const char* bytes, int length, Error* e) = 0;
    virtual int Read(char* buffer, int length, Error* e) = 0;
    virtual void Close(Error* e) = 0;
    virtual int Stat() = 0;
    // The FileStat bits of the file at path (terminated) as a plain file
    // object's Stat answers them, without making one.
    static int StatPath(const char* path);
    virtual int64_t GetModTime() = 0;
    virtual void GetModTimePrecise(TimeValue* out);
    virtual void Truncate(int64_t length, Error* e) = 0;
    virtual void TruncateToZero(Error* e) = 0;
    virtual void Unlink(Error* e) = 0;
    virtual void Rename(FileSys* target, Error* e) = 0;
    virtual void Chmod(int perms, Error* e) = 0;
    virtual void ApplyModTime(Error* e) = 0;
    virtual void SetModTimePrecise(const TimeValue& t, Error* e) = 0;
    virtual void SetFileAttribute(int bits, Error* e) = 0;
    virtual void Sync(Error*) {}
    // A file written whole before it gets its name (an upload): opened for
    // writing without a name in the directory of the path, which is the
    // name it takes once complete. spare is a fresh name beside it that
    // nothing else uses: the file's name meanwhile where the file system
    // has no unnamed files, and its name for the moment of the naming
    // otherwise. Close keeps what was written; Place (after Close) then
    // puts it at the path, replacing whatever is there in one step and
    // never writing through a link; an object dropped unplaced leaves
    // nothing. The plain kinds alone (binary, text) can do it.
    virtual void OpenUnnamed(const StrPtr& spare, Error* e);
    virtual void Place(Error* e);
    // True when the file is owned by the effective user and carries no group
    // or other permission bits (used for key files).
    virtual bool IsSecure(int perms);
    virtual int Descriptor() const { return -1; }
    // The open descriptor of a regular file opened for reading whose Read
    // gives the file's bytes unchanged, so that a caller may hand it to the
    // system's zero-copy send; -1 for every other file.
    virtual int ZeroCopyDescriptor() { return -1; }
    virtual int OwnerId() { return 0; }
    virtual int64_t Size() { return 0; }
    virtual void Seek(int64_t, Error*) {}
    virtual int64_t Tell() { return 0; }
    virtual void SetTempPathBeside(const StrPtr& path);
    // Also lists the object for the clean-up at an interrupt, which removes
    // the file when it is still to be removed then.
    virtual void SetRemoveOnClose();
    virtual void ClearRemoveOnClose() { removeOnClose = 0; }
    virtual std::unique_ptr<StrBufArray> ListDir(Error* e);
    virtual void MakeParentDirs(const StrPtr& path, Error* e);
    // Removes dir and all it holds; a link is removed as itself, never
    // followed. Beneath a write root, the root itself stays (its contents go).
    virtual void RemoveTree(const StrPtr& dir, Error* e);
    // Removes the parent directories of path that are empty (or hold a lone
    // .DS_Store), deepest first, up to the bound (removeStop) or the write
    // root, neither of which is removed.
    virtual void RemoveEmptyParents(const StrPtr& path, Error* e);
    // Gives what is at the path (a file, or a link as itself) the second
    // name name too, which must not exist, both resolved beneath the write
    // root when there is one: true when made; false with e clean when
    // nothing is at the path, with e set when it failed.
    [[nodiscard]] bool LinkAs(const StrPtr& name, Error* e);
    virtual int ReadOneLine(StrBuf* out, Error* e);
    virtual void ComputeDigest(StrBuf* out, Error* e);

    // Utilities shared by every class.
    std::unique_ptr<FileSys> CreateLockFile(Error* e);
    // A fresh name in the temporary directory, beneath no write root.
    void SetTempPathInTempDir();
    static int RandomBetween(int low, int high);
    void ChmodOrReplace(int perms, Error* e);
    int ContentsDiffer(FileSys* other, Error* e);
    void CopyTo(FileSys* target, int perms, Error* e);
    void ReadWhole(StrBuf* out, Error* e);
    void ReadRest(StrBuf* out, Error* e);
    void WriteWhole(const StrPtr& text, Error* e);
    static bool PathExists(const StrPtr& text);
    int IsInPermittedPath(const StrPtr& roots);
    static int IsUnderRoot(const StrPtr& path, const char* root, int rootLength);
    // The path as the system would resolve it were its missing tail made:
    // the real path (every link, "." and ".." resolved) of its deepest
    // existing prefix, then the rest of its components with "." and ".."
    // applied to the text while a missing directory is on the way; a ".."
    // back out of the missing part resolves what follows afresh, and a
    // dangling link on the way is followed (one in the last place is taken
    // by its own name, as it is replaced, never written through). A
    // relative path is taken from the working directory. False, out empty,
    // when the text is empty or holds a zero byte, or when a part of it
    // fails to resolve for another reason than being missing (one that
    // cannot be searched, a loop of links).
    [[nodiscard]] static bool RealPathAllowMissing(const StrPtr& path, StrBuf* out);

    // Content detection: a file-type word (or a non-file answer) from the
    // file's status and first bytes.
    int DetectType(int sampleSize);

    int GetType() const { return type; }
    void SetType(int t) { type = t; }
    int GetOpenMode() const { return mode; }
    bool IsRemoveOnClose() const { return removeOnClose != 0; }
    int GetContentCharSet() const { return contentCharSet; }
    void SetContentCharSet(int cs) { contentCharSet = cs; }
    int GetCharSet() const { return charSet; }
    void SetCharSet(int cs) { charSet = cs; }

    // Set directly by their users.
    int perms = 0;        // permission kind applied at close (0 read-only)
    int64_t modTime = 0;  // modification time applied at close, 0 none
    int64_t sizeHint = 0; // expected size, 0 none
    int preserveCwd = 0;  // RemoveEmptyParents keeps the current directory
    // RemoveEmptyParents removes only directories strictly beneath this one
    // (compared resolved), each from a descriptor of its parent resolved
    // beneath it, or beneath the write root when there is one; empty: no
    // such bound.
    StrBuf removeStop;

protected:
    bool Confined() const { return writeRoot.Length() != 0; }
    // Opens name for writing with the flags, beneath the write root when
    // there is one: the descriptor, or -1 with errno set (EXDEV: it would
    // leave the root).
    int OpenForWrite(const StrPtr& name, int flags, int mode);
    // Whether the directory open as dir is the one that the directory part
    // of name stands for now (their device and inode): one stat and one
    // fstat.
    static bool HoldsName(int dir, const StrPtr& name);
    // After a write beneath the root failed: true when the root's
    // directory had been removed and is now opened afresh (a retry may
    // then succeed); errno kept otherwise.
    bool RenewRoot();
    // The failure of a write of name: ReservedDir when the last resolution
    // reached the reserved directory, LeavesWriteRoot for EXDEV beneath a
    // write root, else the system's error.
    void WriteError(Error* e, const char* op, const StrPtr& name);
    // Whether the directory open as dir, or leaf in it, is or lies in a
    // directory of the reserved name (ReserveDirName), as the system
    // resolved it; when it does (or its path cannot be told), remembered
    // for WriteError and errno EXDEV.
    bool ReachesReserved(int dir, const StrPtr& leaf);
    // As ReachesReserved, for the file or directory open as fd itself.
    bool OpenReachesReserved(int fd);
    // Removes the object's path (a file), beneath the write root when set.
    void RemovePath();

    // RealPathAllowMissing with depth links (or returns to what exists)
    // already taken.
    [[nodiscard]] static bool ResolveAllowMissing(const StrPtr& path, StrBuf* out, int depth);

    // Joins a fresh temporary name onto dir (empty: the current directory).
    void SetTempName(const StrPtr& dir, int tries);
    static void OnInterrupt(void* arg);

    int mode = 0;
    StrBuf path;
    int type = 1;
    Md5Digest* digest = nullptr;
    int markFlag = 0;
    int pathFlags = 0;
    int removeOnClose = 0;
    bool cleanupListed = false;
    int charSet = 0;
    int contentCharSet = 0;
    // Set by the temporary-name operations: opening for writing then creates
    // the file exclusively, never through a link, and picks a fresh name in
    // tempDir when the name was taken meanwhile.
    int isTemp = 0;
    StrBuf tempDir;

private:
    // name relative to the write root, components joined by one '/' ("."
    // for the root itself); false, errno EXDEV, when it does not begin
    // with the root.
    bool RelativeToRoot(const StrPtr& name, StrBuf* rel) const;
    // As RelativeToRoot, beneath the directory top.
    static bool RelativeTo(const StrPtr& top, const StrPtr& name, StrBuf* rel);
    // RemoveEmptyParents with neither a write root nor a bound: by path.
    void RemoveEmptyParentsUnbounded(const StrPtr& path);
    // The root's descriptor, opened at its first use (the root made first
    // when missing and make); -1 with errno set.
    int RootFd(bool make);
    // The root opened afresh (made when make) when root is its descriptor
    // and its directory has been removed since, so that a root made again
    // is written in; else -1, errno kept.
    int RenewRootFd(int root, bool make);
    friend class WriteRootDir;
    friend struct KeptRoot;
    // The directory root opened as a write root (made first when missing
    // and make); -1 with errno set.
    static int OpenWriteRoot(const StrBuf& root, bool make);

    // Before anything is created or truncated at name (rel beneath root):
    // true when its directory, or a link in its last place, reaches the
    // reserved directory.
    bool WriteReachesReserved(int root, const StrBuf& rel);
    // Before the missing directories of rel (beneath root) are made: true
    // when one of their names, or the deepest directory that stands on the
    // way, reaches the reserved directory.
    bool MakingReachesReserved(int root, const StrBuf& rel);

    StrBuf writeRoot;
    KeptRoot ownRoot;
    StrBuf reservedHit;                       // the resolved place that reached the reserved name
    std::shared_ptr<WriteRootDir> sharedRoot; // when set, the root's descriptor
};
