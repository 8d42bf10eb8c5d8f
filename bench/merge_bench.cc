// A three-way merge of two 100,000-line files with 1% of the lines changed
// (half of the changes on each side, none overlapping), ours against GNU
// `diff3 -m` on the same files in the same run. Ours is the client's side of
// the merge: the blocks the depot server streams go through ClientMerge3
// (base, theirs and result temporaries, three digests, the chunk counts and
// the automatic rule). Prints the time ratio (ours / GNU, below 1.0 is
// faster). diff3 exits 1 when it finds changes it cannot merge (it takes
// changes on adjacent lines as overlapping); that still counts as a run.
#include "client/api/ClientMerge.h"
#include "support/files/FileSys.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr int LineCount = 100000;
std::string workDir;

struct Block {
    int bits;
    std::string data;
};
std::vector<Block> blocks;

std::string PathOf(const std::string& name) {
    return workDir + "/" + name;
}

void WriteText(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

std::string Line(std::mt19937& rng, int id) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%7d: value %08x, weight %u, label item-%u\n", id,
                  static_cast<unsigned>(rng()), static_cast<unsigned>(rng() % 1000),
                  static_cast<unsigned>(rng() % 50000));
    return buf;
}

void Add(int bits, const std::string& data) {
    if (!blocks.empty() && blocks.back().bits == bits)
        blocks.back().data += data;
    else
        blocks.push_back({bits, data});
}

// The three files and the merge blocks the server would send for them:
// unchanged text (15); a line only theirs changed (old line in base and
// yours: 5, new line in theirs and the result: 10); a line only yours
// changed (old line in base and theirs: 3, new line: 12).
void MakeInputs() {
    std::mt19937 rng(20261216);
    std::string base, theirs, yours;
    int fresh = LineCount;
    for (int i = 0; i < LineCount; i++) {
        const std::string l = Line(rng, i);
        base += l;
        const unsigned r = rng() % 200;
        if (r == 0 && i % 2 == 0) {
            const std::string t = Line(rng, fresh++);
            theirs += t;
            yours += l;
            Add(5, l);
            Add(10, t);
        } else if (r == 0) {
            const std::string y = Line(rng, fresh++);
            theirs += l;
            yours += y;
            Add(3, l);
            Add(12, y);
        } else {
            theirs += l;
            yours += l;
            Add(15, l);
        }
    }
    WriteText(PathOf("base"), base);
    WriteText(PathOf("theirs"), theirs);
    WriteText(PathOf("yours"), yours);
}

void Ours(benchmark::State& state) {
    const std::string path = PathOf("yours");
    std::vector<StrBuf> bits;
    for (const Block& b : blocks) {
        bits.emplace_back();
        bits.back().AppendInt(b.bits);
    }
    for (auto _ : state) {
        std::unique_ptr<ClientMerge> m = ClientMerge::Create(
            nullptr, FileType::Text, FileType::Text, FileType::Text, FileType::Text, 1);
        Error e;
        m->Open(StrPtr(path.c_str()), &e, nullptr, 0);
        for (size_t i = 0; i < blocks.size() && !e.Test(); ++i)
            m->Write(StrPtr(blocks[i].data.data(), static_cast<uint32_t>(blocks[i].data.size())),
                     &bits[i], &e);
        m->Close(&e);
        if (e.Test() || m->AutoResolve(MergeSafe) != MergeSkip || !m->GetMergeDigest())
            state.SkipWithError("merge failed");
    }
}

void Gnu(benchmark::State& state) {
    const std::string out = PathOf("gnu-merged");
    std::string y = PathOf("yours"), b = PathOf("base"), t = PathOf("theirs");
    char* argv[] = {
        const_cast<char*>("diff3"), const_cast<char*>("-m"), &y[0], &b[0], &t[0], nullptr};
    for (auto _ : state) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        pid_t pid;
        int status = 0;
        if (posix_spawnp(&pid, "diff3", &actions, nullptr, argv, environ) != 0 ||
            waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) > 1)
            state.SkipWithError("diff3 -m failed");
        posix_spawn_file_actions_destroy(&actions);
    }
}

class TimeReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                seconds[r.benchmark_name()] = r.real_accumulated_time / r.iterations;
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

} // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/vqmergebenchXXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    workDir = tmpl;
    MakeInputs();
    benchmark::RegisterBenchmark("ours/merge3", Ours)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(10);
    benchmark::RegisterBenchmark("gnu/merge3", Gnu)->Unit(benchmark::kMillisecond)->Iterations(10);
    benchmark::Initialize(&argc, argv);
    TimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::string ours = "ours/merge3/iterations:10", gnu = "gnu/merge3/iterations:10";
    if (reporter.seconds.count(ours) && reporter.seconds.count(gnu))
        std::printf("merge3 time ratio ours/gnu %.2f (%zu blocks)\n",
                    reporter.seconds[ours] / reporter.seconds[gnu], blocks.size());
    std::string rm = "rm -rf " + workDir;
    return std::system(rm.c_str()) == 0 ? 0 : 1;
}
