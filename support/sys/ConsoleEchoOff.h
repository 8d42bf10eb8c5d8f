// ConsoleEchoOff: switches console input echo off while a password is typed,
// and back on when it goes or when the console interrupt arrives.
#pragma once

#include <memory>

struct termios;

class ConsoleEchoOff {
public:
    ConsoleEchoOff();
    ~ConsoleEchoOff();
    ConsoleEchoOff(const ConsoleEchoOff&) = delete;
    ConsoleEchoOff& operator=(const ConsoleEchoOff&) = delete;

    // The interrupt clean-up: restores the mode and ends the typed line. The
    // object belongs to its creator (usually a stack frame) and is not freed.
    static void RestoreOnInterrupt(void* self);

private:
    void Restore();

    std::unique_ptr<termios> saved; // null when standard input is no terminal
};
