// ConsoleEchoOff: the termios ECHO switch on standard input.
#include "support/sys/ConsoleEchoOff.h"

#include <termios.h>
#include <unistd.h>

#include "support/sys/InterruptCleanup.h"

ConsoleEchoOff::ConsoleEchoOff() {
    auto mode = std::make_unique<termios>();
    if (tcgetattr(STDIN_FILENO, mode.get()) == 0) {
        termios quiet = *mode;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0)
            saved = std::move(mode);
    }
    InterruptCleanup::Add(RestoreOnInterrupt, this);
}

ConsoleEchoOff::~ConsoleEchoOff() {
    // Unregister first: while the clean-ups run this waits for them, and the
    // process ends before the mode would be restored twice.
    InterruptCleanup::Remove(this);
    Restore();
}

void ConsoleEchoOff::RestoreOnInterrupt(void* self) {
    static_cast<ConsoleEchoOff*>(self)->Restore();
}

void ConsoleEchoOff::Restore() {
    if (saved)
        tcsetattr(STDIN_FILENO, TCSANOW, saved.get());
    // The typed line ended without an echo of its newline.
    ssize_t n = write(STDOUT_FILENO, "\n", 1);
    (void)n;
}
