// Starting and stopping the depot simulator for a test.
#include "SimProcess.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

// Gives a test a simulator whose message log lies in a fresh temporary directory, and ends that
// process before it removes the log and the directory. LogLines reads the log anew from its start
// at each call.
SimProcess::SimProcess(const std::vector<std::string>& extraArgs) {
    char templ[] = "/tmp/vqdsim-test-XXXXXX";
    dir = mkdtemp(templ);
    logPath = dir + "/messages.log";
    std::vector<std::string> args = {"--log", logPath};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    sim = StartSimulator(args);
}

SimProcess::~SimProcess() {
    StopSimulator(&sim);
    std::remove(logPath.c_str());
    // rmdir removes only an empty directory, so the log has to go first.
    rmdir(dir.c_str());
}

std::string SimProcess::PipeCommand() const {
    return "rsh:python3 " + SimulatorScript() + " --stdio --log " + logPath;
}

std::vector<std::string> SimProcess::LogLines() const {
    std::vector<std::string> lines;
    std::ifstream in(logPath);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}
