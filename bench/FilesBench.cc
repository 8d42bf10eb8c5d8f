// Writing and reading 256 MiB through FileSys (binary, local text, and text
// with CRLF line endings) against a plain read/write loop on the same disk, and gzip
// compression through FileSys against zlib's own gzwrite loop (the loop of
// zlib's minigzip). Files go to $TMPDIR (else /tmp).
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "RatioReporter.h"
#include "support/error/Error.h"
#include "support/files/FileSys.h"

namespace {

// One cached text of 256 MiB is moved in chunks of 64 KiB by each routine. Ours writes it through
// a FileSys of the given type and reads it back, and Raw does the same with system calls, so both
// count the size twice. OursGzip and PeerGzip only write, and count the uncompressed size once.
// File names carry the process id, and a file is removed only after its routine's loop.
const size_t fileSize = 256 << 20;
const size_t chunk = 64 << 10;

// An empty TMPDIR counts as unset.
std::string Dir() {
    const char* t = getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

const std::string& Text() {
    static std::string s;
    if (s.empty()) {
        std::mt19937 rng(7);
        s.reserve(fileSize);
        while (s.size() < fileSize) {
            size_t line = 20 + rng() % 80;
            // Stopping one byte short leaves room for the newline, so the text is exactly fileSize
            // long, as the byte counts assume. With 10 bytes left, a line gets at most 9 letters
            // and its newline.
            for (size_t i = 0; i < line && s.size() < fileSize - 1; i++)
                s.push_back(static_cast<char>('a' + rng() % 26));
            s.push_back('\n');
        }
    }
    return s;
}

void Ours(benchmark::State& state, int type) {
    const std::string& data = Text();
    std::string path = Dir() + "/vqfilesbench." + std::to_string(getpid());
    std::vector<char> buf(chunk);
    for (auto _ : state) {
        std::unique_ptr<FileSys> f = FileSys::NewForType(type);
        f->SetPath(StrPtr(path.c_str()));
        f->perms = 1;
        Error e;
        f->Open(1, &e);
        // An error ends the writing early; the same Error runs through both phases and is tested
        // once, after the last Close.
        for (size_t i = 0; i < data.size() && !e.Test(); i += chunk)
            f->Write(data.data() + i, static_cast<int>(std::min(chunk, data.size() - i)), &e);
        f->Close(&e);
        f->Open(0, &e);
        while (f->Read(buf.data(), static_cast<int>(chunk), &e) > 0) {
        }
        f->Close(&e);
        if (e.Test())
            state.SkipWithError("file error");
    }
    unlink(path.c_str());
    // Counts the text's own bytes, once written and once read, even where line endings make the
    // file on disk larger.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fileSize) * 2);
}

void Raw(benchmark::State& state) {
    const std::string& data = Text();
    std::string path = Dir() + "/vqfilesbench.raw." + std::to_string(getpid());
    std::vector<char> buf(chunk);
    for (auto _ : state) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        for (size_t i = 0; i < data.size(); i += chunk)
            if (write(fd, data.data() + i, std::min(chunk, data.size() - i)) < 0)
                state.SkipWithError("write");
        close(fd);
        fd = open(path.c_str(), O_RDONLY);
        while (read(fd, buf.data(), chunk) > 0) {
        }
        close(fd);
    }
    unlink(path.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fileSize) * 2);
}

void OursGzip(benchmark::State& state) {
    const std::string& data = Text();
    std::string path = Dir() + "/vqfilesbench.gz." + std::to_string(getpid());
    for (auto _ : state) {
        std::unique_ptr<FileSys> f = FileSys::NewForType(0x802);
        f->SetPath(StrPtr(path.c_str()));
        f->perms = 1;
        Error e;
        f->Open(1, &e);
        for (size_t i = 0; i < data.size() && !e.Test(); i += chunk)
            f->Write(data.data() + i, static_cast<int>(std::min(chunk, data.size() - i)), &e);
        // Closed before the test, so that an error in finishing the file is reported too.
        f->Close(&e);
        if (e.Test())
            state.SkipWithError("file error");
    }
    unlink(path.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fileSize));
}

void PeerGzip(benchmark::State& state) {
    const std::string& data = Text();
    std::string path = Dir() + "/vqfilesbench.zgz." + std::to_string(getpid());
    for (auto _ : state) {
        gzFile out = gzopen(path.c_str(), "wb");
        for (size_t i = 0; i < data.size(); i += chunk)
            gzwrite(out, data.data() + i, static_cast<unsigned>(std::min(chunk, data.size() - i)));
        // Writes out the compressed data still held by zlib, so it belongs inside the timing.
        gzclose(out);
    }
    unlink(path.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fileSize));
}

} // namespace

// The first run of a process pays for page-cache and allocator warm-up.
BENCHMARK(Raw)->Name("warm-up/268435456")->Iterations(2);
// Raw is registered again beside each type under a matching name, because ratios are formed from
// pairs of names. Three iterations move 1.5 GiB per run.
BENCHMARK_CAPTURE(Ours, binary, 2)->Name("binary-write-read/ours/268435456")->Iterations(3);
BENCHMARK(Raw)->Name("binary-write-read/peer/268435456")->Iterations(3);
BENCHMARK_CAPTURE(Ours, text, 0x0001)->Name("text-write-read/ours/268435456")->Iterations(3);
BENCHMARK(Raw)->Name("text-write-read/peer/268435456")->Iterations(3);
BENCHMARK_CAPTURE(Ours, crlf, 0x3001)->Name("crlf-text-write-read/ours/268435456")->Iterations(3);
BENCHMARK(Raw)->Name("crlf-text-write-read/peer/268435456")->Iterations(3);
BENCHMARK(OursGzip)->Name("gzip-write/ours/268435456")->Iterations(2);
BENCHMARK(PeerGzip)->Name("gzip-write/peer/268435456")->Iterations(2);

VQ_BENCH_MAIN()
