// View maps: the public face of the view tables.

#include "support/map/ViewMap.h"

// Keeps view lines in a rule table and answers translations and joins from it. A successful insert
// only marks the table as changed; the next translation or join disambiguates it first, and a
// failure there is kept and returned until another line goes in. The mark reader touches no view:
// its type and remaining text are what an insert takes.
ViewLineMark ReadViewLineMark(const StrPtr& left) {
    ViewLineMark mark;
    mark.side = left;
    if (left.Length() && (left[0] == '-' || left[0] == '+')) {
        mark.type = left[0] == '-' ? 1 : 2;
        mark.side = StrPtr(left.Text() + 1, left.Length() - 1);
    }
    return mark;
}

ViewMap::ViewMap() : table_(std::make_unique<MapRuleTable>()) {}
ViewMap::~ViewMap() = default;

void ViewMap::Insert(const StrPtr& left, const StrPtr& right, int type, Error* e) {
    int kind = type == 1 ? MapUnmap : type == 2 ? MapPlus : type == 3 ? MapAmp : MapMap;
    table_->Insert(left, right, kind, e);
    if (!e->Test()) {
        dirty_ = true;
        cleanFailure_.Clear();
    }
}

void ViewMap::Clean(Error* e) {
    if (!dirty_) {
        if (cleanFailure_.Test())
            e->CopyFrom(cleanFailure_);
        return;
    }
    table_->Disambiguate(e);
    if (e->Test())
        cleanFailure_.CopyFrom(*e);
    // Cleared after a failure too, so the next call returns the kept Error.
    dirty_ = false;
}

bool ViewMap::Translate(const StrPtr& from, StrBuf* out, int dir, Error* e) {
    Clean(e);
    if (e->Test())
        return false;
    return table_->Translate(dir == 1 ? 1 : 0, from, out) != nullptr;
}

bool ViewMap::Translate(const StrPtr& from, StrBuf* out, int dir, int caseMode, Error* e) {
    StrPtr::ThreadCaseMode mode(caseMode);
    return Translate(from, out, dir, e);
}

std::unique_ptr<ViewMap> ViewMap::Join(int dir, ViewMap& other, int otherDir, Error* e) {
    Clean(e);
    if (e->Test())
        return nullptr;
    other.Clean(e);
    if (e->Test())
        return nullptr;
    // Join(0, other, 0) passes half 1 of this table and half 0 of the other.
    auto table = MapRuleTable::Join(*table_, dir == 1 ? 0 : 1, *other.table_, otherDir == 1 ? 1 : 0,
                                    nullptr, &joinWork_, e);
    if (e->Test())
        return nullptr;
    auto joined = std::make_unique<ViewMap>();
    joined->table_ = std::move(table);
    return joined;
}
