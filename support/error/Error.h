// Error: the failure value every fallible operation takes as its last
// argument. It holds up to 20 messages (MessageId plus the values of their
// placeholders), formats them newest first, copies, and travels to and from
// the server in the packed, dictionary and binary wire forms.
//
//   e->Set(MsgFiles::NoSuchFile) << path;      // set, then give the arguments
//   if (e->Test()) return;                      // true for warning and worse
//
// An Error read from a dictionary borrows that dictionary as its values until
// MakeSelfContained or CopyFrom; every other form owns what it holds.
#pragma once

#include "support/text/MessageId.h"
#include "support/text/StrBuf.h"

#include <cstdint>
#include <memory>

class StrDict;
class ErrorDetail;

// Options of Error::Format and Error::FormatMessages.
enum ErrorFormatOption : int {
    EF_PLAIN = 0,
    EF_INDENT = 1,  // a tab before each message
    EF_NEWLINE = 2, // a newline after the last message too
    EF_NOXLATE = 4, // ignore localized formats ("lfmt" variables)
    EF_CODE = 8,    // the low 16 bits of the code word and ':' before each message
};

class Error {
public:
    static constexpr int MaxIds = 20;

    Error();
    Error(const Error& other);
    Error& operator=(const Error& other);
    Error(Error&& other) noexcept;
    Error& operator=(Error&& other) noexcept;
    ~Error();

    // Adds a message; its arguments follow with AddArg or <<.
    Error& Set(const MessageId& id);
    // Values of the next placeholders of the newest message, in order;
    // arguments beyond its placeholders are dropped.
    Error& AddArg(const StrPtr& arg);
    Error& AddArgCStr(const char* arg) { return AddArg(StrPtr(arg)); }
    Error& AddArgInt(int64_t value);

    Error& operator<<(const StrPtr& arg) { return AddArg(arg); }
    Error& operator<<(const char* arg) { return AddArgCStr(arg); }
    Error& operator<<(int v) { return AddArgInt(v); }
    Error& operator<<(long v) { return AddArgInt(v); }
    Error& operator<<(long long v) { return AddArgInt(v); }
    Error& operator<<(unsigned v) { return AddArgInt(v); }
    Error& operator<<(unsigned long v) { return AddArgInt(static_cast<int64_t>(v)); }
    Error& operator<<(unsigned long long v) { return AddArgInt(static_cast<int64_t>(v)); }

    // Severity 0; the messages are dropped by the next Set.
    void Clear() { severity = E_EMPTY; }
    // True when the operation failed: severity warning or worse.
    bool Test() const { return severity > E_INFO; }
    bool IsEmpty() const { return severity == E_EMPTY; }
    bool IsInfo() const { return severity == E_INFO; }
    bool IsWarning() const { return severity == E_WARN; }
    bool IsFatal() const { return severity == E_FATAL; }
    int GetSeverity() const { return severity; }
    int GetGeneric() const { return generic; }
    // "empty", "info", "warning", "error", "error".
    static const char* SeverityName(int severity);

    // Number of messages (0 when empty).
    int GetIdCount() const;
    // The i-th message, 0 = oldest, or null.
    const MessageId* GetId(int i) const;
    // True when not empty and the oldest message has the same subsystem and
    // unique number as id.
    bool MatchesId(const MessageId& id) const;
    // The placeholder values, or null when no message was ever set.
    StrDict* GetDict();

    // All messages, newest first; an info-level Error appends to out, any
    // other replaces what out holds; an empty one leaves it unchanged.
    void Format(StrBuf& out, int options = EF_PLAIN) const { FormatMessages(-1, out, options); }
    // index -1: all messages; else only the one with that 1-based number (1 = oldest).
    void FormatMessages(int index, StrBuf& out, int options = EF_PLAIN) const;

    void CopyFrom(const Error& other);
    // Adds other's messages after this one's, each with the values other
    // gave it written into its text. Values live in one dictionary whose
    // lookups answer the first value of a name, so a loop that Sets the
    // same message for each of several names (files, paths) appends each
    // from an Error of its own; Set would show the first name every time.
    void Append(const Error& other);
    // Copies borrowed values and formats into own storage.
    void MakeSelfContained();

    // Packed form: packed integers and one packed text block of the messages
    // expanded (values carried in the text).
    void MarshallPacked(StrBuf& out) const;
    // False (and the Error left with a failure saying so) when the input is
    // truncated or malformed.
    bool UnMarshallPacked(const StrPtr& in);
    // Dictionary form: code<i>/fmt<i> pairs, then the values.
    void MarshallToDict(StrDict& target, bool rawFormats) const;
    // Borrows source as the values until MakeSelfContained or CopyFrom.
    void UnMarshallFromDict(StrDict& source);
    // Binary form of 4-byte little-endian integers. False (and a failure
    // saying so) when truncated or malformed.
    bool UnMarshall2(const StrPtr& in);

    // "%operation%: %arg%: %errmsg%" (failed, generic 33) with the text of
    // errno as it stood on entry, or of an explicit error number.
    Error& SetOsError(const StrPtr& operation, const StrPtr& arg);
    Error& SetOsError(const StrPtr& operation, const StrPtr& arg, int osErrno);
    // The calling thread's last socket error (OsError::GetSocketError) by its
    // Windows Sockets name, or the unknown-network-error message.
    Error& SetNetError(const StrPtr& operation, const StrPtr& arg);
    // "%operation2%: %arg2%: %errmsg2%" with the system text of the last socket error.
    Error& SetNetErrorText(const StrPtr& operation, const StrPtr& arg);

private:
    ErrorDetail& Detail();
    void Reset();

    int severity;
    int generic;
    std::unique_ptr<ErrorDetail> detail;
};
