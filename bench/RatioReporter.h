// RatioReporter: the console report of Google Benchmark, followed by one line
// per pair "ours/peer" giving our throughput as a ratio of the peer's, both
// measured in the same run. Benchmarks are named "<what>/ours/<size>" and
// "<what>/peer/<size>".
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end())
                continue;
            rates[run.benchmark_name()] = it->second.value;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        for (auto& [name, rate] : rates) {
            size_t at = name.find("/ours/");
            if (at == std::string::npos)
                continue;
            std::string peer = name.substr(0, at) + "/peer/" + name.substr(at + 6);
            auto p = rates.find(peer);
            if (p == rates.end() || p->second <= 0)
                continue;
            printf("ratio %-40s %.2fx of the peer (%.0f MB/s against %.0f MB/s)\n", name.c_str(),
                   rate / p->second, rate / 1e6, p->second / 1e6);
        }
    }

private:
    std::map<std::string, double> rates;
};

#define VQ_BENCH_MAIN()                                                                            \
    int main(int argc, char** argv) {                                                              \
        benchmark::Initialize(&argc, argv);                                                        \
        RatioReporter reporter;                                                                    \
        benchmark::RunSpecifiedBenchmarks(&reporter);                                              \
        benchmark::Shutdown();                                                                     \
        return 0;                                                                                  \
    }
