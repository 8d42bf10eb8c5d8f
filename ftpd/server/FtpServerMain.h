// The entry of the server program, called by main: in console mode with the
// program's arguments, in service mode on the service thread with the
// service's start arguments.
#pragma once

namespace FtpUtil {

// The server program: settings and options, the listener, the accept loop and
// the stop. Answers 0.
[[nodiscard]] int ServerMain(int argc, char** argv);
// Set by the entry point before ServerMain when the program runs as a service
// under the service manager.
void SetServiceMode(bool on);
bool IsServiceMode();

} // namespace FtpUtil
