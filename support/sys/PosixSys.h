// The operating-system calls of support/sys, gathered behind plain functions so
// that the rest of the module stays portable. Implemented in PosixSys.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct SysCalendar {
    int year;  // full year
    int month; // 1-12
    int day;   // 1-31
    int hour;
    int minute;
    int second;
};

// Wall clock: seconds since 1970 UTC and nanoseconds.
void SysWallClock(int64_t* seconds, int32_t* nanoseconds);
// Milliseconds since the system started, modulo 2^32.
uint32_t SysTickMs();
// The local calendar time of `seconds`; false when it has none.
bool SysLocalTime(int64_t seconds, SysCalendar* out);
void SysSleepSeconds(int seconds);

int SysProcessId();
uint64_t SysThreadId();

// Starts a detached thread running fn(arg); answers 0 or the error number.
int SysStartThread(void (*fn)(void*), void* arg);

// Files of the log: each answers 0 or an errno number.
int SysOpenAppend(const char* path, int* fd);
int SysWriteAll(int fd, const char* text, size_t length);
int SysClose(int fd);
int SysMakeParentDirs(const char* path);

// Event log entry kinds.
enum SysEventKind { SYS_EVENT_INFO, SYS_EVENT_WARNING, SYS_EVENT_ERROR };
// The local syslog socket: $VQ_SYSLOG_SOCKET, else /dev/log.
const char* SysEventLogPath();
// Sends one RFC 3164 datagram to the local syslog socket, with the daemon
// facility and the kind's priority; an unreachable socket drops the entry.
// Answers 0 or the errno number.
int SysEventLog(SysEventKind kind, const char* source, const char* text, size_t length);

// Writes text to a standard stream as one whole: other threads and processes
// sharing the stream see it uninterleaved.
void SysWriteConsole(FILE* stream, const char* text, size_t length);

// True when a debugger traces the process; SysBreak stops in it.
bool SysDebuggerAttached();
void SysBreak(const char* text);

// Ends the process through the runtime's normal exit.
[[noreturn]] void SysExit(int code);

// Service manager notification ("READY=1", "STATUS=...") when NOTIFY_SOCKET
// is set: answers 0 when nothing was sent, 1 when sent, a negative errno on
// failure.
int SysNotify(const char* state);

// Takes over the stop signal (SIGTERM): its handler wakes a detached thread
// that calls onStop(arg) for each delivery, never inside the handler.
// Answers 0 or the error number (EBUSY when it was taken over already).
int SysWatchStopSignal(void (*onStop)(void*), void* arg);

// Takes over the hang-up signal (SIGHUP) in the same way, on a thread of its
// own: onHangup(arg) for each delivery.
int SysWatchHangupSignal(void (*onHangup)(void*), void* arg);
