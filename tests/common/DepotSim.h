// Runs the depot simulator as a separate process for a test: on a free
// loopback port, with a depot loaded from JSON text, its command log and its
// state dump in a temporary directory of its own.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// The simulator's script below the source tree.
std::string SimulatorScript();

// A simulator process: its pid, the pipe to its standard input (whose end
// stops it) and the port it printed once it listened (0: none).
struct SimulatorProcess {
    pid_t pid = -1;
    int toSim = -1;
    int port = 0;
};

// Starts the simulator with these arguments after its script and waits
// until it prints its port.
SimulatorProcess StartSimulator(const std::vector<std::string>& args);
// Closes its standard input and waits for it to end (again: nothing).
void StopSimulator(SimulatorProcess* sim);

class DepotSim {
public:
    // depotJson may use "@DIR@", which becomes the temporary directory.
    DepotSim(const std::string& depotJson, const std::vector<std::string>& options = {});
    ~DepotSim();
    DepotSim(const DepotSim&) = delete;
    DepotSim& operator=(const DepotSim&) = delete;

    int Port() const { return sim.port; }
    std::string PortText() const { return "127.0.0.1:" + std::to_string(sim.port); }
    const std::string& Dir() const { return dir; }
    // The command log, one JSON object a line.
    std::vector<std::string> LogLines() const;
    // The log lines of the named command.
    std::vector<std::string> Commands(const std::string& name) const;
    // Stops the simulator and returns its state dump.
    std::string Stop();

private:
    std::string dir;
    SimulatorProcess sim;
};
