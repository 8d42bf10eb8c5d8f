// Runs the depot simulator as a separate process for a test: on a free
// loopback port, with its message log in a temporary directory of its own.
#pragma once

#include <string>
#include <vector>

#include "tests/common/DepotSim.h"

class SimProcess {
public:
    explicit SimProcess(const std::vector<std::string>& extraArgs = {});
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    int Port() const { return sim.port; }
    const std::string& LogPath() const { return logPath; }
    // The port string that starts the simulator as a command on its
    // standard streams, logging to LogPath().
    std::string PipeCommand() const;
    // The log's lines, one JSON object each.
    std::vector<std::string> LogLines() const;

private:
    std::string dir;
    std::string logPath;
    SimulatorProcess sim;
};
