// The operating-system calls of the client library's console defaults:
// standard input, terminals and pipes between two children.
#pragma once

// read(2) on standard input; the count read, 0 at its end, -1 on failure.
[[nodiscard]] int ClientReadStdin(char* buffer, int length);
// Discards input typed ahead on a terminal standard input.
void ClientDiscardTypeAhead();
// True when standard input, output and error are all terminals.
bool ClientAllTerminals();
// A pipe whose ends close on exec; 0 or an error number.
[[nodiscard]] int ClientPipe(int fds[2]);
void ClientClose(int fd);
