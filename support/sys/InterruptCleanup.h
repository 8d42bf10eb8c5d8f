// InterruptCleanup: the process-wide list of clean-up callbacks (remove
// temporary files, restore the console) that run when the console interrupt
// (SIGINT, and SIGTERM unless the program handles it itself) arrives, after
// which the process ends with exit code -1.
//
// The signal handler only wakes a signal-waiting thread; the callbacks run on
// that thread under the list's mutex, never inside a signal handler. The list
// borrows its arguments: it never frees one.
#pragma once

class InterruptCleanup {
public:
    using Callback = void (*)(void* argument);

    // Puts {callback, argument} at the head of the list; nothing when disabled.
    static void Add(Callback callback, void* argument);
    // Removes the first entry with this argument; nothing when disabled.
    static void Remove(void* argument);

    // Installs the interrupt handler, unless the program installed one of its
    // own for that signal. Runs at start-up; callers that run a child attached
    // to the console call IgnoreInterrupts while it runs and this afterwards.
    static void CatchInterrupts();
    static void IgnoreInterrupts();

    static void SetDisabled(bool disabled);
    static bool IsDisabled();

    // Unless disabled: puts the previous handlers back and runs the callbacks,
    // newest first. Then ends the process with exit code -1.
    [[noreturn]] static void OnInterrupt();

    // The callbacks alone, newest first, without ending the process.
    static void RunCleanups();
};
