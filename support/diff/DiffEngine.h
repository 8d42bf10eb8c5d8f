// DiffEngine: the difference of two token sequences as an ordered list of
// common runs (snakes). Between two consecutive snakes p and n lies one
// change: A[p.xEnd, n.xStart) is replaced by B[p.yEnd, n.yStart).
//
// The search is the linear-space form of the O(ND) difference algorithm:
// each box is divided at the middle snake found by a forward and a backward
// furthest-reaching search over token hashes. A cost limit bounds the search
// per box; a box whose middle snake is not found within it is cut at its
// centre. Every run that enters the result is verified token by token with
// the first sequence's equality rule, so hash collisions split runs but never
// make unequal tokens common.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

class DiffSequence;

struct Snake {
    Snake* next = nullptr;
    int32_t xStart = 0, xEnd = 0; // [xStart, xEnd) in A
    int32_t yStart = 0, yEnd = 0; // [yStart, yEnd) in B, of the same length
};

class DiffEngine {
public:
    // Runs the whole analysis. With the flag set the engine always uses the
    // budget for large inputs (diff.slimit1).
    DiffEngine(DiffSequence* a, DiffSequence* b, int flag);
    DiffEngine(const DiffEngine&) = delete;
    DiffEngine& operator=(const DiffEngine&) = delete;

    // The first snake starts at (0, 0), the last ends at (count of A, count
    // of B).
    const Snake* Head() const { return head; }
    // The cost limit per box used by this analysis.
    int Limit() const { return limit; }

private:
    struct Run {
        int32_t xStart, xEnd, yStart, yEnd;
    };

    void Divide(int32_t x0, int32_t y0, int32_t x1, int32_t y1);
    Run MiddleSnake(int32_t x0, int32_t y0, int32_t x1, int32_t y1);
    void SlideBack(int32_t x0, int32_t y0, int32_t* x, int32_t* y) const;
    void Append(int32_t xs, int32_t ys, int32_t n);
    void AddSentinels();
    void ExtendSnakes();
    bool Equal(int32_t i, int32_t j);

    DiffSequence* a;
    DiffSequence* b;
    const int32_t* ha = nullptr;
    const int32_t* hb = nullptr;
    int limit = 0;
    Snake* head = nullptr;
    Snake* tail = nullptr;
    // Owns every node, also those unlinked while snakes are merged.
    std::deque<Snake> nodes;
    // Furthest-reaching x per diagonal -limit..limit; only during analysis.
    std::vector<int32_t> fwd, bwd;
};
