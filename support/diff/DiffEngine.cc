// DiffEngine: middle-snake division with a cost limit, verification of runs,
// sentinels and snake extension.
#include "support/diff/DiffEngine.h"

#include "support/text/TunableTable.h"
#include "support/diff/DiffSequence.h"

namespace {
// The smallest cost limit ever used, however large the inputs.
constexpr int64_t MinimumLimit = 42;
} // namespace

// Splits the two token lists recursively at runs of equal hashes and keeps, in ascending order,
// the parts whose tokens also compare equal. The constructor does all the work: it derives the
// cost limit, sizes both diagonal arrays from it, divides the whole box, then adds the end nodes
// and last moves run ends forward. With either input empty the search is skipped and the list
// holds end nodes alone.
DiffEngine::DiffEngine(DiffSequence* first, DiffSequence* second, int flag)
    : a(first), b(second), ha(first->Hashes()), hb(second->Hashes()) {
    int64_t average = (static_cast<int64_t>(a->Count()) + b->Count()) / 2;
    int64_t budget = TunableTable::Get(TUN_DIFF_SLIMIT1);
    if (!flag && average < TunableTable::Get(TUN_DIFF_STHRESH))
        budget = TunableTable::Get(TUN_DIFF_SLIMIT2);
    // A budget of 30000 with counts 400 and 600 gives 30000 / 500 = 60. The cap at the average
    // comes before the floor, so counts 10 and 20 still end at 42.
    int64_t d = budget / (average ? average : 1);
    if (d > average)
        d = average;
    if (d < MinimumLimit)
        d = MinimumLimit;
    limit = static_cast<int>(d);

    if (a->Count() > 0 && b->Count() > 0) {
        fwd.assign(2 * d + 1, 0);
        bwd.assign(2 * d + 1, 0);
        Divide(0, 0, a->Count(), b->Count());
    }
    fwd = std::vector<int32_t>();
    bwd = std::vector<int32_t>();
    AddSentinels();
    ExtendSnakes();
}

bool DiffEngine::Equal(int32_t i, int32_t j) {
    return a->GetSequencer()->TokensEqual(i, b, j);
}

void DiffEngine::Append(int32_t xs, int32_t ys, int32_t n) {
    // A deque keeps the addresses of its elements as it grows at the back, which the next pointers
    // depend on.
    nodes.emplace_back();
    Snake* s = &nodes.back();
    s->xStart = xs;
    s->xEnd = xs + n;
    s->yStart = ys;
    s->yEnd = ys + n;
    if (tail)
        tail->next = s;
    else
        head = s;
    tail = s;
}

void DiffEngine::Divide(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    // The right part of each box is handled by this loop, so the recursion
    // follows the left parts only.
    for (;;) {
        Run s = MiddleSnake(x0, y0, x1, y1);
        // Left box, then run, then right box: this order lets Append build an ascending list. A
        // box with one empty side holds no common token and is dropped.
        if (s.xStart > x0 && s.yStart > y0)
            Divide(x0, y0, s.xStart, s.yStart);

        int32_t runX = -1, runY = -1;
        for (int32_t i = s.xStart, j = s.yStart; i < s.xEnd; i++, j++) {
            if (ha[i] == hb[j] && Equal(i, j)) {
                if (runX < 0) {
                    runX = i;
                    runY = j;
                }
            } else if (runX >= 0) {
                Append(runX, runY, i - runX);
                runX = -1;
            }
        }
        if (runX >= 0)
            Append(runX, runY, s.xEnd - runX);

        if (s.xEnd < x1 && s.yEnd < y1) {
            x0 = s.xEnd;
            y0 = s.yEnd;
            continue;
        }
        return;
    }
}

void DiffEngine::SlideBack(int32_t x0, int32_t y0, int32_t* x, int32_t* y) const {
    while (*x > x0 && *y > y0 && ha[*x - 1] == hb[*y - 1]) {
        --*x;
        --*y;
    }
}

DiffEngine::Run DiffEngine::MiddleSnake(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    int32_t x = x0, y = y0;
    while (x < x1 && y < y1 && ha[x] == hb[y]) {
        x++;
        y++;
    }
    if (x > x0)
        return {x0, x, y0, y};
    x = x1;
    y = y1;
    SlideBack(x0, y0, &x, &y);
    if (x < x1)
        return {x, x1, y, y1};

    const int32_t n = x1 - x0, m = y1 - y0, delta = n - m;
    const bool odd = (delta & 1) != 0;
    int32_t* f = fwd.data() + limit;
    int32_t* r = bwd.data() + limit;
    // No common prefix or suffix is left here, so the corners themselves are the furthest points
    // at cost 0 and the loop starts at 1.
    f[0] = x0;
    r[0] = x1;
    for (int32_t d = 1; d <= limit; d++) {
        // Diagonal k is (x - x0) - (y - y0). Those below -m or above n miss the box, so the range
        // shrinks again: with m = 3 the lower end is -3, -2, -1 for d = 3, 4, 5.
        const int32_t kmin = d > m ? static_cast<int32_t>(d - 2 * int64_t{m}) : -d;
        const int32_t kmax = d > n ? static_cast<int32_t>(2 * int64_t{n} - d) : d;
        // The backward range of the previous step, for the overlap test.
        const int32_t blo = d - 1 > n ? static_cast<int32_t>((d - 1) - 2 * int64_t{n}) : -(d - 1);
        const int32_t bhi = d - 1 > m ? static_cast<int32_t>(2 * int64_t{m} - (d - 1)) : d - 1;

        // Step d writes only diagonals of its own parity, so k - 1 and k + 1 still hold step d -
        // 1. Coming from k + 1 takes a token of B, from k - 1 one of A.
        for (int32_t k = kmin; k <= kmax; k += 2) {
            if (k == kmin)
                x = f[k + 1];
            else if (k == kmax)
                x = f[k - 1] + 1;
            else
                x = f[k + 1] > f[k - 1] ? f[k + 1] : f[k - 1] + 1;
            y = x - x0 - k + y0;
            const int32_t sx = x, sy = y;
            while (x < x1 && y < y1 && ha[x] == hb[y]) {
                x++;
                y++;
            }
            if (odd) {
                // Backward diagonals count from the far corner: n = 5 and m = 2 map forward 3 to
                // backward 0. The range test keeps out entries left by earlier boxes, as the
                // arrays are not cleared between them.
                const int32_t kb = k - delta;
                if (kb >= blo && kb <= bhi && x >= r[kb])
                    return {sx, x, sy, y};
            }
            f[k] = x;
        }

        for (int32_t k = -kmax; k <= -kmin; k += 2) {
            if (k == -kmin)
                x = r[k - 1];
            else if (k == -kmax)
                x = r[k + 1] - 1;
            else
                x = r[k - 1] < r[k + 1] ? r[k - 1] : r[k + 1] - 1;
            y = x - k - x1 + y1;
            const int32_t ex = x, ey = y;
            SlideBack(x0, y0, &x, &y);
            // Both costs together have the parity of delta, so with an even delta the paths meet
            // here, against the forward step of the same d.
            if (!odd) {
                const int32_t kf = k + delta;
                if (kf >= kmin && kf <= kmax && x <= f[kf])
                    return {x, ex, y, ey};
            }
            r[k] = x;
        }
    }

    // Over budget: cut the box at its centre, keeping whatever run of equal
    // hashes passes through that point.
    x = x0 + n / 2;
    y = y0 + m / 2;
    int32_t ex = x, ey = y;
    SlideBack(x0, y0, &x, &y);
    while (ex < x1 && ey < y1 && ha[ex] == hb[ey]) {
        ex++;
        ey++;
    }
    return {x, ex, y, ey};
}

void DiffEngine::AddSentinels() {
    if (!head || head->xStart != 0 || head->yStart != 0) {
        nodes.emplace_back();
        Snake* s = &nodes.back();
        s->next = head;
        head = s;
        if (!tail)
            tail = s;
    }
    if (tail->xEnd != a->Count() || tail->yEnd != b->Count())
        Append(a->Count(), b->Count(), 0);
}

void DiffEngine::ExtendSnakes() {
    const int32_t na = a->Count(), nb = b->Count();
    for (Snake* p = head; p && p->next;) {
        Snake* n = p->next;
        while (p->xEnd < na && p->yEnd < nb && ha[p->xEnd] == hb[p->yEnd] &&
               Equal(p->xEnd, p->yEnd)) {
            p->xEnd++;
            p->yEnd++;
            // Take A = a b, B = a b b and runs (0,0)-(1,1) and (1,2)-(2,3). The first grows to
            // (2,2), the second now starts at (2,3), and the insertion moves from B[1, 2) to B[2,
            // 3).
            if (p->xEnd > n->xStart || p->yEnd > n->yStart) {
                n->xStart++;
                n->yStart++;
                // The last node stays even when empty, because the list has to end at both counts.
                if (n->xStart == n->xEnd && n->next) {
                    // Swallowed whole: its node stays in the pool.
                    p->next = n->next;
                    n = p->next;
                }
            }
        }
        p = n;
    }
}
