// Tests of OsError (the socket error table, the per-thread last socket error,
// system texts) and of the Error helpers built on it.
#include "support/error/OsError.h"

#include "support/error/Error.h"
#include "support/error/MsgOs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <netdb.h>
#include <set>
#include <string>
#include <thread>

namespace {

// Formats the error into a StrBuf and hands back a std::string copy, which outlives the local
// buffer and lets EXPECT_EQ compare contents rather than pointers.
std::string Text(const Error& e) {
    StrBuf out;
    e.Format(out);
    return out.Text();
}

// Leaves the calling thread's socket error as it found it.
class SocketError : public ::testing::Test {
protected:
    // The tests of one binary run one after another on the same thread, so an error left behind
    // would still be pending when the next test starts.
    void TearDown() override { OsError::SetSocketError(0); }
};

} // namespace

TEST(OsError, MapsErrnoAndResolverCodesToWindowsSocketsNumbers) {
    // Several errno values may share a number: EPIPE gives the same 10054 as ECONNRESET, and
    // EAGAIN the same 10035 as EWOULDBLOCK. ENOENT has no socket meaning and comes out as 10107.
    struct Case {
        int err, number;
    } errnos[] = {
        {0, 0},
        {ECONNREFUSED, 10061},
        {ETIMEDOUT, 10060},
        {EAGAIN, 10035},
        {EWOULDBLOCK, 10035},
        {EADDRINUSE, 10048},
        {ECONNRESET, 10054},
        {EPIPE, 10054},
        {EINTR, 10004},
        {EBADF, 10009},
        {EACCES, 10013},
        {EINVAL, 10022},
        {EMFILE, 10024},
        {EINPROGRESS, 10036},
        {ENOTSOCK, 10038},
        {EADDRNOTAVAIL, 10049},
        {ENETUNREACH, 10051},
        {ECONNABORTED, 10053},
        {ENOBUFS, 10055},
        {ENOTCONN, 10057},
        {EHOSTUNREACH, 10065},
        {EAFNOSUPPORT, 10047},
        {ENOENT, 10107},
    };
    for (const Case& c : errnos)
        EXPECT_EQ(c.number, OsError::ErrnoToSocketError(c.err)) << c.err;
    // Resolver codes are a numbering of their own that can collide with errno values, hence the
    // separate function. The results may still meet: EAI_FAMILY gives 10047, as EAFNOSUPPORT does
    // above.
    struct {
        int code, number;
    } gai[] = {{0, 0},
               {EAI_NONAME, 11001},
               {EAI_AGAIN, 11002},
               {EAI_FAIL, 11003},
               {EAI_FAMILY, 10047},
               {EAI_SERVICE, 10109}};
    for (const auto& c : gai)
        EXPECT_EQ(c.number, OsError::GaiToSocketError(c.code)) << c.code;
}

TEST(OsError, NamesExactlyTheDefinedNumbers) {
    std::set<int> named = {10004, 10009, 10013, 10014, 10022, 10024};
    for (int n = 10035; n <= 10071; ++n)
        named.insert(n);
    for (int n : {10091, 10092, 10093})
        named.insert(n);
    for (int n = 10101; n <= 10112; ++n)
        named.insert(n);
    // The sweep reaches past the lowest and highest named number and through the gaps, so 10012,
    // 10072 and 10113 must give null. The resolver numbers from 11001 lie outside it and are
    // checked by name below.
    for (int n = 10000; n <= 10113; ++n)
        EXPECT_EQ(named.count(n) == 1, OsError::SocketErrorName(n) != nullptr) << n;
    EXPECT_STREQ("WSAECONNREFUSED", OsError::SocketErrorName(10061));
    EXPECT_STREQ("WSAEWOULDBLOCK", OsError::SocketErrorName(10035));
    EXPECT_STREQ("WSAHOST_NOT_FOUND", OsError::SocketErrorName(11001));
    EXPECT_STREQ("WSANO_DATA", OsError::SocketErrorName(11004));
}

TEST_F(SocketError, LastSocketErrorIsPerThread) {
    OsError::SetSocketErrorFromErrno(ECONNREFUSED);
    EXPECT_TRUE(OsError::SocketErrorPending());
    int seen = -1;
    // The worker reads before it sets: it must see 0 although the main thread already holds 10061.
    // Its own 11001 must then leave the main thread's number alone. Reading seen is sound only
    // after the join.
    std::thread t([&seen] {
        seen = OsError::GetSocketError();
        OsError::SetSocketErrorFromGai(EAI_NONAME);
    });
    t.join();
    EXPECT_EQ(0, seen);
    EXPECT_EQ(10061, OsError::GetSocketError());
    // An errno of 0 clears the pending error.
    OsError::SetSocketErrorFromErrno(0);
    EXPECT_FALSE(OsError::SocketErrorPending());
}

TEST_F(SocketError, TextsComeFromTheSystem) {
    StrBuf t;
    OsError::GetText(ENOENT, t);
    EXPECT_STREQ("No such file or directory", t.Text());
    // GetText takes plain errno values and socket numbers alike; 10061 is turned back into the
    // system's text for ECONNREFUSED.
    OsError::GetText(10061, t);
    EXPECT_STREQ("Connection refused", t.Text());
    OsError::GetText(10091, t); // no equivalent here: its name
    EXPECT_STREQ("WSASYSNOTREADY", t.Text());
    OsError::GetText(11001, t);
    EXPECT_STREQ(gai_strerror(EAI_NONAME), t.Text());
    // Code 0 stands for the current errno, so errno is set directly before the call, where nothing
    // else can change it.
    errno = EMFILE;
    OsError::GetText(0, t);
    EXPECT_STREQ("Too many open files", t.Text());
    errno = EACCES;
    OsError::GetLastErrorText(t);
    EXPECT_STREQ("Permission denied", t.Text());

    OsError::SetSocketErrorFromErrno(ENOENT); // no socket number: the text keeps the cause
    EXPECT_EQ(10107, OsError::GetSocketError());
    OsError::GetSocketErrorText(t);
    EXPECT_STREQ("No such file or directory", t.Text());
    OsError::SetSocketErrorFromGai(EAI_AGAIN);
    OsError::GetSocketErrorText(t);
    EXPECT_STREQ(gai_strerror(EAI_AGAIN), t.Text());
}

TEST(ErrorOs, SetOsErrorNamesOperationArgumentAndText) {
    Error e;
    errno = ENOENT;
    e.SetOsError("open", "/no/such");
    EXPECT_EQ("open: /no/such: No such file or directory", Text(e));
    EXPECT_EQ(E_FAILED, e.GetSeverity());
    EXPECT_EQ(EV_SYSTEM, e.GetGeneric());
    EXPECT_EQ(0, e.GetId(0)->GetSubsystem());
    Error t;
    // This overload takes the code as an argument, as pthread functions return their error instead
    // of setting errno. The text must be that of EAGAIN, not of the ENOENT put into errno above.
    t.SetOsError("pthread_create", "worker", EAGAIN);
    EXPECT_EQ("pthread_create: worker: Resource temporarily unavailable", Text(t));
}

TEST_F(SocketError, SetNetErrorNamesTheSocketError) {
    // A number without a name gives NO_ERROR when it lies among the socket numbers, as 10001 and
    // 10072 do. Outside them the text shows the number less 10000: 11005 becomes 1005 and 10113
    // becomes 113, while 0 stays 0.
    struct Case {
        int number;
        const char* text;
    } cases[] = {
        {10061, "connect: host:1666: WSAECONNREFUSED"},
        {10004, "connect: host:1666: WSAEINTR"},
        {10072, "connect: host:1666: NO_ERROR"},
        {10001, "connect: host:1666: NO_ERROR"},
        {11001, "connect: host:1666: WSAHOST_NOT_FOUND"},
        {11004, "connect: host:1666: WSANO_DATA"},
        {11005, "connect: host:1666: unknown network error 1005"},
        {0, "connect: host:1666: unknown network error 0"},
        {10113, "connect: host:1666: unknown network error 113"},
    };
    for (const Case& c : cases) {
        OsError::SetSocketError(c.number);
        // A new Error for each case, since a used one keeps its earlier messages and Text would
        // return them too.
        Error e;
        e.SetNetError("connect", "host:1666");
        EXPECT_EQ(c.text, Text(e)) << c.number;
        EXPECT_EQ(EV_NETWORK, e.GetGeneric());
        EXPECT_EQ(E_FAILED, e.GetSeverity());
    }
}

TEST_F(SocketError, AcceptMayBeRetriedAfterShortagesAbortsAndInterruptsOnly) {
    struct Case {
        int err;
        bool retried;
    } cases[] = {
        {ECONNABORTED, true}, {EMFILE, true},  {ENFILE, true},        {ENOBUFS, true},
        {ENOMEM, true},       {EINTR, true},   {ECONNREFUSED, false}, {EBADF, false},
        {ENOTSOCK, false},    {EINVAL, false}, {EACCES, false},       {0, false},
    };
    for (const Case& c : cases) {
        OsError::SetSocketErrorFromErrno(c.err);
        EXPECT_EQ(c.retried, OsError::AcceptMayBeRetried()) << c.err;
    }
}

TEST_F(SocketError, NamedFailuresSetTheirNumbers) {
    struct Case {
        void (*set)();
        const char* name;
        bool retried;
    } cases[] = {
        {OsError::SetNotSupported, "WSAEOPNOTSUPP", false},
        {OsError::SetNotASocket, "WSAENOTSOCK", false},
        {OsError::SetInterrupted, "WSAEINTR", true},
    };
    for (const Case& c : cases) {
        // Cleared first, so that a setter that does nothing can't pass on the number of the case
        // before.
        OsError::SetSocketError(0);
        c.set();
        EXPECT_STREQ(c.name, OsError::SocketErrorName(OsError::GetSocketError()));
        EXPECT_EQ(c.retried, OsError::AcceptMayBeRetried()) << c.name;
    }
}

TEST_F(SocketError, SetNetErrorTextStandsBesideSetNetError) {
    OsError::SetSocketErrorFromErrno(ECONNREFUSED);
    Error e;
    // Both calls describe the same pending ECONNREFUSED, so the first must not clear it. The later
    // message is printed first, and the generic code is the later call's EV_SYSTEM, not the
    // EV_NETWORK of SetNetError.
    e.SetNetError("connect", "[::1]:1666");
    e.SetNetErrorText("connect", "127.0.0.1:1666");
    EXPECT_EQ("connect: 127.0.0.1:1666: Connection refused\nconnect: [::1]:1666: WSAECONNREFUSED",
              Text(e));
    EXPECT_EQ(EV_SYSTEM, e.GetGeneric());
}
