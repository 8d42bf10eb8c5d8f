// Logger: the process-wide log through which the system reports the Errors
// that no caller can pass on (start-up failures, session events, autosync
// results, service events, fatal conditions). One destination: standard error
// (initially), standard output, a file, or the event log (the local syslog
// socket). Every entry's text is escaped the same way in every destination
// (EscapeLogText), so that what a client or a depot server sends can neither
// break an entry up nor reach a terminal's controls. File writes are made
// under the Logger's own lock; console writes are kept whole against other
// threads and processes. A log whose event log cannot be reached says so on
// standard error.
//
// The one Logger is ProcessLogger(); it is never destroyed, so every thread
// can report until the process ends.
#pragma once

#include "support/text/LogEscape.h"
#include "support/text/StrBuf.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class Error;
class LogFile;

enum LogDestination {
    LOG_TO_FILE = 0,
    LOG_TO_STDOUT = 1,
    LOG_TO_STDERR = 2,
    LOG_TO_EVENTLOG = 3,
};

// Report flags.
enum LogReportFlags {
    LOG_HEADING = 1, // the tag and severity line, messages indented
    LOG_HOOK = 2,    // pass the Error to the hook too
};

class Logger {
public:
    using Hook = void (*)(uint64_t argument, const Error* e);

    Logger();
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // "syslog", "stdout" and "stderr" (exactly) choose those destinations;
    // any other name is a log file's path.
    void SetLog(const StrPtr& name);
    // After the log file was moved away (a log rotation): makes it again at
    // its path now, its directories too, rather than at the next report.
    // Other destinations have nothing to reopen. False with e set when the
    // file cannot be made.
    [[nodiscard]] bool Reopen(Error* e);
    void Report(const Error* e, int flags = LOG_HEADING | LOG_HOOK);
    // Reports a failed or fatal Error (a warning too) and ends the process
    // with exit code -1; an info or empty Error does nothing.
    void Abort(const Error* e);
    void WriteText(const StrPtr& text);
    // One event-log entry, under source, else the tag: the priority of the
    // Error's severity (information without one), the text on one line.
    void ReportEvent(const Error* e, const char* source, const StrPtr& text);

    // The tag heads every report; the text must outlive its use.
    void SetTag(const char* tag) { this->tag.store(tag); }
    // The tag of the calling thread's reports alone (null: the process's).
    static void SetThreadTag(const char* tag);
    const char* GetTag() const;
    void SetDestination(int d) { destination.store(d); }
    int GetDestination() const { return destination.load(); }
    void SetHook(Hook hook, uint64_t argument);

private:
    void CheckTag();
    // WriteText for the text of a report (null: of none), which goes to the
    // event log with the report's priority when the file cannot take it.
    void Write(const StrPtr& text, const Error* about);
    // ReportEvent: answers 0 or the errno number of the send.
    int SendEvent(const Error* e, const char* source, const StrPtr& text);
    // An entry of the log itself in the event log. The first the event log
    // cannot take since it last took one is said on standard error.
    void LogEvent(const Error* e, const StrPtr& text);

    std::atomic<const char*> tag;
    std::atomic<int> destination;
    std::unique_ptr<LogFile> logFile;
    std::atomic<Hook> hook;
    std::atomic<bool> eventLogLost{false}; // said on standard error already
    uint64_t hookArgument = 0;
    std::mutex lock; // every log file write is made under it
};

// The process's one Logger (defined with the other process-wide objects).
Logger& ProcessLogger();
