#include "ftpd/workspace/WorkspaceGate.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/error/Error.h"

namespace {

// The state directory of a workspace in a directory of its own, removed
// with the object: what two gates share as two processes would.
class JournalFile {
public:
    JournalFile() {
        char templ[] = "/tmp/vqgate-XXXXXX";
        dir = mkdtemp(templ) ? templ : "";
        state = dir + "/.vqftpd-state";
    }
    ~JournalFile() {
        for (const char* name : {"/ann.locks", "/ann.uploads"})
            unlink((state + name).c_str());
        rmdir(state.c_str());
        (void)system(("rm -rf '" + dir + "/aside'").c_str());
        rmdir(dir.c_str());
    }
    const std::string& Dir() const { return dir; }
    const std::string& State() const { return state; }
    [[nodiscard]] bool Share(WorkspaceGate* gate, Error* e) const {
        return gate->ShareAcrossProcesses(StrPtr(state.data(), static_cast<uint32_t>(state.size())),
                                          StrPtr("ann.locks"), StrPtr("ann.uploads"), e);
    }

private:
    std::string dir;
    std::string state;
};

} // namespace

TEST(WorkspaceGate, SessionsOfOneWorkspaceShareOneGate) {
    auto a = WorkspaceGate::ForWorkspace(StrPtr("ftp-ann"), false);
    auto b = WorkspaceGate::ForWorkspace(StrPtr("ftp-ann"), false);
    auto c = WorkspaceGate::ForWorkspace(StrPtr("ftp-Ann"), false);
    auto d = WorkspaceGate::ForWorkspace(StrPtr("ftp-ANN"), true);
    auto e = WorkspaceGate::ForWorkspace(StrPtr("ftp-ann"), true);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_NE(a.get(), c.get());
    EXPECT_EQ(d.get(), e.get());
}

TEST(WorkspaceGate, CommandSequencesRunOneAtATime) {
    auto gate = WorkspaceGate::ForWorkspace(StrPtr("ftp-serial"), false);
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::vector<std::thread> sessions;
    for (int s = 0; s < 4; s++) {
        sessions.emplace_back([&] {
            for (int i = 0; i < 200; i++) {
                WorkspaceHold outer(gate.get());
                WorkspaceHold inner(gate.get()); // nested sequences of one session
                if (inside.fetch_add(1) != 0)
                    overlaps++;
                std::this_thread::yield();
                inside.fetch_sub(1);
            }
        });
    }
    for (auto& t : sessions)
        t.join();
    EXPECT_EQ(overlaps.load(), 0);
    WorkspaceHold none(nullptr);
}

TEST(WorkspaceGate, AHoldWithABoundedWaitGivesUpOnlyWhileAnotherSessionHoldsTheGate) {
    auto gate = WorkspaceGate::ForWorkspace(StrPtr("ftp-bounded"), false);
    const std::chrono::milliseconds wait(20);
    {
        WorkspaceHold own(gate.get());
        WorkspaceHold again(gate.get(), wait); // the same session, nested
        EXPECT_TRUE(again.Held());
    }
    std::promise<void> taken, done;
    std::thread other([&] {
        WorkspaceHold hold(gate.get());
        taken.set_value();
        done.get_future().wait();
    });
    taken.get_future().wait();
    {
        WorkspaceHold busy(gate.get(), wait);
        EXPECT_FALSE(busy.Held());
    }
    done.set_value();
    other.join();
    WorkspaceHold free(gate.get(), wait);
    EXPECT_TRUE(free.Held());
    WorkspaceHold none(nullptr, wait);
    EXPECT_TRUE(none.Held());
}

// Two gates on one lock file stand for two processes serving one
// workspace: the lock of each is the other's to wait for, and a hold that
// comes after the other's counts as a handover.
TEST(WorkspaceGate, TheLockHoldsAgainstAnotherProcessThroughTheLockFile) {
    JournalFile journal;
    WorkspaceGate here, there;
    Error e;
    ASSERT_TRUE(journal.Share(&here, &e));
    ASSERT_TRUE(journal.Share(&there, &e));
    ASSERT_FALSE(e.Test());
    const std::chrono::milliseconds wait(20);
    {
        WorkspaceHold held(&there);
        WorkspaceHold busy(&here, wait);
        EXPECT_FALSE(busy.Held());
    }
    uint64_t before = here.Handovers();
    {
        WorkspaceHold free(&here, wait);
        EXPECT_TRUE(free.Held());
    }
    EXPECT_GT(here.Handovers(), before);
    // Nobody else held it since: no handover.
    before = here.Handovers();
    {
        WorkspaceHold again(&here, wait);
        EXPECT_TRUE(again.Held());
    }
    EXPECT_EQ(here.Handovers(), before);
    // Once the file holds a mark, each side reads and writes it in memory:
    // every turn of the other is still seen, on both sides.
    for (int turn = 0; turn < 3; turn++) {
        const uint64_t thereBefore = there.Handovers();
        {
            WorkspaceHold other(&there, wait);
            EXPECT_TRUE(other.Held());
        }
        EXPECT_GT(there.Handovers(), thereBefore) << "turn " << turn;
        before = here.Handovers();
        {
            WorkspaceHold back(&here, wait);
            EXPECT_TRUE(back.Held());
        }
        EXPECT_GT(here.Handovers(), before) << "turn " << turn;
    }
}

// A process that shared the lock file before an operator removed or
// replaced it holds the workspace on the file at the name, as one that
// opened it afterwards does: each waits for the other's hold.
namespace {

// What an operator's hand does to the lock file.
struct LockFileChange {
    const char* how;
    const char* command; // with %l the lock file, %s the state, %a aside
};
constexpr LockFileChange LockFileChanges[] = {
    {"removed", "rm '%l'"},
    {"moved over", "cp -p '%l' '%l.new' && mv '%l.new' '%l'"},
    {"its directory removed", "rm -r '%s'"},
    {"its directory moved away", "mv '%s' '%a'"},
};

// Runs the change's command on journal's files; its exit status.
int Change(const LockFileChange& c, const JournalFile& journal) {
    std::string command;
    for (const char* p = c.command; *p; p++) {
        if (*p != '%') {
            command += *p;
            continue;
        }
        ++p;
        command += *p == 'l'   ? journal.State() + "/ann.locks"
                   : *p == 's' ? journal.State()
                               : journal.Dir() + "/aside";
    }
    return system(command.c_str());
}

} // namespace

TEST(WorkspaceGate, EveryHoldIsOnTheLockFileAtItsName) {
    for (const LockFileChange& c : LockFileChanges) {
        SCOPED_TRACE(c.how);
        JournalFile journal;
        WorkspaceGate before, after;
        Error e;
        ASSERT_TRUE(journal.Share(&before, &e));
        {
            // Held once on the first file.
            WorkspaceHold first(&before);
        }
        ASSERT_EQ(Change(c, journal), 0);
        ASSERT_TRUE(journal.Share(&after, &e));
        ASSERT_FALSE(e.Test());
        const std::chrono::milliseconds wait(20);
        for (bool beforeHolds : {true, false}) {
            SCOPED_TRACE(beforeHolds ? "the earlier holds" : "the later holds");
            WorkspaceHold held(beforeHolds ? &before : &after);
            WorkspaceHold busy(beforeHolds ? &after : &before, wait);
            EXPECT_FALSE(busy.Held());
        }
    }
}

namespace {

using std::chrono::milliseconds;

// Time that passes only as the waits pause; at each pause the test may act
// (let the other holder go), as the other session would meanwhile.
class TestClock : public WorkspaceGate::Clock {
public:
    std::chrono::steady_clock::time_point Now() override { return start + passed; }
    void Pause(milliseconds d) override {
        passed += d;
        if (onPause)
            onPause(passed);
    }
    milliseconds passed{0};
    std::function<void(milliseconds)> onPause;

private:
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

// The login's and a verb's bound.
constexpr milliseconds Bound(5000);

} // namespace

// Whoever holds the gate (another session of this process, or another
// process through the journal file), a bounded wait ends when its time has
// passed on the gate's clock, and not before: a holder that lets go a
// moment before is waited for.
TEST(WorkspaceGate, ABoundedWaitEndsExactlyWhenItsTimeHasPassed) {
    for (const bool otherProcess : {false, true}) {
        for (const milliseconds heldFor : {Bound + milliseconds(1), Bound - milliseconds(100)}) {
            SCOPED_TRACE(std::string(otherProcess ? "another process" : "another session") +
                         " holds it for " + std::to_string(heldFor.count()) + " ms");
            JournalFile journal;
            WorkspaceGate here, there;
            Error e;
            ASSERT_TRUE(journal.Share(&here, &e));
            ASSERT_TRUE(journal.Share(&there, &e));
            ASSERT_FALSE(e.Test());
            TestClock clock;
            here.SetClock(&clock);

            std::optional<WorkspaceHold> otherProcessHold;
            std::promise<void> taken, letGo;
            std::thread otherSession;
            std::function<void()> release;
            if (otherProcess) {
                otherProcessHold.emplace(&there);
                release = [&] { otherProcessHold.reset(); };
            } else {
                otherSession = std::thread([&] {
                    WorkspaceHold hold(&here);
                    taken.set_value();
                    letGo.get_future().wait();
                });
                taken.get_future().wait();
                release = [&] {
                    letGo.set_value();
                    otherSession.join();
                };
            }
            bool released = false;
            clock.onPause = [&](milliseconds passed) {
                if (!released && passed >= heldFor) {
                    released = true;
                    release();
                }
            };
            const bool held = WorkspaceHold(&here, Bound).Held();
            EXPECT_EQ(heldFor < Bound, held);
            if (held) {
                EXPECT_LT(clock.passed.count(), Bound.count());
            } else {
                EXPECT_EQ(Bound.count(), clock.passed.count());
            }
            if (!released)
                release();
        }
    }
}

// A login holds the gate (bounded) before it knows the journal; it shares
// the workspace inside that hold. The journal's lock comes then, within the
// login's bound, and no hold inside the login waits for it again.
TEST(WorkspaceGate, SharingInsideABoundedHoldKeepsToItsBound) {
    JournalFile journal;
    WorkspaceGate there;
    Error e;
    ASSERT_TRUE(journal.Share(&there, &e));
    {
        WorkspaceGate here;
        TestClock clock;
        here.SetClock(&clock);
        WorkspaceHold otherProcess(&there);
        WorkspaceHold login(&here, Bound);
        ASSERT_TRUE(login.Held());         // nobody of this process holds it
        clock.passed = milliseconds(1200); // the login's depot commands
        EXPECT_FALSE(journal.Share(&here, &e));
        EXPECT_FALSE(e.Test());
        EXPECT_EQ(Bound.count(), clock.passed.count());
        // Not shared: the holds inside order this process's sessions only,
        // and do not wait.
        WorkspaceHold inside(&here);
        EXPECT_TRUE(inside.Held());
        EXPECT_EQ(Bound.count(), clock.passed.count());
    }
    // Once the other process lets go in time, the sharing takes its lock.
    WorkspaceGate here;
    TestClock clock;
    here.SetClock(&clock);
    std::optional<WorkspaceHold> otherProcess(std::in_place, &there);
    clock.onPause = [&](milliseconds passed) {
        if (passed >= milliseconds(3000))
            otherProcess.reset();
    };
    WorkspaceHold login(&here, Bound);
    EXPECT_TRUE(journal.Share(&here, &e));
    EXPECT_FALSE(e.Test());
    EXPECT_LT(clock.passed.count(), Bound.count());
    TestClock thereClock;
    there.SetClock(&thereClock);
    EXPECT_FALSE(WorkspaceHold(&there, Bound).Held());
}

// Byte-range locks belong to an open of the file: two gates on one journal
// stand for two processes. However the outer hold came by the journal's
// lock (shared before it, or inside it as at a login), the end of a hold
// nested in it keeps the lock; only the end of the outer hold lets the other
// process take it.
TEST(WorkspaceGate, TheEndOfANestedHoldKeepsTheLockFromAnotherProcess) {
    for (const bool sharedInside : {false, true}) {
        SCOPED_TRACE(sharedInside ? "shared inside the outer hold" : "shared before it");
        JournalFile journal;
        WorkspaceGate here, there;
        Error e;
        ASSERT_TRUE(journal.Share(&there, &e));
        if (!sharedInside) {
            ASSERT_TRUE(journal.Share(&here, &e));
        }
        TestClock hereClock, thereClock;
        here.SetClock(&hereClock);
        there.SetClock(&thereClock);
        {
            WorkspaceHold outer(&here, Bound);
            ASSERT_TRUE(outer.Held());
            if (sharedInside) {
                ASSERT_TRUE(journal.Share(&here, &e));
            }
            EXPECT_FALSE(WorkspaceHold(&there, milliseconds(0)).Held());
            for (int nested = 0; nested < 2; nested++) {
                {
                    WorkspaceHold inner(&here);
                    WorkspaceHold innermost(&here, Bound);
                    EXPECT_TRUE(innermost.Held());
                }
                EXPECT_FALSE(WorkspaceHold(&there, Bound).Held()) << "after nested hold " << nested;
            }
        }
        EXPECT_TRUE(WorkspaceHold(&there, milliseconds(0)).Held());
    }
}

// A session inside its sequence when its lock file loses its name: another
// process comes in on the file at the name. Before its next depot command
// the holder takes the lock of that file, waiting for the other as a new
// hold of its bound would; past the bound the command must not run.
TEST(WorkspaceGate, ADepotStepOfAHoldWhoseLockFileWentWaitsForTheFileAtTheName) {
    for (const LockFileChange& c : LockFileChanges) {
        for (const bool otherLetsGo : {true, false}) {
            SCOPED_TRACE(std::string(c.how) +
                         (otherLetsGo ? ", the other lets go in time" : ", the other holds on"));
            JournalFile journal;
            WorkspaceGate here, there;
            Error e;
            ASSERT_TRUE(journal.Share(&here, &e));
            TestClock hereClock, thereClock;
            here.SetClock(&hereClock);
            there.SetClock(&thereClock);
            std::optional<WorkspaceHold> sequence(std::in_place, &here, Bound);
            ASSERT_TRUE(sequence->Held());
            // The first command of the sequence.
            EXPECT_TRUE(here.BeforeStep(&e));
            ASSERT_EQ(Change(c, journal), 0);
            ASSERT_TRUE(journal.Share(&there, &e));
            ASSERT_FALSE(e.Test());
            std::optional<WorkspaceHold> other(std::in_place, &there, milliseconds(0));
            ASSERT_TRUE(other->Held()) << "the other process came in on the new file";
            hereClock.passed = milliseconds(4000); // the sequence's commands so far
            hereClock.onPause = [&](milliseconds passed) {
                if (otherLetsGo && passed >= milliseconds(7000))
                    other.reset();
            };
            const bool ordered = here.BeforeStep(&e);
            EXPECT_EQ(otherLetsGo, ordered);
            EXPECT_EQ(!otherLetsGo, e.Test());
            if (ordered) {
                // The whole bound again, from the step on.
                EXPECT_LT(hereClock.passed.count(), (milliseconds(4000) + Bound).count());
                EXPECT_FALSE(WorkspaceHold(&there, milliseconds(0)).Held())
                    << "the holder's next commands keep the other out";
            } else {
                EXPECT_EQ((milliseconds(4000) + Bound).count(), hereClock.passed.count());
                StrBuf text;
                e.Format(text);
                EXPECT_TRUE(text.Contains("another session holds the new one")) << text.Text();
                // Cut: no later command of the sequence runs, at once, even
                // once the other has gone.
                other.reset();
                Error again;
                EXPECT_FALSE(here.BeforeStep(&again));
                EXPECT_TRUE(again.Test());
                EXPECT_EQ((milliseconds(4000) + Bound).count(), hereClock.passed.count());
            }
            other.reset();
            sequence.reset();
            EXPECT_TRUE(WorkspaceHold(&there, milliseconds(0)).Held());
            // A new sequence is whole again.
            WorkspaceHold next(&here, Bound);
            ASSERT_TRUE(next.Held());
            Error fresh;
            EXPECT_TRUE(here.BeforeStep(&fresh));
            EXPECT_FALSE(fresh.Test());
        }
    }
}
