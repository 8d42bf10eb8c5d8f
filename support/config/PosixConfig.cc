// Operating-system calls of support/config.
#include "support/config/PosixConfig.h"

#include "support/text/StrBuf.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

// Wraps the system calls so that callers get a bool or an errno number, with text results in a
// StrBuf. Both ways of writing a file share one path: CreateTemp opens a fresh private file beside
// the target, WriteTemp fills, syncs and closes it, and then a rename or a link gives it the final
// name. Readers of that name thus do not see a half-written file. Writing takes no lock, so a
// caller that reads, changes and rewrites a file has to hold CfgLock around the whole sequence.
bool CfgGetEnv(const char* name, StrBuf* out) {
    const char* v = getenv(name);
    if (!v)
        return false;
    out->AssignCStr(v);
    return true;
}

bool CfgHostName(StrBuf* out) {
    char name[256];
    if (gethostname(name, sizeof name) != 0)
        return false;
    // A name that was cut to fit may come back without a terminator, so one is forced.
    name[sizeof name - 1] = 0;
    out->AssignCStr(name);
    return out->Length() > 0;
}

bool CfgCurrentDir(StrBuf* out) {
    // Tries five sizes, from 4096 bytes up to 1 MiB, growing only when getcwd says the buffer is
    // too small (ERANGE).
    for (size_t size = 4096; size <= 1u << 20; size *= 4) {
        char* buf = static_cast<char*>(malloc(size));
        if (!buf)
            return false;
        if (getcwd(buf, size)) {
            out->AssignCStr(buf);
            free(buf);
            return true;
        }
        // Saved before free, which may change errno.
        int err = errno;
        free(buf);
        if (err != ERANGE)
            return false;
    }
    return false;
}

namespace {

template <typename Pick> bool FromPasswd(StrBuf* out, Pick pick) {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when it has no figure; the search then starts at 16384 bytes and its
    // sixth and last try uses 16 MiB.
    size_t size = hint > 0 ? static_cast<size_t>(hint) : 16384;
    for (int tries = 0; tries < 6; ++tries, size *= 4) {
        char* buf = static_cast<char*>(malloc(size));
        if (!buf)
            return false;
        struct passwd pw;
        struct passwd* found = nullptr;
        int rc = getpwuid_r(getuid(), &pw, buf, size, &found);
        if (rc == 0 && found) {
            // The strings in pw lie inside buf, so the picked one must be copied out before buf is
            // freed. A missing or empty field counts as failure.
            const char* v = pick(pw);
            bool ok = v && *v;
            if (ok)
                out->AssignCStr(v);
            free(buf);
            return ok;
        }
        free(buf);
        if (rc != ERANGE)
            return false;
    }
    return false;
}

// Writes all of the bytes, across short writes.
int WriteAll(int fd, const char* p, size_t n) {
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

// A new private file beside `path`, named path + ".t" + random hex.
int CreateTemp(const char* path, StrBuf* tempName, int* fd) {
    for (int tries = 0; tries < 100; ++tries) {
        unsigned char r[8];
        if (int rc = CfgRandom(r, sizeof r))
            return rc;
        tempName->AssignCStr(path);
        tempName->AppendCStr(".t");
        StrPtr(reinterpret_cast<const char*>(r), sizeof r).ToHex(*tempName);
        *fd = open(tempName->Text(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (*fd >= 0)
            return 0;
        // O_EXCL makes open fail on a name already in use; only that case is worth another random
        // name.
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

// On failure the temporary is already removed; on success the caller owns it and must rename or
// unlink it.
int WriteTemp(const char* path, const StrPtr& content, unsigned mode, StrBuf* tempName) {
    int fd = -1;
    if (int rc = CreateTemp(path, tempName, &fd))
        return rc;
    int rc = WriteAll(fd, content.Text(), content.Length());
    // The umask trims the mode given to open but not the one given to fchmod, so the file ends
    // with exactly these bits. Until the content is written it stays private.
    if (!rc && fchmod(fd, mode & 07777) != 0)
        rc = errno;
    // Synced before the caller gives it the final name, so that a crash does not leave that name
    // on a file whose data never reached the disk.
    if (!rc && fsync(fd) != 0)
        rc = errno;
    // A close error is kept only if nothing failed earlier, so the first cause is the one
    // reported.
    if (close(fd) != 0 && !rc)
        rc = errno;
    if (rc)
        unlink(tempName->Text());
    return rc;
}

} // namespace

bool CfgPasswdHome(StrBuf* out) {
    return FromPasswd(out, [](const struct passwd& pw) { return pw.pw_dir; });
}

bool CfgPasswdUser(StrBuf* out) {
    return FromPasswd(out, [](const struct passwd& pw) { return pw.pw_name; });
}

// The output is cleared even when the open fails, and after a read error it may hold the part read
// so far.
int CfgReadFile(const char* path, StrBuf* out) {
    out->Clear();
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    for (;;) {
        char buf[8192];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            close(fd);
            return err;
        }
        if (n == 0)
            break;
        out->AppendBytes(buf, static_cast<uint32_t>(n));
    }
    close(fd);
    return 0;
}

int CfgMakeDirs(const char* path, unsigned mode) {
    StrBuf p;
    p.AssignCStr(path);
    char* s = p.Text();
    // Starting at 1 skips a leading '/'. For "/a/b" the text is cut at 2 and then at its end, 4,
    // making "/a" and then "/a/b".
    for (uint32_t i = 1; i <= p.Length(); ++i) {
        if (i < p.Length() && s[i] != '/')
            continue;
        char saved = s[i];
        s[i] = 0;
        if (mkdir(s, mode) != 0 && errno != EEXIST) {
            int err = errno;
            s[i] = saved;
            return err;
        }
        s[i] = saved;
    }
    // mkdir also answers EEXIST for a plain file, so the end result is checked; a link to a
    // directory passes.
    struct stat st;
    if (stat(path, &st) != 0)
        return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

bool CfgIsCurrentDir(const char* path) {
    struct stat named, current;
    if (stat(path, &named) != 0 || stat(".", &current) != 0)
        return false;
    return S_ISDIR(named.st_mode) && named.st_dev == current.st_dev &&
           named.st_ino == current.st_ino;
}

int CfgFileMode(const char* path, unsigned* mode) {
    struct stat st;
    if (lstat(path, &st) != 0)
        return errno;
    *mode = st.st_mode & 07777;
    return 0;
}

int CfgReplaceFile(const char* path, const StrPtr& content, unsigned mode) {
    StrBuf temp;
    if (int rc = WriteTemp(path, content, mode, &temp))
        return rc;
    // rename works only within one file system, which is why the temporary sits beside the target.
    // If path is a symbolic link, the link itself is replaced.
    if (rename(temp.Text(), path) != 0) {
        int err = errno;
        unlink(temp.Text());
        return err;
    }
    return 0;
}

int CfgCreateFileOnce(const char* path, const StrPtr& content, unsigned mode) {
    StrBuf temp;
    if (int rc = WriteTemp(path, content, mode, &temp))
        return rc;
    // link() refuses an existing name, so the complete file appears at once.
    int rc = link(temp.Text(), path) == 0 ? 0 : errno;
    // Right in both cases: after a successful link the file lives on under path, and after a
    // failure the temporary is discarded.
    unlink(temp.Text());
    return rc;
}

bool CfgIsPrivateFile(const char* path) {
    struct stat st;
    // lstat looks at a link itself, which then fails the regular-file test. Mode 0600 passes; 0640
    // leaves 040 under the mask and fails.
    return lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 077) == 0;
}

// Waits until the holder lets go. The lock belongs to this one open of the file, so locking the
// same path again before CfgUnlock blocks even within one process.
int CfgLock(const char* path, int* handle) {
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            int err = errno;
            close(fd);
            return err;
        }
    }
    *handle = fd;
    return 0;
}

// The lock file stays on disk, so later callers all lock the same file.
void CfgUnlock(int handle) {
    flock(handle, LOCK_UN);
    close(handle);
}

int CfgRandom(void* bytes, size_t n) {
    unsigned char* p = static_cast<unsigned char*>(bytes);
    while (n) {
        // getrandom may deliver fewer bytes than asked or be interrupted, so the loop goes on
        // until all are filled.
        ssize_t got = getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
    return 0;
}

unsigned CfgUmask() {
    // Worked out at the first call and kept, so a later change of the mask goes unnoticed. Without
    // a readable status line the answer is 022.
    static const unsigned mask = [] {
        unsigned m = 022;
        if (FILE* f = fopen("/proc/self/status", "re")) {
            char line[256];
            while (fgets(line, sizeof line, f))
                if (strncmp(line, "Umask:", 6) == 0) {
                    // The field is octal: "0022" becomes 022, which is 18 in decimal.
                    m = static_cast<unsigned>(strtoul(line + 6, nullptr, 8)) & 0777;
                    break;
                }
            fclose(f);
        }
        return m;
    }();
    return mask;
}
