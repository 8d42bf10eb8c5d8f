// Unified diffs of two 1,000,000-line files, ours against GNU `diff -u` on
// the same files in the same run: once with 1% of the lines changed at
// scattered places, once with one large block moved. Prints the time ratio
// (ours / GNU, below 1.0 is faster) and both output sizes. Tunable words in
// VQ_BENCH_TUNABLES apply to our side.
#include "support/diff/DiffOutput.h"
#include "support/text/TunableTable.h"
#include "support/files/FileSys.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Creates one base file and two variants in a scratch directory, then times both diff programs on
// each variant. main sets workDir, writes the inputs, registers the runs and executes them. Ours
// and Gnu leave their output sizes in outputSize, and the reporter collects the mean times. main
// then joins the two by name to print the ratios, and deletes the directory.
extern char** environ;

namespace {

constexpr int LineCount = 1000000;
// Empty until main has created the directory. PathOf builds on it, so nothing may ask for a path
// earlier.
std::string workDir;

std::string PathOf(const std::string& name) {
    return workDir + "/" + name;
}

// Adds no line ends, as each string from Line already carries its own.
void WriteLines(const std::string& path, const std::vector<std::string>& lines) {
    FILE* f = std::fopen(path.c_str(), "wb");
    for (const std::string& l : lines)
        std::fwrite(l.data(), 1, l.size(), f);
    std::fclose(f);
}

// The id makes each line unique. With the seven-digit ids used here a line is at most 54
// characters, well within the buffer. The order in which the three rng calls run is up to the
// compiler, so the content can differ between builds.
std::string Line(std::mt19937& rng, int id) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%7d: value %08x, weight %u, label item-%u\n", id,
                  static_cast<unsigned>(rng()), static_cast<unsigned>(rng() % 1000),
                  static_cast<unsigned>(rng() % 50000));
    return buf;
}

void MakeInputs() {
    // The fixed seed makes one build produce the same files on every run.
    std::mt19937 rng(20261215);
    std::vector<std::string> a;
    for (int i = 0; i < LineCount; i++)
        a.push_back(Line(rng, i));
    WriteLines(PathOf("base"), a);

    // 1% of the lines changed: half replaced, a quarter deleted, a quarter
    // with a new line inserted before them.
    std::vector<std::string> scattered;
    // Base lines use ids 0 to 999999, so new lines numbered from 1000000 can never match one of
    // them.
    int fresh = LineCount;
    for (const std::string& l : a) {
        // Four of 400 values change something: about 5000 lines are replaced, 2500 deleted and
        // 2500 get a new line before them.
        unsigned r = rng() % 400;
        if (r == 0 || r == 1)
            scattered.push_back(Line(rng, fresh++));
        else if (r == 2)
            continue;
        else if (r == 3)
            scattered.push_back(Line(rng, fresh++)), scattered.push_back(l);
        else
            scattered.push_back(l);
    }
    WriteLines(PathOf("scattered"), scattered);

    // A tenth of the file moved from near the start to the end.
    std::vector<std::string> moved(a.begin(), a.begin() + 100000);
    moved.insert(moved.end(), a.begin() + 200000, a.end());
    moved.insert(moved.end(), a.begin() + 100000, a.begin() + 200000);
    WriteLines(PathOf("moved"), moved);
}

int64_t FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Keyed by side and variant, such as "ours/moved". Written after each timed loop and read by main
// once all runs are over.
std::map<std::string, int64_t> outputSize;

void Ours(benchmark::State& state, const char* other) {
    std::string out = PathOf(std::string("ours-") + other);
    for (auto _ : state) {
        // New file and diff objects in each iteration, so that reading and analysing both inputs
        // is timed again, as it is for a new diff process.
        std::unique_ptr<FileSys> a = FileSys::NewForType(2), b = FileSys::NewForType(2);
        a->SetPath(StrPtr(PathOf("base").c_str()));
        b->SetPath(StrPtr(PathOf(other).c_str()));
        DiffOptions o;
        o.Parse(StrPtr("u"));
        DiffOutput d;
        Error e;
        d.Analyze(a.get(), b.get(), o, &e);
        d.CreateOutputFile(StrPtr(out.c_str()), &e);
        d.Write(o);
        d.Finish(&e);
        // One Error is passed through the whole sequence, so a single test at the end covers
        // analysis, opening the output and finishing.
        if (e.Test())
            state.SkipWithError("diff failed");
    }
    outputSize[std::string("ours/") + other] = FileSize(out);
}

void Gnu(benchmark::State& state, const char* other) {
    std::string out = PathOf(std::string("gnu-") + other);
    std::string base = PathOf("base"), second = PathOf(other);
    // posix_spawnp wants non-const strings, so the paths point into base and second, which must
    // outlive the loop.
    char* argv[] = {const_cast<char*>("diff"), const_cast<char*>("-u"), &base[0], &second[0],
                    nullptr};
    for (auto _ : state) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Opens the output as descriptor 1 in the child, so no pipe or shell adds to the time.
        // Each iteration truncates the file.
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        pid_t pid;
        int status = 0;
        // diff exits with 1 when the files differ, which is the expected case here, so only codes
        // above 1 count as failure. The order matters: pid and status are valid only after the
        // calls before them succeed.
        if (posix_spawnp(&pid, "diff", &actions, nullptr, argv, environ) != 0 ||
            waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) > 1)
            state.SkipWithError("diff -u failed");
        posix_spawn_file_actions_destroy(&actions);
    }
    outputSize[std::string("gnu/") + other] = FileSize(out);
}

// Keeps each run's mean time so that the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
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
    char tmpl[] = "/tmp/vqdiffbenchXXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    workDir = tmpl;
    // Tunable words such as "diff.slimit1=1000M", to see what a larger cost
    // limit buys.
    if (const char* words = std::getenv("VQ_BENCH_TUNABLES"))
        TunableTable::SetTunables(words);
    // Needs workDir, and must finish before the benchmarks run. Its time is not measured.
    MakeInputs();
    for (const char* other : {"scattered", "moved"}) {
        // Only registers the run. The pointer in other is still good when it executes, because it
        // refers to a string literal.
        benchmark::RegisterBenchmark((std::string("ours/") + other).c_str(), Ours, other)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
        benchmark::RegisterBenchmark((std::string("gnu/") + other).c_str(), Gnu, other)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* other : {"scattered", "moved"}) {
        // The library adds "/iterations:3" to the name because the count is fixed, so this suffix
        // must change along with the Iterations calls above.
        std::string ours = std::string("ours/") + other + "/iterations:3";
        std::string gnu = std::string("gnu/") + other + "/iterations:3";
        // A benchmark filter on the command line can leave out one side, and then there is no
        // ratio to print.
        if (!reporter.seconds.count(ours) || !reporter.seconds.count(gnu))
            continue;
        std::printf("%-10s time ratio ours/gnu %.2f  output bytes ours %lld gnu %lld (%.2f)\n",
                    other, reporter.seconds[ours] / reporter.seconds[gnu],
                    static_cast<long long>(outputSize[std::string("ours/") + other]),
                    static_cast<long long>(outputSize[std::string("gnu/") + other]),
                    static_cast<double>(outputSize[std::string("ours/") + other]) /
                        static_cast<double>(outputSize[std::string("gnu/") + other]));
    }
    std::string rm = "rm -rf " + workDir;
    // The exit code reflects the removal of the scratch directory, not the benchmark results.
    return std::system(rm.c_str()) == 0 ? 0 : 1;
}
