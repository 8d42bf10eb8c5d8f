// Starting and stopping the depot simulator for a test.
#include "tests/common/DepotSim.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

// StartSimulator spawns the script with pipes on its standard input and output and blocks until a
// port can be read back. The write end of the input pipe stays in SimulatorProcess as the means of
// stopping: StopSimulator closes it and then reaps the child. DepotSim builds on both: it writes
// the depot JSON before the start, and reads the state dump after the process has ended.
extern char** environ;

namespace {

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again.
void Replace(std::string& s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

} // namespace

std::string SimulatorScript() {
    return std::string(VQ_SOURCE_DIR) + "/tools/vqdsim/vqdsim.py";
}

SimulatorProcess StartSimulator(const std::vector<std::string>& extra) {
    SimulatorProcess sim;
    int in[2], out[2];
    // Without close-on-exec the child would inherit in[1] as well and, holding a write end itself,
    // never see its input end.
    if (pipe2(in, O_CLOEXEC) != 0)
        return sim;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return sim;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = {"python3", SimulatorScript()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // The pointers lead into args, which must stay unchanged until the spawn.
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    if (posix_spawnp(&sim.pid, "python3", &actions, nullptr, argv.data(), environ) != 0)
        sim.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are closed here so that fscanf below meets the end of output, instead of
    // blocking, if the child exits without printing a port.
    close(in[0]);
    close(out[1]);
    sim.toSim = in[1];
    // The simulator prints its port once it listens.
    FILE* f = fdopen(out[0], "r");
    if (!f) {
        close(out[0]);
        return sim;
    }
    if (std::fscanf(f, "%d", &sim.port) != 1)
        sim.port = 0;
    // This closes out[0] too, which fdopen took over.
    std::fclose(f);
    return sim;
}

void StopSimulator(SimulatorProcess* sim) {
    if (sim->toSim >= 0) {
        close(sim->toSim); // the end of its standard input stops it
        sim->toSim = -1;
    }
    if (sim->pid > 0) {
        int status;
        waitpid(sim->pid, &status, 0);
        sim->pid = -1;
    }
}

DepotSim::DepotSim(const std::string& depotJson, const std::vector<std::string>& options) {
    char templ[] = "/tmp/vqclient-test-XXXXXX";
    dir = mkdtemp(templ);
    std::string json = depotJson;
    Replace(json, "@DIR@", dir);
    // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the simulator starts.
    std::ofstream(dir + "/depot.json") << json;

    std::vector<std::string> args = {
        "--listen", "127.0.0.1:0",      "--depot",       dir + "/depot.json",
        "--dump",   dir + "/dump.json", "--command-log", dir + "/commands.log"};
    args.insert(args.end(), options.begin(), options.end());
    sim = StartSimulator(args);
}

DepotSim::~DepotSim() {
    Stop();
    std::string cmd = "rm -rf '" + dir + "'";
    // rfind at position 0 tests for a prefix, so the removal runs only on a path made from the
    // template.
    if (dir.rfind("/tmp/vqclient-test-", 0) == 0 && std::system(cmd.c_str()) != 0)
        std::perror("rm");
}

std::string DepotSim::Stop() {
    StopSimulator(&sim);
    std::ifstream in(dir + "/dump.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> DepotSim::LogLines() const {
    std::vector<std::string> lines;
    std::ifstream in(dir + "/commands.log");
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> DepotSim::Commands(const std::string& name) const {
    std::vector<std::string> out;
    // The log is matched as text, not parsed, so the single space after the colon matters. The
    // closing quote keeps a name from matching a longer one that starts with it.
    std::string key = "\"command\": \"" + name + "\"";
    for (const std::string& l : LogLines())
        if (l.find(key) != std::string::npos)
            out.push_back(l);
    return out;
}
