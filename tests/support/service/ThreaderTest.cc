// Tests of Threader, MultiThreader and the thread list.
#include "support/service/Threader.h"

#include "support/service/Logger.h"
#include "support/service/ProcessObjects.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace {

// A gate that jobs wait at and tests open, and a count of jobs destroyed.
struct Board {
    // Guards the fields below. Jobs and tests change them while holding it and then notify cv, so
    // a waiter cannot miss a change.
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int started = 0;
    int destroyed = 0;
    int frozenSeen = 0;

    // The pointer to member lets one wait serve both started and destroyed. There is no time-out,
    // so a count that stays below n blocks the test.
    void WaitFor(int Board::*field, int n) {
        std::unique_lock<std::mutex> hold(m);
        cv.wait(hold, [&] { return this->*field >= n; });
    }
    // The gate stays open: a job that arrives later finds open set and passes without waiting.
    void Open() {
        std::lock_guard<std::mutex> hold(m);
        open = true;
        cv.notify_all();
    }
};

class Job : public Thread {
public:
    // Neither the board nor the counter is owned, so both must outlive the job. A job made with
    // wait set finishes only after Board::Open.
    Job(Board* b, bool wait, Threader* counter = nullptr)
        : board(b), wait(wait), counter(counter) {}
    // Notifying while the lock is held keeps a test in WaitFor from returning, and so from
    // destroying the board, before notify_all is done.
    ~Job() override {
        std::lock_guard<std::mutex> hold(board->m);
        ++board->destroyed;
        board->cv.notify_all();
    }
    void Run() override {
        if (counter)
            countInside = counter->GetThreadCount();
        std::unique_lock<std::mutex> hold(board->m);
        ++board->started;
        board->cv.notify_all();
        if (wait)
            board->cv.wait(hold, [&] { return board->open; });
        // Read after the gate, with the lock held again, so a freeze that came while the job
        // waited is counted.
        if (IsFrozen())
            ++board->frozenSeen;
    }
    // Static because the job is already deleted when the test reads it; -1 means that no job has
    // stored a count.
    static int countInside;

private:
    Board* board;
    bool wait;
    Threader* counter;
};
int Job::countInside = -1;

class Listener : public Process {
public:
    void Cancel() override { ++cancels; }
    int cancels = 0;
};

} // namespace

TEST(Threader, InLineJobsRunOnTheCallingThreadAndAreDeleted) {
    Listener listener;
    std::unique_ptr<Threader> t = Threader::Create(0, &listener);
    EXPECT_EQ(t.get(), Threader::Current());
    Board board;
    t->Launch(std::make_unique<Job>(&board, false, t.get()));
    // The job counts itself while it runs, giving 1. Launch returns only after running and
    // deleting it, so the next checks need no wait.
    EXPECT_EQ(1, Job::countInside);
    EXPECT_EQ(0, t->GetThreadCount());
    EXPECT_EQ(1, board.destroyed);
    t->SuspendRemaining(); // nothing to do in-line
    t.reset();
    EXPECT_EQ(nullptr, Threader::Current());
}

TEST(Threader, CancelAndRestartStopTheListener) {
    for (int mode : {0, 1, 2, 3}) {
        Listener listener;
        std::unique_ptr<Threader> t = Threader::Create(mode, &listener);
        // Mode 0 gives the in-line launcher, and modes 1 to 3 each give a MultiThreader.
        EXPECT_EQ(mode != 0, dynamic_cast<MultiThreader*>(t.get()) != nullptr);
        t->Restart();
        EXPECT_TRUE(t->IsRestarted());
        EXPECT_FALSE(t->IsCancelled());
        t->Cancel();
        EXPECT_TRUE(t->IsCancelled());
        // Restart and Cancel each reach the listener once, so 1 + 1 = 2.
        EXPECT_EQ(2, listener.cancels);
    }
}

TEST(Threader, AStopBeforeAnyLauncherCancelsTheNextOneOnly) {
    ASSERT_EQ(nullptr, Threader::Current());
    // With no launcher to stop, the request is kept; the next Create takes it up and cancels its
    // listener at once.
    Threader::CancelCurrent();
    Listener first;
    std::unique_ptr<Threader> t = Threader::Create(1, &first);
    EXPECT_TRUE(t->IsCancelled());
    EXPECT_EQ(1, first.cancels);
    // Assignment alone would create the second launcher before destroying the first.
    t.reset();
    Listener second;
    t = Threader::Create(1, &second);
    EXPECT_FALSE(t->IsCancelled());
    Threader::CancelCurrent();
    EXPECT_TRUE(t->IsCancelled());
    EXPECT_EQ(1, second.cancels);
}

TEST(MultiThreader, AHundredParallelJobsBringTheCountBackToZero) {
    Listener listener;
    std::unique_ptr<Threader> t = Threader::Create(1, &listener);
    Board board;
    // Each job waits at the gate, so all 100 are alive together when the count is read.
    for (int i = 0; i < 100; ++i)
        t->Launch(std::make_unique<Job>(&board, true));
    board.WaitFor(&Board::started, 100);
    EXPECT_EQ(100, t->GetThreadCount());
    board.Open();
    board.WaitFor(&Board::destroyed, 100); // a job is deleted after leaving the list
    EXPECT_EQ(0, t->GetThreadCount());
    EXPECT_TRUE(MultiThreader::List()->IsEmpty());
    EXPECT_EQ(0, board.frozenSeen);
}

TEST(MultiThreader, ALaunchedJobIsListedBeforeItRuns) {
    Listener listener;
    std::unique_ptr<Threader> t = Threader::Create(2, &listener);
    Board board;
    {
        std::lock_guard<std::mutex> hold(board.m); // the job cannot start its body yet
        t->Launch(std::make_unique<Job>(&board, true));
        EXPECT_EQ(1, t->GetThreadCount());
    }
    // The block above has released board.m by now; Open locks the same mutex and would deadlock
    // inside it.
    board.Open();
    board.WaitFor(&Board::destroyed, 1);
    EXPECT_EQ(0, t->GetThreadCount());
}

TEST(MultiThreader, EmptyListAtTheEndSuspendsAndLogsNothing) {
    Listener listener;
    std::unique_ptr<Threader> t = Threader::Create(1, &listener);
    t->Restart();
    testing::internal::CaptureStderr();
    t->SuspendRemaining();
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    // With no job left the restart stands; it is not turned into a cancel.
    EXPECT_FALSE(t->IsCancelled());
}

TEST(MultiThreader, RestartWithSessionsRunningIsDowngradedAndTheyAreFrozen) {
    Listener listener;
    std::unique_ptr<Threader> t = Threader::Create(1, &listener);
    Board board;
    t->Launch(std::make_unique<Job>(&board, true));
    t->Launch(std::make_unique<Job>(&board, true));
    board.WaitFor(&Board::started, 2);
    t->Restart();
    ProcessLogger().SetTag("vqftpd");
    testing::internal::CaptureStderr();
    // Both jobs are blocked at the gate here, so this call marks them frozen and returns without
    // waiting for them to end.
    t->SuspendRemaining();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0u, log.find("vqftpd warning:\n\tVorquill Server ")) << log;
    EXPECT_NE(std::string::npos, log.find(" pid " + std::to_string(getpid()) +
                                          ", downgrading restart to a shutdown.\n"))
        << log;
    EXPECT_TRUE(t->IsCancelled());
    board.Open();
    board.WaitFor(&Board::destroyed, 2);
    // Frozen is a mark, not a halt: both jobs still run on after Open and each reports having seen
    // it.
    EXPECT_EQ(2, board.frozenSeen);
}

TEST(NtThreadList, AddRemoveAndCount) {
    NtThreadList list;
    Board board;
    // The list holds plain pointers and does not delete these stack objects. The board is declared
    // first because their destructors use it.
    Job a(&board, false), b(&board, false), c(&board, false);
    EXPECT_TRUE(list.IsEmpty());
    list.AddThread(&a, 1);
    list.AddThread(&b, 2);
    list.AddThread(&c, 3);
    EXPECT_EQ(3, list.GetCount());
    // The result is the number of entries removed: 1 for a listed thread, 0 when it is already
    // gone.
    EXPECT_EQ(1, list.RemoveThread(&b));
    EXPECT_EQ(0, list.RemoveThread(&b));
    // Only threads still listed are marked, so b stays unfrozen. They also stay on the list, which
    // is why a and c can be removed afterwards.
    list.SuspendAll();
    EXPECT_TRUE(a.IsFrozen());
    EXPECT_FALSE(b.IsFrozen());
    EXPECT_TRUE(c.IsFrozen());
    EXPECT_EQ(1, list.RemoveThread(&a));
    EXPECT_EQ(1, list.RemoveThread(&c));
    EXPECT_TRUE(list.IsEmpty());
}
