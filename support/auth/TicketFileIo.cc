// The operating-system calls behind the ticket file: reading, the lock file
// and the replacement through a temporary beside the file.
#include "support/auth/TicketFileIo.h"

#include "support/config/TunableTable.h"
#include "support/error/Error.h"
#include "support/text/StrBuf.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace {

// Reads, locks and replaces a file with direct system calls. Lock makes a file beside the target
// whose existence is the lock, and hands back an object that removes it when destroyed. Replace
// writes a temporary in the target's directory and renames it into place. Neither ReadAll nor
// Replace takes the lock, so a caller that reads, changes and rewrites has to hold it around both.
constexpr MessageId LockTries = {MessageId::Code(E_FATAL, 1, EV_NONE, ES_SUPPORT, 303),
                                 "Too many trys to get lock %file%."};

// Keeps its own copy of the name, since the caller's path may be gone by the time the lock is let
// go.
class LockHolder : public TicketFileLock {
public:
    explicit LockHolder(const StrBuf& n) : name(n) {}
    ~LockHolder() override { ::unlink(name.Text()); }

private:
    StrBuf name;
};

// A write may take less than asked: if 4096 of 5000 bytes go out, the loop sends the other 904. A
// signal before any byte was written just repeats the call.
bool WriteAllTo(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The directory part of path, with its trailing '/', or empty for ".".
void DirectoryOf(const StrPtr& path, StrBuf& out) {
    // For "/home/u/f" this gives "/home/u/". A path without '/' gives empty text, which puts the
    // temporary in the current directory, where the target is too.
    out.Clear();
    for (uint32_t i = path.Length(); i > 0; i--)
        if (path[i - 1] == '/') {
            out.Append(StrPtr(path.Text(), i));
            return;
        }
}

} // namespace

bool TicketFileIo::IsDirectory(const StrPtr& path) {
    StrBuf p(path);
    struct stat st;
    return ::stat(p.Text(), &st) == 0 && S_ISDIR(st.st_mode);
}

void TicketFileIo::ReadAll(const StrPtr& path, StrBuf& out, Error* e) {
    out.Clear();
    StrBuf p(path);
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here; with it the open
    // returns and the file type check below refuses it.
    const int fd = ::open(p.Text(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno != ENOENT)
            e->SetOsError("open for read", p);
        return;
    }
    struct stat st;
    // When fstat succeeds on something that isn't a regular file, errno stays 0 and EINVAL is
    // reported instead.
    errno = 0;
    if (::fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        const int err = errno;
        e->SetOsError("open for read", p, err ? err : EINVAL);
        ::close(fd);
        return;
    }
    for (;;) {
        char* room = out.AppendSpace(4096);
        const ssize_t n = ::read(fd, room, 4096);
        if (n < 0 && errno == EINTR) {
            out.SetLength(out.Length() - 4096);
            continue;
        }
        // The buffer grew by 4096 before the read and is cut back to what arrived: a read of 100
        // bytes takes back 3996. End of file and errors take back all of it.
        out.SetLength(out.Length() - 4096 + static_cast<uint32_t>(n > 0 ? n : 0));
        if (n < 0)
            e->SetOsError("read", p);
        if (n <= 0)
            break;
    }
    ::close(fd);
}

std::unique_ptr<TicketFileLock> TicketFileIo::Lock(const StrPtr& path, Error* e) {
    StrBuf name(path);
    name.AppendCStr(".lck");
    // The loop runs one time less than the setting, so a value of 5 gives 4 tries. Tries that
    // continue without sleeping count too.
    const int attempts = TunableTable::Get(TUN_FILESYS_LOCKTRY) - 1;
    const int delay = TunableTable::Get(TUN_FILESYS_LOCKDELAY);
    for (int i = 0; i < attempts; i++) {
        // O_EXCL lets one process alone create the file. The descriptor isn't needed after that,
        // as the name itself is the lock.
        const int fd =
            ::open(name.Text(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return std::make_unique<LockHolder>(name);
        }
        struct stat st;
        if (::lstat(name.Text(), &st) < 0)
            continue; // released meanwhile
        // A lock file older than delay seconds counts as left behind: with a delay of 60 it is
        // removed at 61. ENOENT is no error, because another process may have removed it first.
        if (::time(nullptr) - st.st_mtime > delay) {
            if (::unlink(name.Text()) < 0 && errno != ENOENT) {
                e->SetOsError("unlink", name);
                return nullptr;
            }
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    e->Set(LockTries) << name;
    return nullptr;
}

void TicketFileIo::Replace(const StrPtr& path, const StrPtr& text, Error* e) {
    StrBuf target(path);
    StrBuf dir;
    DirectoryOf(path, dir);
    StrBuf temp;
    int fd = -1;
    // Only a name already in use leads to another try, ten at most; other errors end the loop at
    // once.
    for (int tries = 0; tries < 10 && fd < 0; tries++) {
        uint32_t r = 0;
        // If no random bytes come, the process number and the try count make up the name, so that
        // each try gets a different one.
        if (::getrandom(&r, sizeof r, 0) != sizeof r)
            r = static_cast<uint32_t>(::getpid()) * 2654435761u + static_cast<uint32_t>(tries);
        temp.Assign(dir);
        temp.AppendCStr("t");
        temp.AppendInt(::getpid());
        temp.AppendCStr("t");
        temp.AppendInt(r % 1000000);
        temp.AppendCStr(".tmp");
        fd = ::open(temp.Text(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        e->SetOsError("open for write", temp);
        return;
    }
    // The mode is set on the open descriptor before the rename, so the target's name never shows a
    // half-written or writable file from here.
    if (!WriteAllTo(fd, text.Text(), text.Length())) {
        e->SetOsError("write", temp);
    } else if (::fchmod(fd, 0400) < 0) {
        e->SetOsError("chmod", temp);
    } else if (::close(fd) < 0) {
        // Linux releases the descriptor even when close reports an error. Marking it closed keeps
        // the cleanup below from closing a number that another thread may have been given since.
        fd = -1;
        e->SetOsError("close", temp);
    } else {
        fd = -1;
        if (::rename(temp.Text(), target.Text()) == 0)
            return;
        e->SetOsError("rename", target);
    }
    if (fd >= 0)
        ::close(fd);
    ::unlink(temp.Text());
}
