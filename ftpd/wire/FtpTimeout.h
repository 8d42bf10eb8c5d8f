// The limits of a connection's waits: the time-out a transport polls, and
// what a look at the control connection during a transfer found.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "support/sys/TimeValue.h"

#include "client/net/NetEndPoint.h"

// Gives up a transport's wait once the limit has passed since the start, or
// once a deadline has passed; a start of 0 means not started, and the first
// poll starts it.
class FtpTimeout : public KeepAlive {
public:
    // Seconds since the epoch; tests give a clock of their own.
    using Clock = std::function<int64_t()>;

    explicit FtpTimeout(int32_t limitSeconds = 300) : limit(limitSeconds) {}
    ~FtpTimeout() override = default;

    int IsAlive() override;

    void Restart();
    void StartAt(int64_t seconds) { start.seconds = seconds; }
    int32_t Limit() const { return limit; }
    void SetLimit(int32_t seconds) { limit = seconds; }
    // A moment after which every wait ends, whatever the client sends; 0:
    // none.
    void SetDeadline(int64_t seconds) { deadline = seconds; }
    bool PastDeadline() const { return deadline && Now() > deadline; }
    void SetClock(Clock c) { clock = std::move(c); }
    int64_t Now() const { return clock ? clock() : TimeValue::Now(); }
    // From any thread: the next check answers "not alive", so a blocked
    // wait ends at once.
    void Interrupt() { interrupted = true; }
    bool Interrupted() const { return interrupted; }
    // While set, the next check answers "alive" whatever the limits and an
    // interrupt say: for a read of what the system already holds, which
    // does not wait (the transport may check before reading). Once only,
    // so a read that did wait still ends at the next check.
    void SetReadingHeld(bool on) { readingHeld = on; }

private:
    int32_t limit;
    TimeValue start;
    int64_t deadline = 0;
    Clock clock;
    std::atomic<bool> interrupted{false};
    bool readingHeld = false;
};

// What the control connection held while a transfer ran: nothing, a line
// that asks for ABOR, or its end (closed, reset or failed).
enum class FtpTransferEvent { None, Abort, Ended };
