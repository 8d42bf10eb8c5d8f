// Starting and stopping the depot simulator for a test.
#include "SimProcess.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

std::string SimProcess::Script() {
    return std::string(VQ_SOURCE_DIR) + "/tools/vqdsim/vqdsim.py";
}

SimProcess::SimProcess(const std::vector<std::string>& extraArgs) {
    char templ[] = "/tmp/vqdsim-test-XXXXXX";
    dir = mkdtemp(templ);
    logPath = dir + "/messages.log";
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string script = Script();
    std::vector<std::string> args = {"python3", script, "--log", logPath};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    toSim = in[1];
    // The simulator prints its port once it listens.
    FILE* f = fdopen(out[0], "r");
    if (f) {
        if (std::fscanf(f, "%d", &port) != 1)
            port = 0;
        std::fclose(f);
    }
}

SimProcess::~SimProcess() {
    if (toSim >= 0)
        close(toSim); // end of its standard input stops it
    if (pid > 0) {
        int status;
        waitpid(pid, &status, 0);
    }
    std::remove(logPath.c_str());
    rmdir(dir.c_str());
}

std::string SimProcess::PipeCommand() const {
    return "rsh:python3 " + Script() + " --stdio --log " + logPath;
}

std::vector<std::string> SimProcess::LogLines() const {
    std::vector<std::string> lines;
    std::ifstream in(logPath);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}
