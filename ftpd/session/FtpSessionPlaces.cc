// The places of the FTP connections: taking, handing over and releasing.
#include "ftpd/session/FtpSessionPlaces.h"

#include <utility>

namespace {

// An address without an entry counts as zero; looking it up with find leaves no empty entry
// behind.
int CountOf(const std::map<std::string, int>& counts, const std::string& address) {
    auto it = counts.find(address);
    return it == counts.end() ? 0 : it->second;
}

// An entry is erased when its count reaches zero, so the maps hold only addresses that have places
// now and do not grow with every address seen.
void Drop(std::map<std::string, int>* counts, const std::string& address) {
    auto it = counts->find(address);
    if (it != counts->end() && --it->second <= 0)
        counts->erase(it);
}

} // namespace

FtpSessionPlaces& FtpSessionPlaces::Process() {
    static FtpSessionPlaces* places =
        new FtpSessionPlaces; // sessions may outlive exit-time clean-up
    return *places;
}

FtpSessionPlaces::Result FtpSessionPlaces::TakeForConnection(const StrPtr& addressText,
                                                             const Limits& limits,
                                                             std::function<void()> onReplaced,
                                                             Id* id) {
    std::string address(addressText.Text(), addressText.Length());
    // Held from the first count to the last update, so two connections arriving together cannot
    // both take the last place.
    std::lock_guard<std::mutex> hold(lock);
    *id = 0;
    if (limits.maxPerAddress > 0 && CountOf(loggedInByAddress, address) >= limits.maxPerAddress)
        return Result::TooManyFromAddress;
    // A limit of 200 gives 100 places before login; a limit of 1 halves to 0 and is raised to 1; 0
    // stays 0, which means no limit.
    const int preLoginPlaces =
        limits.maxSessions > 0 ? (limits.maxSessions / 2 > 0 ? limits.maxSessions / 2 : 1) : 0;
    if ((preLoginPlaces > 0 && notLoggedIn >= preLoginPlaces) ||
        (limits.maxSessions > 0 && static_cast<int>(places.size()) >= limits.maxSessions)) {
        auto victim = GiveWay(address, limits.maxPreLoginPerAddress);
        if (victim == places.end())
            return Result::TooMany;
        // The call is moved out first, because Remove erases the place that holds it.
        std::function<void()> tell = std::move(victim->second.onReplaced);
        Remove(victim);
        if (tell)
            tell();
    }
    *id = next++;
    Place& place = places[*id];
    place.address = address;
    place.onReplaced = std::move(onReplaced);
    notLoggedIn++;
    notLoggedInByAddress[address]++;
    return Result::Taken;
}

FtpSessionPlaces::Result FtpSessionPlaces::LogIn(Id id, const Limits& limits) {
    std::lock_guard<std::mutex> hold(lock);
    auto it = places.find(id);
    if (it == places.end())
        return Result::Replaced;
    Place& place = it->second;
    // A session that is already logged in keeps its place and is not counted a second time.
    if (place.stage == Stage::LoggedIn)
        return Result::Taken;
    // Checked again here: with a limit of 2, three connections may all have passed
    // TakeForConnection before one logged in. The refused one keeps its place until Release.
    if (limits.maxPerAddress > 0 &&
        CountOf(loggedInByAddress, place.address) >= limits.maxPerAddress)
        return Result::TooManyFromAddress;
    place.stage = Stage::LoggedIn;
    place.onReplaced = nullptr;
    notLoggedIn--;
    Drop(&notLoggedInByAddress, place.address);
    loggedInByAddress[place.address]++;
    return Result::Taken;
}

void FtpSessionPlaces::LoginStarts(Id id) {
    std::lock_guard<std::mutex> hold(lock);
    auto it = places.find(id);
    // Only a waiting place moves on. Setting a logged-in one back would make Remove lower the
    // wrong counts.
    if (it != places.end() && it->second.stage == Stage::Waiting)
        it->second.stage = Stage::LoggingIn;
}

void FtpSessionPlaces::Release(Id id) {
    std::lock_guard<std::mutex> hold(lock);
    auto it = places.find(id);
    if (it != places.end())
        Remove(it);
}

int FtpSessionPlaces::Count() {
    std::lock_guard<std::mutex> hold(lock);
    return static_cast<int>(places.size());
}

int FtpSessionPlaces::NotLoggedInCount() {
    std::lock_guard<std::mutex> hold(lock);
    return notLoggedIn;
}

std::map<FtpSessionPlaces::Id, FtpSessionPlaces::Place>::iterator
FtpSessionPlaces::GiveWay(const std::string& newAddress, int share) {
    // Rank: twice the stage, plus one unless the address is over its share
    // (the new connection counted); the lowest rank gives way, the oldest
    // of it first.
    auto victim = places.end();
    int best = 0;
    for (auto it = places.begin(); it != places.end(); ++it) {
        const Place& place = it->second;
        if (place.stage == Stage::LoggedIn)
            continue;
        int rank = 2 * static_cast<int>(place.stage) + 1;
        // With a share of 16, an address holding 16 is over it when the newcomer comes from there
        // too (17), but not when it comes from elsewhere.
        if (share > 0 &&
            CountOf(notLoggedInByAddress, place.address) + (place.address == newAddress ? 1 : 0) >
                share)
            rank--;
        // The strict comparison keeps the earlier, and so older, place among equal ranks. Nothing
        // ranks below 0, so the search can stop there.
        if (victim == places.end() || rank < best) {
            victim = it;
            best = rank;
            if (rank == 0)
                break;
        }
    }
    return victim;
}

// The caller holds the lock. The counts are lowered before the erase, as the address is read from
// the place itself.
void FtpSessionPlaces::Remove(std::map<Id, Place>::iterator at) {
    if (at->second.stage == Stage::LoggedIn) {
        Drop(&loggedInByAddress, at->second.address);
    } else {
        notLoggedIn--;
        Drop(&notLoggedInByAddress, at->second.address);
    }
    places.erase(at);
}
