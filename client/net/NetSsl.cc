// TLS endpoint and transport over OpenSSL.
#include "client/net/NetSsl.h"

#include "client/net/MsgNet.h"
#include "client/net/MsgNetSsl.h"
#include "client/net/NetSocket.h"
#include "support/text/DebugLog.h"
#include "support/text/TunableTable.h"
#include "support/error/Error.h"
#include "support/error/OsError.h"
#include "support/sys/Stopwatch.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace {

bool SslOn(int level) {
    return DebugLog::Level(DT_SSL) >= level;
}

// Process-wide: each side's context, made once under its own lock and then
// kept for the life of the process. A failed creation leaves it null so
// that the next transport tries again.
std::mutex clientContextLock;
// Null until SslClientInit has a context fully set up; transports then share it and none frees it.
SSL_CTX* clientContext = nullptr;
std::mutex serverContextLock;
// Carries the key and certificate of the transport that first created it; later accepted
// connections use the same pair.
SSL_CTX* serverContext = nullptr;

// OpenSSL's text for the oldest error queued on this thread.
void SslErrorText(StrBuf& out) {
    // Takes the oldest error off the queue, since the first failure is nearest the cause; the
    // later ones are dropped below so that they do not colour the next call's result.
    const unsigned long code = ERR_get_error();
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    out.AssignCStr(code ? text : "no OpenSSL error");
    ERR_clear_error();
}

// A failed library step: its name and OpenSSL's text.
void StepFailed(Error* e, const char* step) {
    StrBuf text;
    SslErrorText(text);
    if (SslOn(1))
        DebugLog::Printf("%s Failed: %s\n", step, text.Text());
    // The failure is the library's, not a socket call's, so an old number in this thread's
    // socket-error slot is cleared first.
    OsError::SetSocketError(0);
    e->SetNetError(step, text);
}

// A failed read or write: OpenSSL's text when it queued one, else the system's,
// else the end-of-file text, then the step's own message.
void IoFailed(Error* e, const char* step, const char* eofText, const MessageId& failed) {
    StrBuf text;
    // Relies on the caller having emptied the error queue and zeroed errno just before the SSL
    // call; otherwise an older failure would be reported as this one.
    if (ERR_peek_error())
        SslErrorText(text);
    else if (errno)
        OsError::GetText(errno, text);
    else
        text.AssignCStr(eofText);
    OsError::SetSocketError(0);
    e->SetNetError(step, text);
    e->Set(failed);
}

} // namespace

// Endpoint ------------------------------------------------------------------

NetSslEndPoint::~NetSslEndPoint() = default;

// Credentials must be there before the port opens, because MakeTransport hands a copy to each
// accepted connection. They are read once and kept for later calls.
void NetSslEndPoint::Listen(Error* e) {
    if (!credentials) {
        credentials = std::make_unique<NetSslCredentials>();
        credentials->ReadCredentials(e);
    }
    if (e->Test() || credentials->GetFingerprint().Length() == 0) {
        if (!e->Test())
            e->Set(MsgNetSsl::NoCredentials);
        // Dropped on failure so that the next Listen reads them afresh instead of keeping an
        // unusable set.
        credentials.reset();
        return;
    }
    NetTcpEndPoint::Listen(e);
}

// Takes over fd. A peer address means an accepted connection, which becomes the TLS server side;
// null means a connecting one. The shared context is prepared here, but the handshake waits for
// DoHandshake.
std::unique_ptr<NetTransport> NetSslEndPoint::MakeTransport(int fd, const NetSockAddr* acceptedPeer,
                                                            Error* e) {
    std::unique_ptr<NetSslTransport> t;
    if (acceptedPeer) {
        if (!credentials) {
            // No transport owns the descriptor yet, so it has to be closed by hand.
            NetSocket::Close(fd);
            e->Set(MsgNetSsl::NoCredentials);
            return nullptr;
        }
        t = std::make_unique<NetSslTransport>(fd, parser, *credentials);
        t->SslServerInit(e);
    } else {
        if (SslOn(4))
            DebugLog::Printf("%s NetSslEndpoint setup connect socket on %d\n", Mark(), fd);
        t = std::make_unique<NetSslTransport>(fd, parser);
        t->SslClientInit(e);
    }
    // Returning null destroys the transport, whose destructor closes the connection.
    if (e->Test())
        return nullptr;
    return t;
}

// Transport -----------------------------------------------------------------

NetSslTransport::NetSslTransport(int fd, const NetPortParser& p) : NetTcpTransport(fd, false, p) {}

NetSslTransport::NetSslTransport(int fd, const NetPortParser& p, const NetSslCredentials& c)
    : NetTcpTransport(fd, true, p), credentials(c) {}

// Close does nothing once the socket is gone, so Free follows it to release a TLS object that
// might still be held.
NetSslTransport::~NetSslTransport() {
    Close();
    Free();
}

void NetSslTransport::Free() {
    if (tls)
        SSL_free(tls);
    // DoHandshake and SendOrReceive take null to mean that no session exists, and a second Free
    // then does nothing.
    tls = nullptr;
}

// Unpacks OpenSSL's packed version number: 0x1010100f has 1 in the top four bits, then 0x01 and
// 0x01 in the next fields read, and prints as "1.1.1".
void NetSslTransport::FormatSslVersion(StrBuf& out, unsigned long v) {
    out.Clear();
    out.AppendInt(static_cast<int64_t>((v >> 28) & 0xF));
    out.Extend('.');
    out.AppendInt(static_cast<int64_t>((v >> 20) & 0xFF));
    out.Extend('.');
    out.AppendInt(static_cast<int64_t>((v >> 12) & 0xFF));
    out.EnsureNul();
}

void NetSslTransport::SslClientInit(Error* e) {
    // Held for the whole set-up, so threads making their first connections together build one
    // context and the others find it ready.
    std::lock_guard<std::mutex> guard(clientContextLock);
    if (clientContext)
        return;
    if (SslOn(2))
        DebugLog::Printf("%s NetSslTransport::SslClientInit - Initializing client CTX structure.\n",
                         Mark());
    const unsigned long runtime = OpenSSL_version_num();
    if (SslOn(1)) {
        StrBuf v;
        FormatSslVersion(v, runtime);
        DebugLog::Printf("%s OpenSSL runtime version %s\n", Mark(), v.Text());
        FormatSslVersion(v, OPENSSL_VERSION_NUMBER);
        DebugLog::Printf("%s OpenSSL compile version %s\n", Mark(), v.Text());
    }
    // The low twelve bits are masked off so that only the release counts: 0x1000000f compares as
    // 0x10000000 and passes.
    if ((runtime & ~0xFFFUL) < 0x10000000UL) {
        e->Set(MsgNetSsl::SslVersion).AddArgCStr("1.0.0");
        return;
    }
    ERR_clear_error();
    if (!OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                          nullptr)) {
        StepFailed(e, "NetSslTransport::SslClientInit OPENSSL_init_ssl");
        e->Set(MsgNetSsl::InitFailed);
        e->Set(MsgNetSsl::CtxFailed).AddArgCStr("the connecting client");
        return;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // Nothing older than TLS 1.2 is negotiated. One branch serves both failures, since
    // SSL_CTX_free accepts null.
    if (!ctx || !SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION)) {
        StepFailed(e, "NetSslTransport::SslClientInit SSL_CTX_new");
        e->Set(MsgNetSsl::CtxFailed).AddArgCStr("the connecting client");
        SSL_CTX_free(ctx);
        return;
    }
    // Partial writes let a long send return after a record, so SendOrReceive can report progress.
    // The moving buffer mode lets a write that had to wait be repeated from another address, as
    // callers may rebuild their buffers between steps.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // No chain verification: the server is judged by its key fingerprint.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // Stored last, so each early return above leaves the pointer null and a later call can try
    // again.
    clientContext = ctx;
}

void NetSslTransport::SslServerInit(Error* e) {
    std::lock_guard<std::mutex> guard(serverContextLock);
    if (serverContext)
        return;
    ERR_clear_error();
    if (!OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                          nullptr)) {
        StepFailed(e, "NetSslTransport::SslServerInit OPENSSL_init_ssl");
        e->Set(MsgNetSsl::InitFailed);
        e->Set(MsgNetSsl::CtxFailed).AddArgCStr("the accepting server");
        return;
    }
    // Normally the endpoint's copy already holds both; they are read here only when either is
    // missing.
    if (!credentials.GetPrivateKey() || !credentials.GetCertificate()) {
        credentials.ReadCredentials(e);
        if (e->Test()) {
            if (SslOn(1)) {
                StrBuf text;
                e->Format(text);
                DebugLog::Printf("%s Failed: %s\n", "NetSslTransport::SslServerInit", text.Text());
            }
            return;
        }
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // The steps run in order and stop at the first failure. The last one checks that the private
    // key belongs to the certificate, so a mismatched pair fails here and not in each handshake.
    if (!ctx || !SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) ||
        SSL_CTX_use_PrivateKey(ctx, credentials.GetPrivateKey()) != 1 ||
        SSL_CTX_use_certificate(ctx, credentials.GetCertificate()) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        StepFailed(e, "NetSslTransport::SslServerInit SSL_CTX_new");
        e->Set(MsgNetSsl::CtxFailed).AddArgCStr("the accepting server");
        SSL_CTX_free(ctx);
        return;
    }
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // On the server side this mode means that clients are not asked for a certificate.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    serverContext = ctx;
}

const char* NetSslTransport::CipherName() const {
    return tls ? SSL_get_cipher_name(tls) : "";
}

// An accepting transport's credentials are the server's own and say nothing of the peer. A
// connecting one has the server's certificate stored there by DoHandshake.
void NetSslTransport::GetPeerFingerprint(StrBuf& out) {
    if (accepted)
        out.Clear();
    else
        out.Assign(credentials.GetFingerprint());
}

// Releases the TLS object but leaves the socket to the caller; SendOrReceive closes it.
void NetSslTransport::HandshakeFailed(Error* e) {
    if (SslOn(1))
        DebugLog::Printf("%s NetSslTransport::DoHandshake In fail error code.\n", Mark());
    Free();
    if (SslOn(1))
        DebugLog::Printf("%s NetSslTransport::DoHandshake failed on %s side.\n", Mark(),
                         accepted ? "server" : "client");
    // A more exact message set earlier stays; this general one covers a failure that left e empty.
    if (!e->Test()) {
        if (accepted)
            e->Set(MsgNetSsl::AcceptFailed).AddArgCStr("");
        else
            e->Set(MsgNetSsl::ConnectFailed).AddArg(parser.Text()).AddArgCStr("");
    }
}

void NetSslTransport::DoHandshake(Error* e) {
    // Calling again after a finished handshake does nothing, so a caller may run it early or leave
    // it to the first SendOrReceive.
    if (tls || socket < 0)
        return;
    SSL_CTX* ctx = accepted ? serverContext : clientContext;
    // Makes the context now if it is not there yet. Testing the pointer again, rather than e,
    // tells whether that worked.
    if (!ctx) {
        if (accepted)
            SslServerInit(e);
        else
            SslClientInit(e);
        ctx = accepted ? serverContext : clientContext;
        if (!ctx) {
            HandshakeFailed(e);
            return;
        }
    }
    lastRead = 1; // a failure below drains the peer at close
    tls = SSL_new(ctx);
    if (!tls) {
        StepFailed(e, "NetSslTransport::DoHandshake SSL_new");
        HandshakeFailed(e);
        return;
    }
    // The accepting side narrows the list to a single suite for TLS 1.2; OpenSSL keeps the TLS 1.3
    // suites in a separate list that this call does not touch.
    if (accepted) {
        const char* suite =
            TunableTable::Get(TUN_SSL_SECONDARY_SUITE) ? "CAMELLIA256-SHA" : "AES256-SHA";
        if (SSL_set_cipher_list(tls, suite) != 1) {
            StepFailed(e, "NetSslTransport::DoHandshake SSL_set_cipher_list");
            HandshakeFailed(e);
            return;
        }
    }
    if (SslOn(4)) {
        DebugLog::Printf("List of Cipher Suites supported:\n");
        const char* name;
        for (int i = 0; (name = SSL_get_cipher_list(tls, i)); ++i)
            DebugLog::Printf("  Priority %d: %s\n", i, name);
    }
    // The socket I/O object does not close the socket; Close does.
    if (SSL_set_fd(tls, socket) != 1) {
        StepFailed(e, "NetSslTransport::DoHandshake SSL_set_fd");
        HandshakeFailed(e);
        return;
    }
    if (accepted)
        SSL_set_accept_state(tls);
    else
        SSL_set_connect_state(tls);
    if (!SslHandshake(e)) {
        HandshakeFailed(e);
        return;
    }
    // The session is up, so a close from here on no longer needs the draining asked for above.
    lastRead = 0;
    if (!accepted) {
        // This call returns a reference of its own, which X509_free below gives back. The stored
        // certificate is what GetPeerFingerprint later answers from.
        X509* peer = SSL_get1_peer_certificate(tls);
        credentials.SetCertificate(peer, e);
        if (peer && SslOn(4)) {
            char name[256];
            DebugLog::Printf("Server certificate:\n");
            X509_NAME_oneline(X509_get_subject_name(peer), name, sizeof name);
            DebugLog::Printf("\t subject: %s\n", name);
            X509_NAME_oneline(X509_get_issuer_name(peer), name, sizeof name);
            DebugLog::Printf("\t issuer: %s\n", name);
        }
        X509_free(peer);
        if (e->Test())
            HandshakeFailed(e);
    }
}

bool NetSslTransport::SslHandshake(Error* e) {
    // Both sides are bounded, so a peer that stalls cannot hold a thread.
    int64_t limit = int64_t(TunableTable::Get(TUN_SSL_CLIENT_TIMEOUT)) * 1000;
    // Both tunables are in seconds and the shorter one wins: a timeout of 30 with a maximum wait
    // of 10 gives 10000 ms. A maximum wait of 0 sets no bound of its own.
    const int maxWait = TunableTable::Get(TUN_NET_MAXWAIT);
    if (maxWait && int64_t(maxWait) * 1000 < limit)
        limit = int64_t(maxWait) * 1000;
    Stopwatch watch;
    watch.Start();
    // Adds the message for this side and returns false, so an exit can report and leave in one
    // statement.
    const auto failed = [&](const StrPtr& text) {
        if (accepted)
            e->Set(MsgNetSsl::AcceptFailed).AddArg(text);
        else
            e->Set(MsgNetSsl::ConnectFailed).AddArg(parser.Text()).AddArg(text);
        return false;
    };
    for (;;) {
        // SSL_get_error looks at this thread's error queue as well as the result, so a leftover
        // entry would turn a plain "try again" into a failure. errno is zeroed for the same
        // reason, being read further down.
        ERR_clear_error();
        errno = 0;
        const int r = SSL_do_handshake(tls);
        if (r == 1)
            return true;
        const int err = SSL_get_error(tls, r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            // The time left is worked out anew on each pass, so a peer that sends a few bytes at a
            // time cannot stretch the limit.
            const int64_t left = limit - watch.ElapsedMs();
            if (left <= 0) {
                if (SslOn(1))
                    DebugLog::Printf("%s NetSslTransport::SslHandshake failed on %s side: %d\n",
                                     Mark(), accepted ? "server" : "client", int(limit));
                failed(StrPtr());
                // Closes the connection alone, as there is no finished session to take leave of;
                // HandshakeFailed then frees the TLS object.
                NetTcpTransport::Close();
                return false;
            }
            int rd = err == SSL_ERROR_WANT_READ, wr = err == SSL_ERROR_WANT_WRITE;
            if (SslOn(2))
                DebugLog::Printf("%s NetSslTransport::SslHandshake %s\n", Mark(),
                                 rd ? "WANT_READ" : "WANT_WRITE");
            // Waits in slices of at most half a second: 120 ms left gives 120000 microseconds,
            // 2000 ms left gives 500000.
            const int us = static_cast<int>(left < 500 ? left * 1000 : 500000);
            if (selector.Select(&rd, &wr, us) < 0) {
                e->SetOsError("select", "socket");
                return false;
            }
            continue;
        }
        if (err == SSL_ERROR_SSL) {
            StrBuf text;
            SslErrorText(text);
            if (SslOn(1))
                DebugLog::Printf("%s Handshake Failed: %s\n", Mark(), text.Text());
            OsError::SetSocketError(0);
            e->SetNetError("ssl handshake", text);
            return failed(StrPtr());
        }
        // The connection itself failed or ended. An errno adds the system's text in brackets; a
        // peer that simply hung up leaves errno 0 and the text empty.
        StrBuf text;
        if (errno) {
            StrBuf sys;
            OsError::GetText(errno, sys);
            text.AppendCStr(" (");
            text.Append(sys);
            text.Extend(')');
        }
        return failed(text);
    }
}

// Returns 1 after one successful read or write, moving the matching pointer, and otherwise waits
// until one succeeds, fails or is given up. The caller calls again for the rest.
int NetSslTransport::SendOrReceive(NetIoPtrs& io, Error* sendError, Error* receiveError) {
    if (socket < 0) {
        if (SslOn(1))
            DebugLog::Printf("%s NetSslTransport::SendOrReceive connection closed, returning w/o "
                             "doing anything.\n",
                             Mark());
        return 0;
    }
    const int maxWait = TunableTable::Get(TUN_NET_MAXWAIT);
    Stopwatch watch;
    if (maxWait)
        watch.Start();
    // The handshake is run by the first step when it was not done before, and its failure is
    // reported through sendError even if the caller only wanted to read.
    if (!tls) {
        DoHandshake(sendError);
        if (sendError->Test() || !tls) {
            Close();
            return 0;
        }
    }
    // Each record is a send of its own: the records of whole messages, and
    // the start of one whose rest follows, leave corked, in whole segments,
    // until the last is written; a stream's records go as written, so the
    // peer deciphers while this side enciphers. A step with nothing to
    // write first lets go of what is held.
    if (corked && !(io.sendFrom < io.sendEnd && !sendError->Test()))
        Cork(false);
    // A read that needs to write, or a write that needs to read, waits for
    // the other direction's readiness.
    bool readWantsWrite = false, writeWantsRead = false;
    for (bool first = true;; first = false) {
        const bool doRead = io.receiveInto < io.receiveEnd && !receiveError->Test();
        const bool doWrite = io.sendFrom < io.sendEnd && !sendError->Test();
        // Both ranges are finished or stopped by an error, so waiting would serve nothing.
        if (!doRead && !doWrite)
            return 0;
        // Bytes of a record already taken in count as well as decrypted ones:
        // the socket no longer shows them as readable.
        const int pending = SSL_has_pending(tls);
        int r = 0, w = 0;
        // The first pass tries the transfer without asking for readiness, which saves a system
        // call when the socket can move bytes at once.
        if (!first) {
            // Watches the direction each operation is really blocked on: after a read that needs
            // to write, w is set on its behalf and r stays off unless a write needs input.
            r = (doRead && !readWantsWrite) || writeWantsRead;
            w = (doWrite && !writeWantsRead) || readWantsWrite;
            // Data held inside the TLS object must not wait for the socket, hence 0. Half a second
            // bounds the wait when a time limit or a keep-alive has to be looked at in between.
            const int us = (doRead && pending)                  ? 0
                           : (maxWait || (doRead && keepAlive)) ? 500000
                                                                : -1;
            if (selector.Select(&r, &w, us) < 0) {
                receiveError->SetOsError("select", "socket");
                return 0;
            }
            // Measured from the start of this call, not from the last wait. With both directions
            // wanted, the expiry is reported as a receive failure.
            if (maxWait && watch.ElapsedMs() >= int64_t(maxWait) * 1000) {
                lastRead = 0;
                if (SslOn(1))
                    DebugLog::Printf("%s SSL SendOrReceive maxwait expired.\n", Mark());
                (doRead ? receiveError : sendError)
                    ->Set(MsgNet::MaxWait)
                    .AddArgCStr(doRead ? "receive" : "send")
                    .AddArgInt(maxWait);
                return 0;
            }
            // Asked after each wait, but only while a read is wanted; a step that only sends does
            // not consult it.
            if (doRead && keepAlive && !keepAlive->IsAlive()) {
                lastRead = 0;
                receiveError->Set(MsgNet::Interrupted);
                return 0;
            }
        }
        // The first pass reads at once only when there is nothing to write:
        // with output waiting, a read that would block costs a system call
        // per record, and the wait below covers input arriving meanwhile.
        if (doRead && ((first && !doWrite) || pending || (readWantsWrite ? w : r))) {
            readWantsWrite = false;
            size_t n = 0;
            ERR_clear_error();
            errno = 0;
            const int ret = SSL_read_ex(tls, io.receiveInto,
                                        static_cast<size_t>(io.receiveEnd - io.receiveInto), &n);
            if (ret == 1) {
                if (SslOn(4))
                    DebugLog::Printf("%s NetSslTransport::SendOrReceive recv %zu bytes\n", Mark(),
                                     n);
                lastRead = 1;
                io.receiveInto += n;
                return 1;
            }
            const int err = SSL_get_error(tls, ret);
            // Neither want is a failure: the loop waits and repeats the read, with the flag
            // choosing which readiness to wait for.
            if (err == SSL_ERROR_WANT_WRITE) {
                readWantsWrite = true;
            } else if (err == SSL_ERROR_ZERO_RETURN) {
                // The peer ended the session properly, so no error is set; peerClosed and the
                // result 0 tell of it.
                peerClosed = true;
                Close();
                return 0;
            } else if (err != SSL_ERROR_WANT_READ) {
                // Comes before Close, whose shutdown could overwrite errno and the error queue
                // that the message is taken from.
                IoFailed(receiveError, "read", "SSL_read encountered an EOF.",
                         MsgNetSsl::ReceiveFailed);
                Close();
                return 0;
            }
        }
        // Holds back while a read waits for output. A write that stopped on input is repeated when
        // the socket is readable, not writable.
        if (doWrite && !readWantsWrite && (first || (writeWantsRead ? r : w))) {
            writeWantsRead = false;
            const size_t length = static_cast<size_t>(io.sendEnd - io.sendFrom);
            // A whole message needs the cork only when it takes more than one record of 16384
            // bytes: 40000 bytes leave as 16384, 16384 and 7232, while 10000 fit in one record.
            if (!corked && (io.sendMore || (io.sendWhole && length > SSL3_RT_MAX_PLAIN_LENGTH)))
                Cork(true);
            size_t n = 0;
            ERR_clear_error();
            errno = 0;
            // With partial writes on, n may be less than length; the pointer advances by n and the
            // next call sends the rest.
            const int ret = SSL_write_ex(tls, io.sendFrom, length, &n);
            if (ret == 1) {
                if (SslOn(4))
                    DebugLog::Printf("%s NetSslTransport send %zu bytes\n", Mark(), n);
                lastRead = 0;
                io.sendFrom += n;
                // Lets go after the last record of a whole message, in the example once 7232 bytes
                // complete the 40000. While sendMore is set the cork stays for the caller's next
                // step.
                if (corked && !io.sendMore && (!io.sendWhole || io.sendFrom == io.sendEnd))
                    Cork(false);
                return 1;
            }
            const int err = SSL_get_error(tls, ret);
            if (err == SSL_ERROR_WANT_READ) {
                writeWantsRead = true;
            } else if (err == SSL_ERROR_ZERO_RETURN) {
                peerClosed = true;
                Close();
                return 0;
            } else if (err != SSL_ERROR_WANT_WRITE) {
                IoFailed(sendError, "write", "SSL_write encountered an EOF.",
                         MsgNetSsl::SendFailed);
                Close();
                return 0;
            }
        }
    }
}

// The flag remembers the socket's state across calls, so the system is asked only when it has to
// change.
void NetSslTransport::Cork(bool on) {
    NetSocket::Cork(socket, on);
    corked = on;
}

// A second call returns at once. The order matters: the closing alert needs both the session and
// an open socket, so the TLS object goes next and the connection last.
void NetSslTransport::Close() {
    if (socket < 0)
        return;
    corked = false;
    if (tls) {
        // Tell the peer this is a proper end, not a truncation; one attempt,
        // since the socket does not block.
        if (SSL_is_init_finished(tls))
            SSL_shutdown(tls);
        Free();
    }
    NetTcpTransport::Close();
}
