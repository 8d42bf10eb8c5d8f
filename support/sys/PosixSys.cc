// Operating-system calls of support/sys: clocks, threads, the syslog socket,
// console locking, the service manager's notification socket, and the stop
// and hang-up signals.
#include "support/sys/PosixSys.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <time.h>
#include <unistd.h>

// Wraps Linux and POSIX calls in free functions, several of which hand an errno number back as
// their result instead of leaving it in errno. Logging callers can make the parent directories,
// open the file for appending, write and close, or send a single datagram to syslog. Taking over a
// signal builds on the thread starter: the handler writes a byte into a pipe, and a detached
// thread reads it and makes the callback, so callbacks run as ordinary code. The two signal
// watchers and the console mutex are the state kept between calls.
void SysWallClock(int64_t* seconds, int32_t* nanoseconds) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    *seconds = ts.tv_sec;
    *nanoseconds = static_cast<int32_t>(ts.tv_nsec);
}

// The cast drops the high bits, so the count goes from 4294967295 back to 0. Callers that subtract
// two readings must allow for that.
uint32_t SysTickMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms =
        static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

bool SysLocalTime(int64_t seconds, SysCalendar* out) {
    time_t t = static_cast<time_t>(seconds);
    // Where time_t is narrower than 64 bits, a value that does not survive the round trip is
    // refused rather than converted to a wrong date.
    if (static_cast<int64_t>(t) != seconds)
        return false;
    struct tm tm;
    if (!localtime_r(&t, &tm))
        return false;
    out->year = tm.tm_year + 1900;
    out->month = tm.tm_mon + 1;
    out->day = tm.tm_mday;
    out->hour = tm.tm_hour;
    out->minute = tm.tm_min;
    out->second = tm.tm_sec;
    return true;
}

void SysSleepSeconds(int seconds) {
    struct timespec ts = {seconds, 0};
    // A signal ends nanosleep early and leaves the unslept time in ts, so the loop sleeps only the
    // remainder. Any other error ends it.
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

int SysProcessId() {
    return static_cast<int>(getpid());
}

uint64_t SysThreadId() {
    return static_cast<uint64_t>(syscall(SYS_gettid));
}

namespace {

// pthread_create passes a single pointer, so the function and its argument travel together in this
// heap block.
struct ThreadStart {
    void (*fn)(void*);
    void* arg;
};

void* ThreadMain(void* p) {
    ThreadStart start = *static_cast<ThreadStart*>(p);
    // The new thread owns the block once it runs. It is freed before fn is called, since fn may
    // run for the rest of the process.
    delete static_cast<ThreadStart*>(p);
    start.fn(start.arg);
    return nullptr;
}

} // namespace

int SysStartThread(void (*fn)(void*), void* arg) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc)
        return rc;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    ThreadStart* start = new ThreadStart{fn, arg};
    pthread_t t;
    rc = pthread_create(&t, &attr, ThreadMain, start);
    pthread_attr_destroy(&attr);
    // No thread took the block over, so it is still this function's to free.
    if (rc)
        delete start;
    return rc;
}

int SysOpenAppend(const char* path, int* fd) {
    *fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    // On failure *fd is left at -1.
    return *fd < 0 ? errno : 0;
}

// Loops because write may accept only part: if 4 of 10 bytes go out, text moves on by 4 and 6
// remain. On an error, earlier parts may already be written.
int SysWriteAll(int fd, const char* text, size_t length) {
    while (length) {
        ssize_t n = write(fd, text, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        text += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

int SysClose(int fd) {
    // Not repeated on EINTR: Linux has already released the descriptor by then, and a second close
    // could hit one another thread has just opened.
    return close(fd) == 0 ? 0 : errno;
}

int SysMakeParentDirs(const char* path) {
    size_t n = strlen(path);
    char* p = static_cast<char*>(malloc(n + 1));
    if (!p)
        return ENOMEM;
    memcpy(p, path, n + 1);
    int rc = 0;
    char* last = strrchr(p, '/');
    // Cuts the copy at each slash in turn: "/var/log/a.txt" makes "/var", then "/var/log", and
    // never the last component. Starting at p + 1 skips a leading slash, which would give an empty
    // name. Without any slash, last is null and nothing is made.
    for (char* s = p + 1; last && s <= last; ++s) {
        if (*s != '/')
            continue;
        *s = 0;
        if (mkdir(p, 0777) != 0 && errno != EEXIST) {
            rc = errno;
            break;
        }
        *s = '/';
    }
    free(p);
    return rc;
}

const char* SysEventLogPath() {
    const char* path = getenv("VQ_SYSLOG_SOCKET");
    return path && *path ? path : "/dev/log";
}

int SysEventLog(SysEventKind kind, const char* source, const char* text, size_t length) {
    const char* path = SysEventLogPath();
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    size_t pathLength = strlen(path);
    // A path that fills sun_path is refused too, so the zeroed structure always leaves a
    // terminating zero after the copy.
    if (pathLength >= sizeof addr.sun_path)
        return ENAMETOOLONG;
    memcpy(addr.sun_path, path, pathLength);

    int severity = kind == SYS_EVENT_ERROR     ? LOG_ERR
                   : kind == SYS_EVENT_WARNING ? LOG_WARNING
                                               : LOG_INFO;
    // An entry is one record: trailing line ends are not part of it.
    while (length && (text[length - 1] == '\n' || text[length - 1] == '\r'))
        --length;

    // <PRI>Mmm dd hh:mm:ss TAG[pid]: text
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char head[64];
    // The number in angle brackets is facility plus severity: daemon is 24 and error 3, giving
    // <27>. The day is padded with a blank, not a zero, as the format requires.
    int headLength =
        snprintf(head, sizeof head, "<%d>%s %2d %02d:%02d:%02d ", LOG_DAEMON | severity,
                 months[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    char pid[32];
    int pidLength = snprintf(pid, sizeof pid, "[%d]: ", static_cast<int>(getpid()));
    const char* tag = source ? source : "";
    struct iovec parts[4] = {
        {head, static_cast<size_t>(headLength)},
        {const_cast<char*>(tag), strlen(tag)},
        {pid, static_cast<size_t>(pidLength)},
        {const_cast<char*>(text), length},
    };

    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_name = &addr;
    msg.msg_namelen = sizeof addr;
    msg.msg_iov = parts;
    msg.msg_iovlen = 4;
    // The four pieces leave as one datagram without being joined in a buffer first.
    ssize_t sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
    int rc = sent < 0 ? errno : 0;
    close(fd);
    return rc;
}

void SysWriteConsole(FILE* stream, const char* text, size_t length) {
    // flock keeps other processes out; it does not exclude threads sharing the
    // descriptor, so the process's own writers take a mutex as well.
    static std::mutex consoleLock;
    std::lock_guard<std::mutex> hold(consoleLock);
    int fd = fileno(stream);
    bool locked = fd >= 0 && flock(fd, LOCK_EX) == 0;
    fwrite(text, 1, length, stream);
    // Must happen before the unlock, or buffered text could come out after another process has
    // taken the lock. If flock failed, the text is still written, under the mutex alone.
    fflush(stream);
    if (locked)
        flock(fd, LOCK_UN);
}

bool SysDebuggerAttached() {
    FILE* f = fopen("/proc/self/status", "re");
    if (!f)
        return false;
    char line[256];
    bool traced = false;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "TracerPid:", 10) == 0) {
            // The kernel reports 0 here when no process is tracing this one; atoi skips the tab
            // before the number.
            traced = atoi(line + 10) != 0;
            break;
        }
    fclose(f);
    return traced;
}

void SysBreak(const char* text) {
    fputs(text, stderr);
    fputc('\n', stderr);
    // With no debugger and no handler for it, SIGTRAP ends the process.
    raise(SIGTRAP);
}

void SysExit(int code) {
    exit(code);
}

int SysNotify(const char* state) {
    // The 0 keeps NOTIFY_SOCKET in the environment, so later calls can still notify.
    return sd_notify(0, state);
}

namespace {

// A signal taken over: its handler wakes a thread of its own through a pipe.
struct SignalWatcher {
    int signal;
    void (*onSignal)(void*);
    void* arg;
    int wakeRead;
    // Stays -1 until the signal is taken over; atomic because the handler reads it.
    std::atomic<int> wakeWrite{-1};
};

// Process-wide: one watcher per signal taken over, each set up once.
SignalWatcher stopWatcher{SIGTERM, nullptr, nullptr, -1};
SignalWatcher hangupWatcher{SIGHUP, nullptr, nullptr, -1};

extern "C" void OnWatchedSignal(int sig) {
    // The handler can interrupt code that is about to check errno, so the value is put back on the
    // way out.
    int saved = errno;
    unsigned char byte = 1;
    int fd = (sig == SIGHUP ? hangupWatcher : stopWatcher).wakeWrite.load();
    if (fd >= 0) {
        ssize_t n = write(fd, &byte, 1);
        (void)n;
    }
    errno = saved;
}

void WaitForSignal(void* p) {
    SignalWatcher* w = static_cast<SignalWatcher*>(p);
    for (;;) {
        unsigned char byte;
        // One byte stands for one delivery. Signals that arrive while the callback runs wait in
        // the pipe and are served afterwards, one at a time.
        ssize_t n = read(w->wakeRead, &byte, 1);
        if (n == 1)
            w->onSignal(w->arg);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return;
    }
}

// The watcher lives as long as its waiting thread, which is the rest of the
// process; a signal is taken over once.
int WatchSignal(SignalWatcher* w, void (*onSignal)(void*), void* arg) {
    if (w->wakeWrite.load() >= 0)
        return EBUSY;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return errno;
    w->onSignal = onSignal;
    w->arg = arg;
    w->wakeRead = fds[0];
    // The callback fields are filled in before the thread starts, and the pipe is published before
    // the handler is installed, so even the first signal finds everything ready.
    w->wakeWrite.store(fds[1]);
    if (int rc = SysStartThread(WaitForSignal, w)) {
        // Back to -1, so a later call may try again instead of getting EBUSY.
        w->wakeWrite.store(-1);
        close(fds[0]);
        close(fds[1]);
        return rc;
    }
    // The program's own handler: it replaces the console interrupt's clean-up
    // for this signal, which then leaves it in place.
    struct sigaction act = {};
    act.sa_handler = OnWatchedSignal;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_RESTART;
    if (sigaction(w->signal, &act, nullptr) != 0)
        return errno;
    return 0;
}

} // namespace

int SysWatchStopSignal(void (*onStop)(void*), void* arg) {
    return WatchSignal(&stopWatcher, onStop, arg);
}

int SysWatchHangupSignal(void (*onHangup)(void*), void* arg) {
    return WatchSignal(&hangupWatcher, onHangup, arg);
}
