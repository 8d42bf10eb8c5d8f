#include "ftpd/session/FtpSessionPlaces.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using Result = FtpSessionPlaces::Result;

// One step of a script: a connection (named by one letter) comes from an
// address, sends its user name (User), logs in or ends; `replaced` lists, in order, every
// connection told so far to give its place up.
enum class Op { Connect, User, LogIn, End };
struct Step {
    Op op;
    char who;
    const char* address;
    Result expected;
    const char* replaced;
    int places;      // held after the step
    int notLoggedIn; // of them, not logged in
};

void RunScript(const FtpSessionPlaces::Limits& limits, const std::vector<Step>& steps) {
    FtpSessionPlaces places;
    std::map<char, FtpSessionPlaces::Id> ids;
    std::string replaced;
    int n = 0;
    for (const Step& s : steps) {
        n++;
        Result r = Result::Taken;
        if (s.op == Op::Connect) {
            char who = s.who;
            r = places.TakeForConnection(
                StrPtr(s.address), limits, [&replaced, who] { replaced += who; }, &ids[s.who]);
        } else if (s.op == Op::User) {
            places.LoginStarts(ids[s.who]);
        } else if (s.op == Op::LogIn) {
            r = places.LogIn(ids[s.who], limits);
        } else {
            places.Release(ids[s.who]);
        }
        EXPECT_EQ(r, s.expected) << "step " << n;
        EXPECT_EQ(replaced, s.replaced) << "step " << n;
        EXPECT_EQ(places.Count(), s.places) << "step " << n;
        EXPECT_EQ(places.NotLoggedInCount(), s.notLoggedIn) << "step " << n;
    }
}

} // namespace

TEST(FtpSessionPlaces, HalfThePlacesAreForConnectionsNotLoggedInAndTheOldestGivesWay) {
    FtpSessionPlaces::Limits limits;
    limits.maxSessions = 4;
    limits.maxPreLoginPerAddress = 0;
    RunScript(limits, {
                          {Op::Connect, 'a', "10.0.0.1", Result::Taken, "", 1, 1},
                          {Op::Connect, 'b', "10.0.0.2", Result::Taken, "", 2, 2},
                          // Two places for connections not logged in: a gives way.
                          {Op::Connect, 'c', "10.0.0.3", Result::Taken, "a", 2, 2},
                          {Op::LogIn, 'a', "", Result::Replaced, "a", 2, 2},
                          {Op::LogIn, 'b', "", Result::Taken, "a", 2, 1},
                          {Op::Connect, 'd', "10.0.0.4", Result::Taken, "a", 3, 2},
                          {Op::Connect, 'e', "10.0.0.5", Result::Taken, "ac", 3, 2},
                          {Op::LogIn, 'd', "", Result::Taken, "ac", 3, 1},
                          {Op::Connect, 'f', "10.0.0.6", Result::Taken, "ac", 4, 2},
                          // Every place is held: the oldest not logged in gives way.
                          {Op::Connect, 'g', "10.0.0.7", Result::Taken, "ace", 4, 2},
                          {Op::LogIn, 'f', "", Result::Taken, "ace", 4, 1},
                          {Op::LogIn, 'g', "", Result::Taken, "ace", 4, 0},
                          // Logged-in sessions hold every place: refused.
                          {Op::Connect, 'h', "10.0.0.8", Result::TooMany, "ace", 4, 0},
                          {Op::End, 'b', "", Result::Taken, "ace", 3, 0},
                          {Op::Connect, 'h', "10.0.0.8", Result::Taken, "ace", 4, 1},
                      });
}

TEST(FtpSessionPlaces, ABurstFromOneAddressFillsThePlacesBeforeLogin) {
    FtpSessionPlaces::Limits limits;
    limits.maxSessions = 8;
    limits.maxPreLoginPerAddress = 2;
    // The address's share bounds nothing while places are free.
    RunScript(limits, {
                          {Op::Connect, 'a', "10.0.0.1", Result::Taken, "", 1, 1},
                          {Op::Connect, 'b', "10.0.0.1", Result::Taken, "", 2, 2},
                          {Op::Connect, 'c', "10.0.0.1", Result::Taken, "", 3, 3},
                          {Op::Connect, 'd', "10.0.0.1", Result::Taken, "", 4, 4},
                          {Op::LogIn, 'a', "", Result::Taken, "", 4, 3},
                          {Op::LogIn, 'b', "", Result::Taken, "", 4, 2},
                          {Op::LogIn, 'c', "", Result::Taken, "", 4, 1},
                          {Op::LogIn, 'd', "", Result::Taken, "", 4, 0},
                      });
}

TEST(FtpSessionPlaces, ALoginUnderWayGivesWayOnlyWhenNoOtherIsLeft) {
    FtpSessionPlaces::Limits limits;
    limits.maxSessions = 6;
    limits.maxPreLoginPerAddress = 0;
    RunScript(limits, {
                          {Op::Connect, 'a', "10.0.0.1", Result::Taken, "", 1, 1},
                          {Op::User, 'a', "", Result::Taken, "", 1, 1},
                          {Op::Connect, 'b', "10.0.0.2", Result::Taken, "", 2, 2},
                          {Op::Connect, 'c', "10.0.0.3", Result::Taken, "", 3, 3},
                          // Three places before login: b gives way, though a is
                          // older; then c.
                          {Op::Connect, 'd', "10.0.0.4", Result::Taken, "b", 3, 3},
                          {Op::User, 'd', "", Result::Taken, "b", 3, 3},
                          {Op::Connect, 'e', "10.0.0.5", Result::Taken, "bc", 3, 3},
                          {Op::User, 'e', "", Result::Taken, "bc", 3, 3},
                          // A second user name keeps the login under way; with
                          // every login under way the oldest gives way.
                          {Op::User, 'a', "", Result::Taken, "bc", 3, 3},
                          {Op::Connect, 'f', "10.0.0.6", Result::Taken, "bca", 3, 3},
                          {Op::LogIn, 'a', "", Result::Replaced, "bca", 3, 3},
                          {Op::LogIn, 'd', "", Result::Taken, "bca", 3, 2},
                          // A logged-in session never gives way.
                          {Op::User, 'd', "", Result::Taken, "bca", 3, 2},
                          {Op::Connect, 'g', "10.0.0.7", Result::Taken, "bca", 4, 3},
                          {Op::LogIn, 'e', "", Result::Taken, "bca", 4, 2},
                          {Op::LogIn, 'f', "", Result::Taken, "bca", 4, 1},
                          {Op::LogIn, 'g', "", Result::Taken, "bca", 4, 0},
                      });
}

TEST(FtpSessionPlaces, AnAddressOverItsShareGivesWayFirstAmongThoseAlike) {
    FtpSessionPlaces::Limits limits;
    limits.maxSessions = 10;
    limits.maxPreLoginPerAddress = 2;
    RunScript(limits, {
                          {Op::Connect, 'x', "10.0.0.9", Result::Taken, "", 1, 1},
                          {Op::Connect, 'a', "10.0.0.1", Result::Taken, "", 2, 2},
                          {Op::Connect, 'b', "10.0.0.1", Result::Taken, "", 3, 3},
                          {Op::Connect, 'c', "10.0.0.1", Result::Taken, "", 4, 4},
                          {Op::Connect, 'y', "10.0.0.9", Result::Taken, "", 5, 5},
                          // The places are short: 10.0.0.1 holds three, more than
                          // its share, so its oldest gives way, not the older x.
                          {Op::Connect, 'z', "10.0.0.8", Result::Taken, "a", 5, 5},
                          // 10.0.0.9 holds its share; with the new one it would
                          // hold more: its own oldest gives way.
                          {Op::Connect, 'w', "10.0.0.9", Result::Taken, "ax", 5, 5},
                          {Op::User, 'y', "", Result::Taken, "ax", 5, 5},
                          {Op::User, 'w', "", Result::Taken, "ax", 5, 5},
                          // 10.0.0.9's logins are under way: the oldest other
                          // gives way, though 10.0.0.9 is over its share.
                          {Op::Connect, 'v', "10.0.0.9", Result::Taken, "axb", 5, 5},
                          {Op::User, 'c', "", Result::Taken, "axb", 5, 5},
                          {Op::User, 'z', "", Result::Taken, "axb", 5, 5},
                          {Op::User, 'v', "", Result::Taken, "axb", 5, 5},
                          // Every login under way: 10.0.0.9's oldest goes before
                          // the older c.
                          {Op::Connect, 'u', "10.0.0.6", Result::Taken, "axby", 5, 5},
                      });
}

TEST(FtpSessionPlaces, LoggedInSessionsPerAddressWhenCapped) {
    FtpSessionPlaces::Limits limits;
    limits.maxSessions = 0;
    limits.maxPerAddress = 1;
    RunScript(limits, {
                          {Op::Connect, 'a', "10.0.0.1", Result::Taken, "", 1, 1},
                          {Op::Connect, 'b', "10.0.0.1", Result::Taken, "", 2, 2},
                          {Op::LogIn, 'a', "", Result::Taken, "", 2, 1},
                          // The second login from the address is refused, and so
                          // is a new connection from it.
                          {Op::LogIn, 'b', "", Result::TooManyFromAddress, "", 2, 1},
                          {Op::Connect, 'c', "10.0.0.1", Result::TooManyFromAddress, "", 2, 1},
                          {Op::Connect, 'd', "10.0.0.2", Result::Taken, "", 3, 2},
                          {Op::End, 'a', "", Result::Taken, "", 2, 2},
                          {Op::LogIn, 'b', "", Result::Taken, "", 2, 1},
                      });
}

TEST(FtpSessionPlaces, OnePlaceBeforeLoginEvenWhenThereIsOnlyOne) {
    FtpSessionPlaces::Limits limits;
    limits.maxSessions = 1;
    RunScript(limits, {
                          {Op::Connect, 'a', "10.0.0.1", Result::Taken, "", 1, 1},
                          {Op::Connect, 'b', "10.0.0.1", Result::Taken, "a", 1, 1},
                          {Op::LogIn, 'b', "", Result::Taken, "a", 1, 0},
                          {Op::Connect, 'c', "10.0.0.1", Result::TooMany, "a", 1, 0},
                      });
}
