// A test program inside the test binary: when started with VQ_INTERRUPT_FILE
// in its environment it registers a clean-up that removes that file, switches
// echo off on the terminal named by VQ_INTERRUPT_TTY, says "ready" and waits
// for the interrupt. It never returns to the tests.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/sys/ConsoleEchoOff.h"
#include "support/sys/InterruptCleanup.h"

namespace {

void RemoveFile(void* path) {
    unlink(static_cast<const char*>(path));
}

[[noreturn]] void RunInterruptChild(const char* file) {
    if (const char* tty = getenv("VQ_INTERRUPT_TTY")) {
        int fd = open(tty, O_RDWR | O_NOCTTY);
        if (fd < 0 || dup2(fd, 0) < 0)
            _exit(3);
    }
    InterruptCleanup::CatchInterrupts();
    if (getenv("VQ_INTERRUPT_DISABLED"))
        InterruptCleanup::SetDisabled(true);
    int fd = open(file, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        _exit(4);
    close(fd);
    InterruptCleanup::Add(RemoveFile, const_cast<char*>(file));
    ConsoleEchoOff quiet;
    if (write(1, "ready\n", 6) != 6)
        _exit(5);
    for (;;)
        pause();
}

struct StartAsChild {
    StartAsChild() {
        if (const char* file = getenv("VQ_INTERRUPT_FILE"))
            RunInterruptChild(file);
    }
} startAsChild;

} // namespace
