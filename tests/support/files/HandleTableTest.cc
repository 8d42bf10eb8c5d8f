// Named handles: storing, finding, failure marks and replacement.

#include "support/files/HandleTable.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/files/MsgHandle.h"

namespace {

// Counts live objects, so that a test sees what was deleted.
class Counted : public LastChance {
public:
    // The counter belongs to the test and must outlive each object, including those the table
    // deletes when it goes.
    explicit Counted(int* live) : live_(live) { ++*live_; }
    ~Counted() override { --*live_; }

private:
    int* live_;
};

} // namespace

TEST(HandleTable, EleventhNameIsRefusedAndNothingStored) {
    int live = 0;
    {
        HandleTable t;
        for (int i = 0; i < 10; i++) {
            Error e;
            t.SetHandle(StrPtr(("h" + std::to_string(i)).c_str()), new Counted(&live), &e);
            ASSERT_FALSE(e.Test());
        }
        Error e;
        // On the stack, since a refused object stays the caller's. Had the table kept it, the
        // table would hold a pointer it must not delete.
        Counted extra(&live);
        t.SetHandle("h10", &extra, &e);
        EXPECT_TRUE(e.MatchesId(MsgHandle::TooMany));
        EXPECT_EQ(e.GetSeverity(), E_FATAL);
        EXPECT_EQ(t.GetHandle("h10", nullptr), nullptr);
        // Ten kept objects and the refused one; the refused one goes first at the end of the
        // block, then the table with its ten.
        EXPECT_EQ(live, 11);
    }
    EXPECT_EQ(live, 0); // the table deleted the ten it kept
}

TEST(HandleTable, DeletedObjectIsFoundAsDeletedAndCountsAsAnError) {
    HandleTable t;
    Error e;
    int live = 0;
    auto o = std::make_unique<Counted>(&live);
    t.SetHandle("f", o.get(), &e);
    EXPECT_EQ(t.GetHandle("f", &e), o.get());
    // The object's destructor tells the table, so the name stays known but no longer leads to a
    // dangling pointer.
    o.reset();
    EXPECT_EQ(t.GetHandle("f", &e), nullptr);
    EXPECT_TRUE(e.MatchesId(MsgHandle::Deleted));
    EXPECT_EQ(t.AnyError("f"), 1);
    // Reading the mark clears it, so the second answer is 0.
    EXPECT_EQ(t.AnyError("f"), 0);

    Error miss;
    EXPECT_EQ(t.GetHandle("F", &miss), nullptr); // names are case-sensitive
    EXPECT_TRUE(miss.MatchesId(MsgHandle::NoSuch));
    EXPECT_EQ(t.AnyError("nosuch"), 0);
}

TEST(HandleTable, FailureMarksAddUpUntilRead) {
    HandleTable t;
    Error e;
    int live = 0;
    for (int i = 0; i < 2; i++) {
        auto o = std::make_unique<Counted>(&live);
        t.SetHandle("sync", o.get(), &e);
        // Set after storing: the table picks up the mark when the object is destroyed at the end
        // of each turn. The second turn reuses the name and must not wipe the first mark.
        o->failed = 1;
    }
    EXPECT_NE(t.AnyError("sync"), 0);
    EXPECT_EQ(t.AnyError("sync"), 0);
}

TEST(HandleTable, EntryWithAFailureMarkIsNotReusedUntilRead) {
    HandleTable t;
    Error e;
    int live = 0;
    {
        Counted a(&live);
        a.failed = 1;
        t.SetHandle("a", &a, &e);
    }
    {
        Counted b(&live);
        t.SetHandle("b", &b, &e); // must not take a's entry
    }
    // Reading the mark is what releases the entry of the dead object.
    EXPECT_EQ(t.AnyError("a"), 1);
    Counted c(&live);
    t.SetHandle("c", &c, &e); // a's entry is free now
    EXPECT_EQ(t.FindEntry("a", nullptr), nullptr);
    // The name b is still found though its object is gone, which shows that c went into a's entry
    // and not b's.
    EXPECT_NE(t.FindEntry("b", nullptr), nullptr);
    EXPECT_EQ(t.GetHandle("c", nullptr), &c);
}

TEST(HandleTable, ReplacingALiveHandleDetachesTheOldObject) {
    int live = 0;
    HandleTable t;
    Error e;
    auto old = std::make_unique<Counted>(&live);
    old->failed = 1;
    t.SetHandle("x", old.get(), &e);
    // The table deletes this one, while the replaced object remains the test's to delete.
    Counted* fresh = new Counted(&live);
    t.SetHandle("x", fresh, &e);
    old.reset(); // must leave the new object in place
    EXPECT_EQ(t.GetHandle("x", &e), fresh);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(t.AnyError("x"), 1); // the old object's mark stays with the name
}

TEST(HandleTable, NameIsNeverHeldByTwoEntries) {
    HandleTable t;
    Error e;
    int live = 0;
    auto a = std::make_unique<Counted>(&live);
    auto b = std::make_unique<Counted>(&live);
    t.SetHandle("first", a.get(), &e);
    t.SetHandle("second", b.get(), &e);
    // A free entry now lies ahead of the one named second. Storing must look for the name before
    // taking a free entry, or the name would be held twice.
    a.reset(); // frees the first entry
    Counted c(&live);
    t.SetHandle("second", &c, &e);
    EXPECT_EQ(t.GetHandle("second", nullptr), &c);
    // The replaced object dies late and must not clear the entry that now belongs to c.
    b.reset();
    EXPECT_EQ(t.GetHandle("second", nullptr), &c);
}

namespace {

class Other : public LastChance {};

} // namespace

TEST(HandleTable, PutOwnsGetAnswersOnlyForTheTypePutAndPutFinishesTheOld) {
    int live = 0;
    {
        HandleTable t;
        Error e;
        t.Put("p", std::make_unique<Counted>(&live), &e);
        // Get only lends the pointer; the second Put below destroys the object, so kept must not
        // be used after it.
        Counted* kept = t.Get<Counted>("p", &e);
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(t.Get<Other>("p", &e), nullptr); // another type is no error
        EXPECT_FALSE(e.Test());
        EXPECT_TRUE(t.Holds("p"));
        kept->failed = 1;
        t.Put("p", std::make_unique<Counted>(&live), &e);
        EXPECT_EQ(live, 1); // the first was finished, not leaked
        EXPECT_EQ(t.AnyError("p"), 1);
    }
    EXPECT_EQ(live, 0);
}

TEST(HandleTable, TakenObjectLeavesItsMarkAndHoldsItsEntryUntilItGoes) {
    HandleTable t;
    Error e;
    int live = 0;
    t.Put("t", std::make_unique<Counted>(&live), &e);
    std::unique_ptr<Counted> taken = t.Take<Counted>("t", &e);
    ASSERT_NE(taken, nullptr);
    EXPECT_FALSE(t.Holds("t"));
    // These fill every entry but the one the taken object still holds, so the next Put finds no
    // room.
    for (int i = 0; i < HandleTable::kEntries - 1; i++)
        t.Put(StrPtr(("n" + std::to_string(i)).c_str()), std::make_unique<Other>(), &e);
    ASSERT_FALSE(e.Test());
    t.Put("extra", std::make_unique<Other>(), &e); // the taken one's entry is not free
    EXPECT_TRUE(e.MatchesId(MsgHandle::TooMany));
    // The mark is set after Take and still reaches the table, because the object reports to its
    // entry when destroyed.
    taken->failed = 1;
    taken.reset();
    EXPECT_EQ(t.AnyError("t"), 1);
    EXPECT_EQ(live, 0);
}

TEST(HandleTable, MarkFailedRecordsOneFailureAndFinishesTheKeptObject) {
    HandleTable t;
    Error e;
    int live = 0;
    t.Put("m", std::make_unique<Counted>(&live), &e);
    // The kept object is destroyed at once, and its end must not add a second failure to the one
    // recorded.
    t.MarkFailed("m");
    EXPECT_EQ(live, 0);
    EXPECT_FALSE(t.Holds("m"));
    EXPECT_EQ(t.AnyError("m"), 1);
    EXPECT_EQ(t.AnyError("m"), 0);
}
