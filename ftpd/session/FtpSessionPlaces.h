// FtpSessionPlaces: the places of the FTP connections one process serves.
// Every connection holds a place from before its greeting to its end. A
// connection that has not logged in holds one of the places kept for such
// connections (half of the places in all); when those are all taken, a new
// connection takes the place of one of them, which is told to end, so that
// connections that never log in cannot keep a real user out. One whose
// login is under way (its user name sent) gives way only when no other is
// left; among those alike, one of an address holding more than its share of
// such places goes first, then the oldest. A burst of logins from one
// address therefore gets in while there are places; a flood, from one
// address or many, turns its own places over, not those of users typing
// their passwords. Sessions that have logged in never give way: they are
// refused only when every place is theirs, or when their address has the
// most sessions allowed to one address.
//
// Process-wide: the one set of places (Process()), guarded by its lock; a
// holder's replacement call runs under that lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "support/text/StrPtr.h"

class FtpSessionPlaces {
public:
    struct Limits {
        // Connections in all (0: no limit); at most half of them, and at
        // least one, may be connections not logged in.
        int maxSessions = 200;
        // Logged-in sessions from one address (0: no limit).
        int maxPerAddress = 0;
        // An address's share of the places of connections not logged in:
        // when those are short, an address holding more gives way first
        // (0: no share).
        int maxPreLoginPerAddress = 16;
    };
    enum class Result { Taken, TooMany, TooManyFromAddress, Replaced };
    using Id = uint64_t;

    static FtpSessionPlaces& Process();

    // A place for a new connection, not logged in; *id names it. When the
    // places for such connections are taken, or all places are, one such
    // connection (chosen as above) gives its place up: its onReplaced runs
    // (under the lock; it must only ask the connection to end). TooMany when
    // logged-in sessions hold every place; TooManyFromAddress when the
    // address has its most logged-in sessions.
    [[nodiscard]] Result TakeForConnection(const StrPtr& address, const Limits& limits,
                                           std::function<void()> onReplaced, Id* id);
    // The connection, not logged in, has sent a user name: its login is
    // under way until it logs in or ends (the login time-out ends it). An id
    // without a place is ignored.
    void LoginStarts(Id id);
    // The connection has logged in: its place becomes a session's. Replaced
    // when it gave its place up meanwhile; TooManyFromAddress when its
    // address has its most logged-in sessions.
    [[nodiscard]] Result LogIn(Id id, const Limits& limits);
    // The connection has ended; an id without a place is ignored.
    void Release(Id id);

    int Count();
    int NotLoggedInCount();

private:
    // How far a connection has come, in the order in which connections not
    // logged in give way.
    enum class Stage { Waiting, LoggingIn, LoggedIn };
    struct Place {
        std::string address;
        Stage stage = Stage::Waiting;
        std::function<void()> onReplaced;
    };

    // The connection not logged in to give way to a new one from
    // newAddress; end() when there is none.
    std::map<Id, Place>::iterator GiveWay(const std::string& newAddress, int share);
    void Remove(std::map<Id, Place>::iterator at);

    std::mutex lock;
    std::map<Id, Place> places; // by age: ids grow
    Id next = 1;
    int notLoggedIn = 0;
    std::map<std::string, int> notLoggedInByAddress;
    std::map<std::string, int> loggedInByAddress;
};
