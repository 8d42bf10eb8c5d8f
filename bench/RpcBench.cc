// RPC messages of 64 KiB over TCP loopback between an Rpc and a receiving
// RpcTransport in one process, against raw send/recv of the same bytes on
// the same kind of socket; and with compression, against zlib's own deflate
// rate on the same data; and over TLS against the same plain connection and
// against a bare OpenSSL loop (SSL_write and SSL_read of 64 KiB over loopback
// TCP, TLS 1.3 with AES-256-GCM), the reference for what TLS costs on this
// machine. "rpc-tls" (RPC over TLS as a share of plain RPC) reads against
// "tls-bare-of-tcp" (the bare loop's share of raw TCP): equal shares mean the
// RPC layer adds nothing to what OpenSSL itself costs. "rpc-pingpong" is the
// shape of a session's depot commands: one small call, one small answer, one
// after the other (a login reply, a file's content of 4 KiB), from an Rpc
// against a bare client sending the same bytes in one send, both answered by
// the same bare answerer (the depot's side, not measured).
#include "RatioReporter.h"

#include "client/net/NetEndPoint.h"
#include "client/net/NetTcp.h"
#include "client/rpc/Rpc.h"
#include "client/rpc/RpcTransport.h"
#include "support/error/Error.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>

namespace {

constexpr int messageSize = 64 << 10;

// Text-like data: words from a small vocabulary, so deflate has work to do.
const std::string& Payload() {
    static std::string s;
    if (s.empty()) {
        const char* words[] = {"depot ", "file ", "change ", "//main/", "revision ",
                               "edit ",  "add ",  "submit ", "0123 ",   "client "};
        std::mt19937 rng(7);
        while (s.size() < size_t(messageSize))
            s += words[rng() % 10];
        s.resize(messageSize);
    }
    return s;
}

// A private directory holding a fresh RSA key and self-signed certificate,
// named by VQSSLDIR for the TLS listener.
void MakeCredentials() {
    static std::string dir;
    if (!dir.empty())
        return;
    char templ[] = "/tmp/vq-bench-tls-XXXXXX";
    dir = mkdtemp(templ);
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    X509_gmtime_adj(X509_getm_notBefore(cert), -86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_sign(cert, key, EVP_sha256());
    const std::string k = dir + "/privatekey.txt", c = dir + "/certificate.txt";
    FILE* f = fopen(k.c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
    f = fopen(c.c_str(), "w");
    PEM_write_X509(f, cert);
    fclose(f);
    chmod(k.c_str(), 0600);
    chmod(c.c_str(), 0600);
    X509_free(cert);
    EVP_PKEY_free(key);
    setenv("VQSSLDIR", dir.c_str(), 1);
}

void RpcOverTcp(benchmark::State& state, bool compress, bool tls = false) {
    Error e;
    if (tls)
        MakeCredentials();
    std::unique_ptr<NetEndPoint> listener(NetEndPoint::Create(
        tls ? "ssl:127.0.0.1:0" : "127.0.0.1:0", NetEndPoint::AllowNetwork, &e));
    listener->Listen(&e);
    RpcService service;
    std::string target = listener->GetListenAddress(NetAddrWithPort)->Text();
    if (tls)
        target = "ssl:" + target;
    service.SetEndPoint(target.c_str(), &e);
    Rpc rpc(&service);
    rpc.Connect(&e);
    RpcTransport receiver(listener->Accept(nullptr, &e));
    // Both handshakes at once: the receiver's on a thread of its own.
    std::thread handshake([&] {
        Error he;
        receiver.DoHandshake(&he);
    });
    rpc.DoHandshake(&e);
    handshake.join();
    if (e.Test()) {
        state.SkipWithError("connection failed");
        return;
    }
    if (compress) {
        rpc.SendCompression(&e);
        receiver.RecvCompression(&e);
    }
    std::thread reader([&] {
        Error re;
        RpcRecvBuffer in;
        while (receiver.ReceiveMessage(in.Body(), &re, &re) == 1) {
            in.Parse(&re);
            const StrPtr* f = in.Vars().FindVar(StrPtr("func"));
            if (!f || *f == StrPtr("stop"))
                break;
        }
    });
    const std::string& data = Payload();
    Error sent;
    for (auto _ : state) {
        rpc.SetVar("data", StrPtr(data.data(), uint32_t(data.size())));
        rpc.Invoke("bench-data", &sent);
    }
    rpc.Invoke("stop", &sent);
    if (sent.Test())
        state.SkipWithError("the calls could not be sent");
    rpc.Disconnect();
    reader.join();
    state.SetBytesProcessed(int64_t(state.iterations()) * messageSize);
}

// A connected loopback TCP pair (the sender's and the receiver's socket)
// with large buffers; false (nothing left open) when it cannot be made.
bool LoopbackPair(int* sender, int* receiver) {
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const int c = socket(AF_INET, SOCK_STREAM, 0);
    const int size = 524288;
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        setsockopt(c, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0 ||
        connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(c);
        close(l);
        return false;
    }
    const int s = accept(l, nullptr, nullptr);
    close(l);
    if (s < 0) {
        close(c);
        return false;
    }
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    *sender = c;
    *receiver = s;
    return true;
}

void RawTcp(benchmark::State& state) {
    int c, s;
    if (!LoopbackPair(&c, &s)) {
        state.SkipWithError("no loopback connection");
        return;
    }
    std::thread reader([&] {
        std::string buf(1 << 16, '\0');
        while (recv(s, &buf[0], buf.size(), 0) > 0) {
        }
    });
    // The same bytes as one framed message: header, name, length, value.
    const std::string msg = std::string(5, 'h') + "data" + std::string(5, '\0') + Payload() +
                            std::string(1, '\0') + "func" + std::string(5, '\0') + "bench-data" +
                            std::string(1, '\0');
    for (auto _ : state) {
        size_t done = 0;
        while (done < msg.size()) {
            const ssize_t n = send(c, msg.data() + done, msg.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            done += size_t(n);
        }
    }
    shutdown(c, SHUT_WR);
    reader.join();
    close(c);
    close(s);
    state.SetBytesProcessed(int64_t(state.iterations()) * messageSize);
}

// One framed message: a "data" value, then the function's name, as
// RpcTransport sends it.
std::string Framed(const std::string& value, const char* function) {
    auto var = [](std::string& out, const char* name, const std::string& v) {
        const uint32_t n = uint32_t(v.size());
        out += name;
        out += '\0';
        for (int i = 0; i < 4; ++i)
            out += char((n >> (8 * i)) & 0xff);
        out += v;
        out += '\0';
    };
    std::string body;
    var(body, "data", value);
    var(body, "func", function);
    const uint32_t n = uint32_t(body.size());
    std::string m(5, '\0');
    for (int i = 0; i < 4; ++i)
        m[size_t(i) + 1] = char((n >> (8 * i)) & 0xff);
    m[0] = char(m[1] ^ m[2] ^ m[3] ^ m[4]);
    return m + body;
}

// Reads until n bytes have arrived; false when the connection ended first.
bool RecvAll(int fd, char* p, size_t n) {
    while (n > 0) {
        const ssize_t got = recv(fd, p, n, 0);
        if (got <= 0)
            return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}

// The depot's side of both rows, on bare sockets: reads each message whole
// (its header, then the body it announces) and answers it in one send.
void Answer(int fd, const std::string& answer) {
    std::string in;
    unsigned char header[5];
    while (RecvAll(fd, reinterpret_cast<char*>(header), 5)) {
        const uint32_t n = header[1] | header[2] << 8 | header[3] << 16 | uint32_t(header[4]) << 24;
        in.resize(n);
        if (!RecvAll(fd, &in[0], n) ||
            send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) != ssize_t(answer.size()))
            break;
    }
}

// A call of `size` value bytes and its answer of the same size, per
// iteration, from an Rpc, against the bare answerer.
void RpcPingPong(benchmark::State& state) {
    const std::string value(size_t(state.range(0)), 'v');
    const std::string answer = Framed(value, "release");
    Error e;
    std::unique_ptr<NetEndPoint> listener(
        NetEndPoint::Create("127.0.0.1:0", NetEndPoint::AllowNetwork, &e));
    listener->Listen(&e);
    RpcService service;
    service.SetEndPoint(listener->GetListenAddress(NetAddrWithPort)->Text(), &e);
    Rpc rpc(&service);
    rpc.Connect(&e);
    std::unique_ptr<NetTransport> accepted = listener->Accept(nullptr, &e);
    if (e.Test()) {
        state.SkipWithError("connection failed");
        return;
    }
    const int s = static_cast<NetTcpTransport*>(accepted.get())->GetSocket();
    const int blocking = fcntl(s, F_GETFL) & ~O_NONBLOCK;
    const int on = 1;
    fcntl(s, F_SETFL, blocking);
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread peer([&] { Answer(s, answer); });
    Error sent;
    // The protocol message and its answer, outside the timing.
    rpc.SetVar("data", StrPtr(value.data(), uint32_t(value.size())));
    rpc.Invoke("bench-ping", &sent);
    rpc.Dispatch(0, service.GetDispatcher());
    for (auto _ : state) {
        rpc.SetVar("data", StrPtr(value.data(), uint32_t(value.size())));
        rpc.Invoke("bench-ping", &sent);
        rpc.Dispatch(0, service.GetDispatcher());
    }
    if (sent.Test() || rpc.IsDropped())
        state.SkipWithError("the calls could not be sent");
    rpc.Disconnect();
    peer.join();
    state.SetBytesProcessed(int64_t(state.iterations()) *
                            int64_t(Framed(value, "bench-ping").size() + answer.size()));
}

// The same bytes from a bare client: one send of the whole call, then reads
// until the answer is whole.
void RawPingPong(benchmark::State& state) {
    const std::string value(size_t(state.range(0)), 'v');
    const std::string request = Framed(value, "bench-ping"), answer = Framed(value, "release");
    int c, s;
    if (!LoopbackPair(&c, &s)) {
        state.SkipWithError("no loopback connection");
        return;
    }
    const int on = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread peer([&] { Answer(s, answer); });
    std::string in(answer.size(), '\0');
    for (auto _ : state) {
        if (send(c, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()) ||
            !RecvAll(c, &in[0], in.size())) {
            state.SkipWithError("the exchange failed");
            break;
        }
    }
    shutdown(c, SHUT_WR);
    peer.join();
    close(c);
    close(s);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(request.size() + answer.size()));
}

// OpenSSL by itself: the receiver reads what the sender writes in 64 KiB
// records' worth, with the certificate the RPC listener uses.
void BareTls(benchmark::State& state) {
    MakeCredentials();
    const std::string dir = getenv("VQSSLDIR");
    SSL_CTX* serverCtx = SSL_CTX_new(TLS_server_method());
    SSL_CTX* clientCtx = SSL_CTX_new(TLS_client_method());
    int c = -1, s = -1;
    const bool ready = serverCtx && clientCtx &&
                       SSL_CTX_set_min_proto_version(serverCtx, TLS1_3_VERSION) == 1 &&
                       SSL_CTX_set_min_proto_version(clientCtx, TLS1_3_VERSION) == 1 &&
                       SSL_CTX_set_ciphersuites(clientCtx, "TLS_AES_256_GCM_SHA384") == 1 &&
                       SSL_CTX_use_certificate_file(serverCtx, (dir + "/certificate.txt").c_str(),
                                                    SSL_FILETYPE_PEM) == 1 &&
                       SSL_CTX_use_PrivateKey_file(serverCtx, (dir + "/privatekey.txt").c_str(),
                                                   SSL_FILETYPE_PEM) == 1 &&
                       LoopbackPair(&c, &s);
    if (!ready) {
        state.SkipWithError("no TLS loopback connection");
        SSL_CTX_free(serverCtx);
        SSL_CTX_free(clientCtx);
        return;
    }
    SSL* sender = SSL_new(clientCtx);
    SSL* receiver = SSL_new(serverCtx);
    SSL_set_fd(sender, c);
    SSL_set_fd(receiver, s);
    std::thread reader([&] {
        if (SSL_accept(receiver) != 1)
            return;
        std::string buf(messageSize, '\0');
        while (SSL_read(receiver, &buf[0], int(buf.size())) > 0) {
        }
    });
    const bool connected = SSL_connect(sender) == 1;
    if (connected)
        state.SetLabel(SSL_get_cipher_name(sender));
    const std::string& data = Payload();
    for (auto _ : state) {
        if (!connected || SSL_write(sender, data.data(), int(data.size())) <= 0) {
            state.SkipWithError("the TLS write failed");
            break;
        }
    }
    if (connected)
        SSL_shutdown(sender);
    shutdown(c, SHUT_WR);
    reader.join();
    SSL_free(sender);
    SSL_free(receiver);
    close(c);
    close(s);
    SSL_CTX_free(serverCtx);
    SSL_CTX_free(clientCtx);
    state.SetBytesProcessed(int64_t(state.iterations()) * messageSize);
}

void ZlibDeflate(benchmark::State& state) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, messageSize) + 64, '\0');
    const std::string& data = Payload();
    for (auto _ : state) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z.avail_in = uInt(data.size());
        z.next_out = reinterpret_cast<Bytef*>(&out[0]);
        z.avail_out = uInt(out.size());
        deflate(&z, Z_FULL_FLUSH);
        benchmark::DoNotOptimize(out.data());
    }
    deflateEnd(&z);
    state.SetBytesProcessed(int64_t(state.iterations()) * messageSize);
}

} // namespace

BENCHMARK_CAPTURE(RpcOverTcp, plain, false)->Name("rpc-tcp/ours/65536")->UseRealTime();
BENCHMARK(RawTcp)->Name("rpc-tcp/peer/65536")->UseRealTime();
BENCHMARK_CAPTURE(RpcOverTcp, deflate, true)->Name("rpc-deflate/ours/65536")->UseRealTime();
// TLS against the plain connection measured above, as its own pair.
BENCHMARK_CAPTURE(RpcOverTcp, tls, false, true)->Name("rpc-tls/ours/65536")->UseRealTime();
BENCHMARK_CAPTURE(RpcOverTcp, plain, false, false)->Name("rpc-tls/peer/65536")->UseRealTime();
BENCHMARK(ZlibDeflate)->Name("rpc-deflate/peer/65536")->UseRealTime();
// The reference for TLS: RPC over TLS against the bare OpenSSL loop, and that
// loop's own share of raw TCP.
BENCHMARK_CAPTURE(RpcOverTcp, tls, false, true)->Name("rpc-tls-bare/ours/65536")->UseRealTime();
BENCHMARK(BareTls)->Name("rpc-tls-bare/peer/65536")->UseRealTime();
BENCHMARK(BareTls)->Name("tls-bare-of-tcp/ours/65536")->UseRealTime();
BENCHMARK(RawTcp)->Name("tls-bare-of-tcp/peer/65536")->UseRealTime();
// Small calls each answered before the next, against the bare ping-pong.
BENCHMARK(RpcPingPong)->Name("rpc-pingpong/ours")->Arg(128)->Arg(4096)->UseRealTime();
BENCHMARK(RawPingPong)->Name("rpc-pingpong/peer")->Arg(128)->Arg(4096)->UseRealTime();

VQ_BENCH_MAIN()
