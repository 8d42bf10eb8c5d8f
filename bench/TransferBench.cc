// Workspace file transfers of 256 MiB over TCP loopback. Receive: a C++
// sender plays the depot server and writes the file to a Client through
// "client-OpenFile", "client-WriteFile" (64 KiB each) and "client-CloseFile";
// the peer receives the same bytes on a raw socket and writes them to a file.
// Send: the server asks for the file with "client-SendFile" and reads the
// "write" messages; the peer reads the file and sends it on a raw socket.
// From server level 17 a send carries the file's MD5 digest, and a receive
// with "digest" checks one; those pairs give the peer an MD5 (OpenSSL's) of
// the same bytes, so the ratio shows the transfer path and not the digest.
#include "RatioReporter.h"

#include "client/api/Client.h"
#include "client/api/ClientUser.h"
#include "client/net/NetEndPoint.h"
#include "client/rpc/RpcBuffer.h"
#include "client/rpc/RpcTransport.h"
#include "support/error/Error.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {

// Times four workloads, each as a pair: the client library against plain sockets moving the same
// amount of data. In every iteration the benchmark thread plays one end and a helper thread the
// other, over a new loopback connection, and the helper is joined before the iteration ends. In
// the client runs RunClient blocks the benchmark thread, while the helper takes its Server through
// a fixed order: Accept, Protocol, waiting for the command, the transfer, then release. Chunk,
// Dir, SourceFile and FileDigest build their values on first use and keep them for later runs.
constexpr int64_t kFileSize = 256LL << 20;
// Must divide kFileSize exactly, as the loops step by whole chunks: 268435456 / 65536 gives 4096
// of them.
constexpr int kChunk = 64 << 10;

// Builds the block on the first call and returns the same one afterwards. The file content is this
// block repeated 4096 times, which is why FileDigest can hash it without reading a file. Filling
// it takes no lock, so two threads must not make the first call together.
const std::string& Chunk() {
    static std::string s;
    if (s.empty()) {
        s.resize(kChunk);
        // Keeps the low eight bits of the mix. For i = 200, 200 * 131 is 0x6658 and 200 >> 7 is 1,
        // so the byte is 0x59.
        for (int i = 0; i < kChunk; i++)
            s[i] = static_cast<char>((i * 131) ^ (i >> 7));
    }
    return s;
}

const std::string& Dir() {
    static std::string dir;
    if (dir.empty()) {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char templ[] = "/tmp/vq-bench-xfer-XXXXXX";
        dir = mkdtemp(templ);
    }
    return dir;
}

// The file that the send benchmarks read, written once.
const std::string& SourceFile() {
    static std::string path;
    if (path.empty()) {
        path = Dir() + "/source.bin";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // A short write ends the loop and leaves a smaller file, which SendThroughClient notices
        // when it compares its byte total.
        for (int64_t done = 0; done < kFileSize; done += kChunk)
            if (write(fd, Chunk().data(), kChunk) != kChunk)
                break;
        close(fd);
    }
    return path;
}

// The server side of one connection.
class Server {
public:
    // Port 0 lets the system pick a free port, and the text kept in port is what RunClient
    // connects to. Listening starts here, before the helper thread exists, so the client can
    // connect even if Accept has not been called yet.
    Server() {
        Error e;
        listener = NetEndPoint::Create("127.0.0.1:0", NetEndPoint::AllowNetwork, &e);
        listener->Listen(&e);
        port = listener->GetListenAddress(NetAddrWithPort)->Text();
    }
    // Blocks until the client connects, so it runs on the helper thread while RunClient occupies
    // the other. Send and Receive use conn and need this call first.
    void Accept() {
        Error e;
        conn = std::make_unique<RpcTransport>(listener->Accept(nullptr, &e));
        conn->DoHandshake(&e);
    }
    // Packs one message and flushes it at once, since the caller often waits for an answer next.
    // The callers put "func" last. Errors stay local, and a broken connection shows up as an empty
    // result from Receive.
    void Send(std::initializer_list<std::pair<const char*, StrPtr>> vars) {
        RpcSendBuffer b;
        for (auto& v : vars)
            b.SetVar(v.first, v.second);
        Error re, se;
        conn->SendMessage(&b, &re, &se);
        conn->Flush(&re, &se);
    }
    // The next message's function (empty at the end); data bytes counted.
    std::string Receive(int64_t* dataBytes = nullptr) {
        Error re, se;
        if (conn->ReceiveMessage(in.Body(), &re, &se) != 1)
            return std::string();
        in.Parse(&re);
        // Adds up the "data" length of whatever message arrives, whichever function it names.
        if (dataBytes)
            if (const StrPtr* d = in.Vars().FindVar("data"))
                *dataBytes += d->Length();
        const StrPtr* f = in.Vars().FindVar("func");
        // Copied into a string because the next Receive reuses the same buffer. A message without
        // "func" also gives an empty string, so the callers' loops treat it as the end.
        return f ? std::string(f->Text(), f->Length()) : std::string();
    }
    // Reads and drops messages until the wanted one arrives. An empty result means the stream
    // ended first.
    std::string WaitFor(const std::string& func, int64_t* dataBytes = nullptr) {
        std::string f;
        do
            f = Receive(dataBytes);
        while (!f.empty() && f != func);
        return f;
    }
    // The level goes out as "server2". SendThroughClient passes "16" or "57", which lie on either
    // side of the level where digests begin.
    void Protocol(const char* level = "57") {
        Send({{"xfiles", "7"}, {"server", "2"}, {"server2", level}, {"func", "protocol"}});
    }

    std::unique_ptr<NetEndPoint> listener;
    std::unique_ptr<RpcTransport> conn;
    RpcRecvBuffer in;
    std::string port;
};

// False when the command failed or reported an error.
[[nodiscard]] bool RunClient(Server& server, const char* command) {
    // Keeps tickets and trust in the scratch directory, so a run does not touch the user's own
    // files. Both are set before the Client is built.
    setenv("VQTICKETS", (Dir() + "/tickets").c_str(), 1);
    setenv("VQTRUST", (Dir() + "/trust").c_str(), 1);
    Client client;
    client.SetPort(StrPtr(server.port.c_str()));
    client.SetCharset("none");
    client.SetCwd(StrPtr(Dir().c_str()));
    client.SetServerMode(true);
    ClientUserNULL ui(nullptr);
    Error e;
    client.Connect(&e);
    client.Run(command, &ui);
    // The same Error goes through Connect and Finish, and the result of Finish alone decides
    // success.
    return client.Finish(&e) == 0;
}

// The MD5 of the whole file, as upper-case hex (the digest a server sends).
const std::string& FileDigest() {
    static std::string hex;
    if (hex.empty()) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
        for (int64_t done = 0; done < kFileSize; done += kChunk)
            EVP_DigestUpdate(ctx, Chunk().data(), kChunk);
        unsigned char md[16];
        unsigned n = 0;
        EVP_DigestFinal_ex(ctx, md, &n);
        EVP_MD_CTX_free(ctx);
        static const char* digits = "0123456789ABCDEF";
        for (unsigned i = 0; i < n; i++) {
            // High half first, then the low half: 0xA7 gives digits[10] and digits[7], "A7".
            hex += digits[md[i] >> 4];
            hex += digits[md[i] & 15];
        }
    }
    return hex;
}

void ReceiveThroughClient(benchmark::State& state, bool digest) {
    const std::string target = Dir() + "/received.bin";
    // Computed ahead of the loop even when no digest is sent, so its cost stays out of the timing.
    // It also makes sure Chunk is filled before the sender thread uses it.
    const std::string& sum = FileDigest();
    for (auto _ : state) {
        Server server;
        std::thread sender([&] {
            server.Accept();
            server.Protocol();
            server.WaitFor("user-sync");
            const StrPtr path(target.c_str());
            // The two messages differ only in the "digest" variable. It is left out altogether,
            // not sent empty, when no check is wanted.
            if (digest)
                server.Send({{"path", path},
                             {"handle", "sync"},
                             {"type", "1"},
                             {"perms", "rw"},
                             {"digest", StrPtr(sum.c_str())},
                             {"func", "client-OpenFile"}});
            else
                server.Send({{"path", path},
                             {"handle", "sync"},
                             {"type", "1"},
                             {"perms", "rw"},
                             {"func", "client-OpenFile"}});
            const StrPtr data(Chunk().data(), kChunk);
            for (int64_t done = 0; done < kFileSize; done += kChunk)
                server.Send({{"handle", "sync"}, {"data", data}, {"func", "client-WriteFile"}});
            server.Send({{"handle", "sync"}, {"commit", ""}, {"func", "client-CloseFile"}});
            server.Send({{"func", "release"}});
            // Keeps the helper on the connection until the client has answered the release or the
            // stream has ended.
            server.WaitFor("release2");
        });
        const bool done = RunClient(server, "sync");
        // Join before looking at the result: leaving the loop with a joinable thread would
        // terminate the program, and the thread still refers to server.
        sender.join();
        if (!done) {
            state.SkipWithError("the client's sync failed");
            break;
        }
    }
    unlink(target.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}

void SendThroughClient(benchmark::State& state, const char* level) {
    const std::string& source = SourceFile();
    // Runs on over all iterations and is compared once at the end. Only the reader thread adds to
    // it, and the join makes the value visible here without a lock.
    int64_t received = 0;
    for (auto _ : state) {
        Server server;
        std::thread reader([&] {
            server.Accept();
            server.Protocol(level);
            server.WaitFor("user-submit");
            // The values of "open", "write", "confirm" and "decline" are the function names the
            // client is to call back with. The loop below therefore stops on "dm-Done" or
            // "dm-Failed", and on an empty name if the connection ends.
            server.Send({{"path", StrPtr(source.c_str())},
                         {"handle", "h"},
                         {"type", "1"},
                         {"open", "dm-Open"},
                         {"write", "dm-Write"},
                         {"confirm", "dm-Done"},
                         {"decline", "dm-Failed"},
                         {"func", "client-SendFile"}});
            std::string f;
            do
                f = server.Receive(&received);
            while (!f.empty() && f != "dm-Done" && f != "dm-Failed");
            server.Send({{"func", "release"}});
            server.WaitFor("release2");
        });
        const bool done = RunClient(server, "submit");
        reader.join();
        if (!done) {
            state.SkipWithError("the client's submit failed");
            break;
        }
    }
    // Catches a transfer that came up short although the client reported success. Three iterations
    // must add up to 805306368 bytes.
    if (received != int64_t(state.iterations()) * kFileSize)
        state.SkipWithError("the server did not receive the whole file");
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}

// A connected pair of loopback sockets with the buffers the client uses.
void SocketPair(int& c, int& s) {
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The address is bound with port 0, and getsockname writes the chosen port back into a, which
    // connect then uses.
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(l, 1) < 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) < 0)
        abort();
    c = socket(AF_INET, SOCK_STREAM, 0);
    // The listen queue completes this connection before accept is called, so one thread can do
    // both ends in turn.
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0)
        abort();
    s = accept(l, nullptr, nullptr);
    // Closing the listener does not affect the accepted connection.
    close(l);
}

// send may take only part of the data: if 40000 of 65536 bytes go out, the loop continues with the
// other 25536. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that
// would end the process.
void SendAll(int fd, const char* p, size_t n) {
    while (n) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return;
        p += w;
        n -= size_t(w);
    }
}

// Peer digests: OpenSSL's MD5 over the bytes, or nothing.
struct PeerDigest {
    explicit PeerDigest(bool on) : ctx(on ? EVP_MD_CTX_new() : nullptr) {
        if (ctx)
            EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    }
    // The callers declare the object inside the timed loop, so the final digest step counts
    // towards the iteration. DoNotOptimize keeps the unused result from being dropped.
    ~PeerDigest() {
        if (ctx) {
            unsigned char md[16];
            unsigned n = 0;
            EVP_DigestFinal_ex(ctx, md, &n);
            benchmark::DoNotOptimize(md);
            EVP_MD_CTX_free(ctx);
        }
    }
    void Update(const char* p, size_t n) {
        if (ctx)
            EVP_DigestUpdate(ctx, p, n);
    }
    // Owned by this object and freed in the destructor. Null means no digest, and Update then does
    // nothing.
    EVP_MD_CTX* ctx;
};

void RawReceiveAndWrite(benchmark::State& state, bool digest) {
    const std::string target = Dir() + "/raw-received.bin";
    for (auto _ : state) {
        int c, s;
        SocketPair(c, s);
        std::thread sender([&] {
            for (int64_t done = 0; done < kFileSize; done += kChunk)
                SendAll(s, Chunk().data(), kChunk);
            // Ends the stream, which makes recv return 0 and stops the receiving loop.
            close(s);
        });
        int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string buf(kChunk, '\0');
        ssize_t n;
        PeerDigest md(digest);
        // recv may return less than a full buffer, so only the n bytes that arrived are hashed and
        // written.
        while ((n = recv(c, &buf[0], buf.size(), 0)) > 0) {
            md.Update(buf.data(), size_t(n));
            if (write(fd, buf.data(), size_t(n)) != n)
                break;
        }
        close(fd);
        // Closed before the join, so that if a failed write ended the loop early, the sender's
        // pending send fails instead of blocking forever.
        close(c);
        sender.join();
    }
    unlink(target.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}

void RawReadAndSend(benchmark::State& state, bool digest) {
    const std::string& source = SourceFile();
    for (auto _ : state) {
        int c, s;
        SocketPair(c, s);
        std::thread reader([&] {
            std::string buf(kChunk, '\0');
            // Discards the data. The loop only keeps the socket drained, so that the sending side
            // can go on.
            while (recv(s, &buf[0], buf.size(), 0) > 0) {
            }
            close(s);
        });
        int fd = open(source.c_str(), O_RDONLY);
        // Reads and sends in 4096-byte steps, 65536 of them for the whole file.
        std::string buf(4096, '\0');
        ssize_t n;
        PeerDigest md(digest);
        while ((n = read(fd, &buf[0], buf.size())) > 0) {
            md.Update(buf.data(), size_t(n));
            SendAll(c, buf.data(), size_t(n));
        }
        close(fd);
        // Tells the reader that no more data follows. Without it recv would keep waiting and the
        // join below would never return.
        shutdown(c, SHUT_WR);
        reader.join();
        close(c);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}

} // namespace

// Real time is used because much of the work happens on the helper thread, which the benchmark
// thread's CPU time would miss. Name replaces the generated name, so the "x" is not shown. The
// last argument goes on to the function as its digest flag or level.
#define VQ_XFER(name, fn, ...)                                                                     \
    BENCHMARK_CAPTURE(fn, x, __VA_ARGS__)->Name(name)->UseRealTime()->Iterations(3)
VQ_XFER("receive-file/ours/268435456", ReceiveThroughClient, false);
VQ_XFER("receive-file/peer/268435456", RawReceiveAndWrite, false);
VQ_XFER("receive-file-md5/ours/268435456", ReceiveThroughClient, true);
VQ_XFER("receive-file-md5/peer/268435456", RawReceiveAndWrite, true);
// Level 16 is below the digest threshold, so this pairs with the peer run without MD5. Level 57
// further down pairs with the one that computes it.
VQ_XFER("send-file/ours/268435456", SendThroughClient, "16");
VQ_XFER("send-file/peer/268435456", RawReadAndSend, false);
VQ_XFER("send-file-md5/ours/268435456", SendThroughClient, "57");
VQ_XFER("send-file-md5/peer/268435456", RawReadAndSend, true);

VQ_BENCH_MAIN()
