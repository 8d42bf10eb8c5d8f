#include "ftpd/workspace/WorkspaceGate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "support/error/Error.h"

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

TEST(WorkspaceGate, UploadsAreTrackedPerSession) {
    auto gate = WorkspaceGate::ForWorkspace(StrPtr("ftp-uploads"), false);
    int one = 0, two = 0;
    EXPECT_TRUE(gate->BeginUpload(StrPtr("/ws/a"), &one));
    EXPECT_FALSE(gate->BeginUpload(StrPtr("/ws/a"), &two));
    EXPECT_TRUE(gate->BeginUpload(StrPtr("/ws/b"), &two));
    EXPECT_TRUE(gate->UploadByOther(StrPtr("/ws/a"), &two));
    EXPECT_FALSE(gate->UploadByOther(StrPtr("/ws/a"), &one));
    EXPECT_TRUE(gate->AnyUploadByOther(&one));
    gate->EndUpload(StrPtr("/ws/b"), &two);
    EXPECT_FALSE(gate->AnyUploadByOther(&one));
    EXPECT_TRUE(gate->AnyUploadByOther(&two));
    gate->EndAllUploads(&one);
    EXPECT_FALSE(gate->AnyUploadByOther(&two));
    EXPECT_TRUE(gate->BeginUpload(StrPtr("/ws/a"), &two));
}

TEST(WorkspaceGate, UploadsBelowADirectoryAreThoseOfItsFiles) {
    auto gate = WorkspaceGate::ForWorkspace(StrPtr("ftp-below"), false);
    int one = 0, two = 0;
    EXPECT_TRUE(gate->BeginUpload(StrPtr("/ws/docs/sub/a.txt"), &one));
    struct Case {
        const char* dir;
        const void* asking;
        bool below;
    };
    for (const Case& c : {Case{"/ws/docs", &two, true}, Case{"/ws/docs/", &two, true},
                          Case{"/ws/docs/sub", &two, true}, Case{"/ws/docs", &one, false},
                          Case{"/ws/doc", &two, false}, Case{"/ws/docs/sub/a.txt", &two, false},
                          Case{"/ws/docs2", &two, false}})
        EXPECT_EQ(gate->UploadByOtherBelow(StrPtr(c.dir), c.asking), c.below) << c.dir;
    gate->EndAllUploads(&one);
    EXPECT_FALSE(gate->UploadByOtherBelow(StrPtr("/ws/docs"), &two));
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

// Two gates on one journal file stand for two processes serving one
// workspace: the lock of each is the other's to wait for, and a hold that
// comes after the other's counts as a handover.
TEST(WorkspaceGate, TheLockHoldsAgainstAnotherProcessThroughTheJournalFile) {
    char templ[] = "/tmp/vqgate-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::string journal = std::string(templ) + "/.ann.vqftpd-uploads";
    const StrPtr path(journal.data(), static_cast<uint32_t>(journal.size()));
    WorkspaceGate here, there;
    Error e;
    here.ShareAcrossProcesses(path, &e);
    there.ShareAcrossProcesses(path, &e);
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
    unlink(journal.c_str());
    rmdir(templ);
}
