// Md5Digest against OpenSSL's EVP MD5 on 1 KiB and 16 MiB inputs.
#include <openssl/evp.h>

#include <random>
#include <string>

#include "RatioReporter.h"
#include "support/files/Md5Digest.h"

namespace {

// Both implementations hash the same seeded random bytes, at each size given by Arg. Input keeps
// one string per size in a map, whose references stay valid when further sizes are added, and
// fills it before the timed loop. Ours builds a new Md5Digest in each iteration, while Peer
// restarts one context, keeping its allocation outside the loop.
const std::string& Input(size_t n) {
    static std::map<size_t, std::string> inputs;
    std::string& s = inputs[n];
    if (s.size() != n) {
        std::mt19937 rng(5);
        s.resize(n);
        for (auto& c : s)
            c = char(rng());
    }
    return s;
}

void Ours(benchmark::State& state) {
    const std::string& in = Input(size_t(state.range(0)));
    unsigned char out[16];
    for (auto _ : state) {
        Md5Digest md5;
        md5.Update(in.data(), in.size());
        md5.FinalBytes(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void Peer(benchmark::State& state) {
    const std::string& in = Input(size_t(state.range(0)));
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const EVP_MD* md = EVP_md5();
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, in.data(), in.size());
        EVP_DigestFinal_ex(ctx, out, &n);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

} // namespace

// The argument is appended to the name, so md5/ours/1024 pairs with md5/peer/1024.
BENCHMARK(Ours)->Name("md5/ours")->Arg(1024);
BENCHMARK(Peer)->Name("md5/peer")->Arg(1024);
BENCHMARK(Ours)->Name("md5/ours")->Arg(16 << 20);
BENCHMARK(Peer)->Name("md5/peer")->Arg(16 << 20);

VQ_BENCH_MAIN()
