// OsError: the errno / resolver to Windows Sockets table, the per-thread last
// socket error and the system texts (strerror_r, gai_strerror). The module's
// operating-system calls are here.
#include "support/error/OsError.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>

namespace {

// Translates failures of system, socket and resolver calls into one numbering, and numbers into
// readable text. The setters map an errno or resolver code through the tables below and store the
// number for the thread together with the code it came from. GetSocketErrorText prefers that code
// and turns to GetText only when a bare number was set. A setter has to run on the failing thread
// before another call changes errno.
struct SocketErrorRow {
    int number;
    const char* name;
    int err; // the errno equivalent, 0 when none
};

// Every named Windows Sockets number, with the errno that stands for it here.
const SocketErrorRow socketErrors[] = {
    {10004, "WSAEINTR", EINTR},
    {10009, "WSAEBADF", EBADF},
    {10013, "WSAEACCES", EACCES},
    {10014, "WSAEFAULT", EFAULT},
    {10022, "WSAEINVAL", EINVAL},
    {10024, "WSAEMFILE", EMFILE},
    {10035, "WSAEWOULDBLOCK", EAGAIN},
    {10036, "WSAEINPROGRESS", EINPROGRESS},
    {10037, "WSAEALREADY", EALREADY},
    {10038, "WSAENOTSOCK", ENOTSOCK},
    {10039, "WSAEDESTADDRREQ", EDESTADDRREQ},
    {10040, "WSAEMSGSIZE", EMSGSIZE},
    {10041, "WSAEPROTOTYPE", EPROTOTYPE},
    {10042, "WSAENOPROTOOPT", ENOPROTOOPT},
    {10043, "WSAEPROTONOSUPPORT", EPROTONOSUPPORT},
    {10044, "WSAESOCKTNOSUPPORT", ESOCKTNOSUPPORT},
    {10045, "WSAEOPNOTSUPP", EOPNOTSUPP},
    {10046, "WSAEPFNOSUPPORT", EPFNOSUPPORT},
    {10047, "WSAEAFNOSUPPORT", EAFNOSUPPORT},
    {10048, "WSAEADDRINUSE", EADDRINUSE},
    {10049, "WSAEADDRNOTAVAIL", EADDRNOTAVAIL},
    {10050, "WSAENETDOWN", ENETDOWN},
    {10051, "WSAENETUNREACH", ENETUNREACH},
    {10052, "WSAENETRESET", ENETRESET},
    {10053, "WSAECONNABORTED", ECONNABORTED},
    {10054, "WSAECONNRESET", ECONNRESET},
    {10055, "WSAENOBUFS", ENOBUFS},
    {10056, "WSAEISCONN", EISCONN},
    {10057, "WSAENOTCONN", ENOTCONN},
    {10058, "WSAESHUTDOWN", ESHUTDOWN},
    {10059, "WSAETOOMANYREFS", ETOOMANYREFS},
    {10060, "WSAETIMEDOUT", ETIMEDOUT},
    {10061, "WSAECONNREFUSED", ECONNREFUSED},
    {10062, "WSAELOOP", ELOOP},
    {10063, "WSAENAMETOOLONG", ENAMETOOLONG},
    {10064, "WSAEHOSTDOWN", EHOSTDOWN},
    {10065, "WSAEHOSTUNREACH", EHOSTUNREACH},
    {10066, "WSAENOTEMPTY", ENOTEMPTY},
    {10067, "WSAEPROCLIM", 0},
    {10068, "WSAEUSERS", EUSERS},
    {10069, "WSAEDQUOT", EDQUOT},
    {10070, "WSAESTALE", ESTALE},
    {10071, "WSAEREMOTE", EREMOTE},
    {10091, "WSASYSNOTREADY", 0},
    {10092, "WSAVERNOTSUPPORTED", 0},
    {10093, "WSANOTINITIALISED", 0},
    {10101, "WSAEDISCON", 0},
    {10102, "WSAENOMORE", 0},
    {10103, "WSAECANCELLED", ECANCELED},
    {10104, "WSAEINVALIDPROCTABLE", 0},
    {10105, "WSAEINVALIDPROVIDER", 0},
    {10106, "WSAEPROVIDERFAILEDINIT", 0},
    {10107, "WSASYSCALLFAILURE", 0},
    {10108, "WSASERVICE_NOT_FOUND", 0},
    {10109, "WSATYPE_NOT_FOUND", 0},
    {10110, "WSA_E_NO_MORE", 0},
    {10111, "WSA_E_CANCELLED", 0},
    {10112, "WSAEREFUSED", 0},
    {11001, "WSAHOST_NOT_FOUND", 0},
    {11002, "WSATRY_AGAIN", 0},
    {11003, "WSANO_RECOVERY", 0},
    {11004, "WSANO_DATA", 0},
};

// Further errno values that share a number with a row above.
const struct {
    // ErrnoToSocketError searches these pairs only after the main table, so a pair counts only
    // when no row there has the same errno. On Linux, for instance, EWOULDBLOCK equals EAGAIN and
    // is already answered by the row for 10035.
    int err, number;
} errnoAliases[] = {
    {EPIPE, 10054},  {EWOULDBLOCK, 10035},  {EPERM, 10013},   {ENFILE, 10024},
    {ENOMEM, 10055}, {ECONNABORTED, 10053}, {ENOTSUP, 10045},
};

// Resolver codes and the number that stands for each.
const struct {
    // The order matters when going from number to code: GetText takes the first pair with the
    // number, so 11004 gives the text of EAI_NODATA where the platform defines it.
    int code, number;
} gaiErrors[] = {
    {EAI_NONAME, 11001},     {EAI_AGAIN, 11002},  {EAI_FAIL, 11003},
#ifdef EAI_NODATA
    {EAI_NODATA, 11004},
#endif
#ifdef EAI_ADDRFAMILY
    {EAI_ADDRFAMILY, 11004},
#endif
    {EAI_BADFLAGS, 10022},   {EAI_FAMILY, 10047}, {EAI_SOCKTYPE, 10044},
    {EAI_SERVICE, 10109},    {EAI_MEMORY, 10055}, {EAI_OVERFLOW, 10022},
};

// The last socket error of this thread, and the call result it came from, so
// that its text is the system's own.
struct LastSocketError {
    int number = 0;
    // At most one of err and gai is nonzero; both are 0 when a bare number was set.
    int err = 0;
    int gai = 0;
};
thread_local LastSocketError lastSocketError;

// Null means the number has no row, which callers must handle.
const SocketErrorRow* FindRow(int number) {
    for (const SocketErrorRow& r : socketErrors)
        if (r.number == number)
            return &r;
    return nullptr;
}

// strerror_r comes in two forms (XSI returns int, GNU returns char *).
[[maybe_unused]] const char* Picked(int rc, const char* buf) {
    return rc == 0 ? buf : nullptr;
}
// The GNU form may return a static string and leave the buffer untouched, so its result is used
// and the buffer ignored.
[[maybe_unused]] const char* Picked(const char* rc, const char*) {
    return rc;
}

void ErrnoText(int err, StrBuf& out) {
    char buf[256];
    buf[0] = 0;
    const char* text = Picked(strerror_r(err, buf, sizeof buf), buf);
    // Covers both a failed lookup and an empty text, so the caller still gets the number to
    // report.
    if (!text || !*text) {
        out.Assign("Unknown error ");
        out.AppendInt(err);
        return;
    }
    out.AssignCStr(text);
}

} // namespace

void OsError::GetText(int number, StrBuf& out) {
    if (number == 0 && errno == EMFILE)
        number = EMFILE;
    // If the platform defines no resolver code for the number, the loop finds nothing and the
    // table below answers with the symbolic name instead.
    if (number >= 11001 && number <= 11004) {
        for (const auto& g : gaiErrors) {
            if (g.number == number) {
                out.AssignCStr(gai_strerror(g.code));
                return;
            }
        }
    }
    if (number >= 10000) {
        if (const SocketErrorRow* r = FindRow(number)) {
            // A row without an errno has no system text, so its name stands in: 10107 gives
            // "WSASYSCALLFAILURE", while 10054 gives the text of ECONNRESET.
            if (r->err)
                ErrnoText(r->err, out);
            else
                out.AssignCStr(r->name);
            return;
        }
    }
    ErrnoText(number, out);
}

void OsError::GetLastErrorText(StrBuf& out) {
    GetText(errno, out);
}

void OsError::GetSocketErrorText(StrBuf& out) {
    const LastSocketError& l = lastSocketError;
    // The original code says more than the number. EPIPE is stored as 10054, whose own text would
    // be that of ECONNRESET, but err still holds EPIPE and its text is shown.
    if (l.gai)
        out.AssignCStr(gai_strerror(l.gai));
    else if (l.err)
        ErrnoText(l.err, out);
    else
        GetText(l.number, out);
}

int OsError::GetSocketError() {
    return lastSocketError.number;
}

void OsError::SetSocketError(int number) {
    // Zeroing both codes keeps the text of an earlier failure from being shown for the new number.
    lastSocketError = {number, 0, 0};
}

void OsError::SetSocketErrorFromErrno(int err) {
    lastSocketError = {ErrnoToSocketError(err), err, 0};
}

void OsError::SetNotSupported() {
    SetSocketError(10045); // WSAEOPNOTSUPP
}

void OsError::SetNotASocket() {
    SetSocketError(10038); // WSAENOTSOCK
}

void OsError::SetInterrupted() {
    SetSocketError(10004); // WSAEINTR
}

// Looks at the mapped number, so several errno values share one case; a last error of 0 gives
// false.
bool OsError::AcceptMayBeRetried() {
    switch (GetSocketError()) {
    case 10053: // WSAECONNABORTED
    case 10024: // WSAEMFILE: EMFILE, ENFILE
    case 10055: // WSAENOBUFS: ENOBUFS, ENOMEM
    case 10004: // WSAEINTR
        return true;
    default:
        return false;
    }
}

void OsError::SetSocketErrorFromGai(int code) {
    // EAI_SYSTEM only says that errno holds the cause, so the errno is stored and gai stays 0;
    // otherwise the text would be the resolver's general one.
    if (code == EAI_SYSTEM) {
        SetSocketErrorFromErrno(errno);
        return;
    }
    lastSocketError = {GaiToSocketError(code), 0, code};
}

int OsError::ErrnoToSocketError(int err) {
    // Needed before the search because rows without an equivalent hold 0: without it, success
    // would match the first of them and come out as 10067.
    if (err == 0)
        return 0;
    for (const SocketErrorRow& r : socketErrors)
        if (r.err == err)
            return r.number;
    for (const auto& a : errnoAliases)
        if (a.err == err)
            return a.number;
    return 10107;
}

int OsError::GaiToSocketError(int code) {
    if (code == 0)
        return 0;
    if (code == EAI_SYSTEM)
        return ErrnoToSocketError(errno);
    for (const auto& g : gaiErrors)
        if (g.code == code)
            return g.number;
    // A resolver code without a pair counts as a failure that can't be recovered from
    // (WSANO_RECOVERY), so it never looks like success.
    return 11003;
}

const char* OsError::SocketErrorName(int number) {
    const SocketErrorRow* r = FindRow(number);
    return r ? r->name : nullptr;
}
