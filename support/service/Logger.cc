// Logger: reports, destinations, the log file and the event log.
#include "support/service/Logger.h"

#include "support/error/Error.h"
#include "support/files/FileSys.h"
#include "support/service/MsgLogger.h"
#include "support/sys/PosixSys.h"

#include <cstdio>
#include <cstring>

// The log file: an append-type file opened for each write, so every write
// goes to its end even when other processes write to it too.
class LogFile {
public:
    explicit LogFile(const StrPtr& path) : file(FileSys::NewForType(FileType::Append)) {
        file->SetPath(path);
        file->perms = FileSys::ParsePerms("rw");
    }
    bool MakeParents(Error* e) {
        file->MakeParentDirs(file->GetPath(), e);
        return !e->Test();
    }
    bool Open(Error* e) {
        file->Open(1, e);
        return !e->Test();
    }
    bool Write(const StrPtr& text, Error* e) {
        file->Write(text.Text(), static_cast<int>(text.Length()), e);
        return !e->Test();
    }
    bool Close(Error* e) {
        file->Close(e);
        return !e->Test();
    }

private:
    std::unique_ptr<FileSys> file;
};

namespace {

const char kInitialTag[] = "Error";

thread_local const char* threadTag = nullptr;

// Severities 3 and 4 share a word, and a number outside 0 to 4 reads as "error" too, so the array
// is never indexed out of range.
const char* SeverityName(int severity) {
    static const char* const names[] = {"empty", "info", "warning", "error", "error"};
    return severity >= 0 && severity <= 4 ? names[severity] : "error";
}

// "<tag> <severity>:", the line that heads a report.
void AppendHeading(StrBuf* out, const char* tag, int severity) {
    out->AppendCStr(tag);
    out->AppendCStr(" ");
    out->AppendCStr(SeverityName(severity));
    out->AppendCStr(":\n");
}

// The priority of an entry, by the words the log file's headings use.
SysEventKind EventKind(const Error* e) {
    // Text that belongs to no Error, as from WriteText, counts as information.
    int severity = e ? e->GetSeverity() : E_INFO;
    return severity <= E_INFO   ? SYS_EVENT_INFO
           : severity == E_WARN ? SYS_EVENT_WARNING
                                : SYS_EVENT_ERROR;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// An event-log entry is one line: the text's lines without their indents,
// blank ones dropped, joined by a space after a line that ends a sentence or
// a clause, else by "; ".
void EventText(const StrPtr& text, StrBuf* out) {
    const char* p = text.Text();
    const char* end = p + text.Length();
    while (p < end) {
        const char* stop = p;
        // Either character ends a line, so a CR LF pair yields an extra empty line, which is
        // dropped below like any blank one.
        while (stop < end && *stop != '\n' && *stop != '\r')
            ++stop;
        const char* first = p;
        const char* last = stop;
        while (first < last && IsBlank(*first))
            ++first;
        while (last > first && IsBlank(last[-1]))
            --last;
        if (first < last) {
            // The separator depends on the last character already written: "a b:", an indented "c
            // d", a blank line and "e" become "a b: c d; e".
            if (out->Length()) {
                char c = out->Text()[out->Length() - 1];
                out->Append(strchr(".:;!?,", c) ? " " : "; ");
            }
            out->Append(StrPtr(first, static_cast<uint32_t>(last - first)));
        }
        p = stop < end ? stop + 1 : end;
    }
    out->EnsureNul();
}

} // namespace

Logger::Logger() : tag(kInitialTag), destination(LOG_TO_STDERR), hook(nullptr) {}

Logger::~Logger() = default;

void Logger::SetThreadTag(const char* t) {
    threadTag = t;
}

const char* Logger::GetTag() const {
    const char* t = threadTag;
    return t ? t : tag.load();
}

void Logger::SetHook(Hook h, uint64_t argument) {
    // Stored before the hook, because Report loads the hook first and reads the argument after it:
    // a thread that sees the new hook then sees its argument as well.
    hookArgument = argument;
    hook.store(h);
}

// A null tag puts the Logger back to its initial state: first tag, standard error, no log file. It
// takes the lock itself and the mutex is not recursive, so call it before locking, as SetLog and
// Write do.
void Logger::CheckTag() {
    if (tag.load())
        return;
    tag.store(kInitialTag);
    destination.store(LOG_TO_STDERR);
    std::lock_guard<std::mutex> hold(lock);
    logFile.reset();
}

void Logger::SetLog(const StrPtr& name) {
    CheckTag();
    if (name == StrPtr("syslog")) {
        destination.store(LOG_TO_EVENTLOG);
        return;
    }
    if (name == StrPtr("stdout")) {
        destination.store(LOG_TO_STDOUT);
        return;
    }
    if (name == StrPtr("stderr")) {
        destination.store(LOG_TO_STDERR);
        return;
    }
    auto file = std::make_unique<LogFile>(name);
    Error e;
    // This opening only tries the path, since each write opens the file again. A failure is
    // reported before the new file replaces the old one below, so the report goes to the log that
    // was in use until now.
    if (file->MakeParents(&e) && file->Open(&e))
        destination.store(LOG_TO_FILE);
    else
        Report(&e);
    Error closing;
    file->Close(&closing);
    std::lock_guard<std::mutex> hold(lock);
    logFile = std::move(file);
}

bool Logger::Reopen(Error* e) {
    std::lock_guard<std::mutex> hold(lock);
    if (!logFile || destination.load() != LOG_TO_FILE)
        return true;
    bool ok = logFile->MakeParents(e) && logFile->Open(e);
    // The close runs even when the opening failed. Its own Error is passed on only if all went
    // well before, so the caller gets the first failure and not a later one.
    Error closing;
    if (!logFile->Close(&closing) && ok)
        e->CopyFrom(closing);
    return !e->Test();
}

void Logger::Report(const Error* e, int flags) {
    if (!e || e->GetSeverity() == 0)
        return;
    CheckTag();
    StrBuf text;
    e->Format(text, (flags & LOG_HEADING) ? 1 | 2 : 2);
    // An event-log entry needs no heading: SendEvent passes the tag as the source and the severity
    // as the priority.
    if (destination.load() == LOG_TO_EVENTLOG) {
        LogEvent(e, text);
        return;
    }
    if (flags & LOG_HEADING) {
        StrBuf out;
        AppendHeading(&out, GetTag(), e->GetSeverity());
        out.Append(text);
        Write(out, e);
    } else {
        Write(text, e);
    }
    // Loaded once, so the pointer tested is the pointer called. Write has released the lock by
    // now, so a hook may itself write to the log.
    Hook h = hook.load();
    if ((flags & LOG_HOOK) && h)
        h(hookArgument, e);
}

void Logger::Abort(const Error* e) {
    if (!e || e->GetSeverity() <= 1)
        return;
    Report(e);
    // Comes after the report, so the cause is already logged when the debugger stops the process.
    if (SysDebuggerAttached())
        SysBreak("event: Process Abort");
    SysExit(-1);
}

void Logger::WriteText(const StrPtr& text) {
    Write(text, nullptr);
}

void Logger::Write(const StrPtr& text, const Error* about) {
    CheckTag();
    int d = destination.load();
    if (d == LOG_TO_EVENTLOG) {
        LogEvent(about, text);
        return;
    }
    StrBuf escaped;
    EscapeLogText(text, &escaped);
    {
        // A unique_lock, because it is released early when the file has taken or refused the text.
        // It covers the open, write and close together, so entries of different threads do not mix
        // and the file object is not replaced midway.
        std::unique_lock<std::mutex> hold(lock);
        if (logFile) {
            Error e;
            bool ok = logFile->Open(&e) && logFile->Write(escaped, &e);
            Error closing;
            if (!logFile->Close(&closing) && ok)
                e.CopyFrom(closing);
            hold.unlock();
            if (e.GetSeverity()) {
                // The unescaped text is passed, since SendEvent escapes what it sends and would
                // otherwise escape twice. Two entries result: the text with its own report's
                // priority, then the reason the file failed.
                LogEvent(about, text);
                StrBuf failure;
                e.Format(failure, 2);
                LogEvent(&e, failure);
            }
            return;
        }
    }
    if (d == LOG_TO_STDOUT || d == LOG_TO_STDERR)
        SysWriteConsole(d == LOG_TO_STDOUT ? stdout : stderr, escaped.Text(), escaped.Length());
}

void Logger::ReportEvent(const Error* e, const char* source, const StrPtr& text) {
    (void)SendEvent(e, source, text);
}

// The text is joined into one line before it is escaped, because EventText finds the line ends by
// their raw characters.
int Logger::SendEvent(const Error* e, const char* source, const StrPtr& text) {
    StrBuf line;
    EventText(text, &line);
    StrBuf escaped;
    EscapeLogText(line, &escaped);
    return SysEventLog(EventKind(e), source ? source : GetTag(), escaped.Text(), escaped.Length());
}

void Logger::LogEvent(const Error* e, const StrPtr& text) {
    int rc = SendEvent(e, nullptr, text);
    if (!rc) {
        // A successful send arms the notice again: after failure, failure, success, failure,
        // standard error has been told twice, at the first and the last.
        eventLogLost.store(false);
        return;
    }
    // Said once, not at every entry lost: where the syslog is away it is
    // away for each of them.
    if (eventLogLost.exchange(true))
        return;
    Error lost;
    lost.SetOsError("send", SysEventLogPath(), rc);
    lost.Set(MsgLogger::EventLogUnreachable);
    StrBuf said;
    AppendHeading(&said, GetTag(), lost.GetSeverity());
    StrBuf messages;
    lost.Format(messages, EF_INDENT | EF_NEWLINE);
    said.Append(messages);
    // Written straight to the console: going through Report could lead back here while the event
    // log is the destination.
    SysWriteConsole(stderr, said.Text(), said.Length());
}
