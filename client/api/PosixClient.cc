// Operating-system calls of the client library's console defaults.
#include "client/api/PosixClient.h"

#include <cerrno>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

// Reads standard input, clears typed-ahead input, tests for terminals and handles pipes; a read
// interrupted by a signal is repeated.
int ClientReadStdin(char* buffer, int length) {
    for (;;) {
        ssize_t n = read(0, buffer, static_cast<size_t>(length));
        if (n >= 0 || errno != EINTR)
            return static_cast<int>(n);
    }
}

void ClientDiscardTypeAhead() {
    if (isatty(0))
        tcflush(0, TCIFLUSH);
}

bool ClientAllTerminals() {
    return isatty(0) && isatty(1) && isatty(2);
}

int ClientPipe(int fds[2]) {
    // pipe2 returns -1 on failure and leaves the reason in errno.
    return pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno;
}

void ClientClose(int fd) {
    if (fd >= 0)
        close(fd);
}
