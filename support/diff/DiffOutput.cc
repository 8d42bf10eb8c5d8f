// DiffOutput: the six output forms over the engine's list of common runs.
// The output stream is the only thing this module writes to; its opening,
// flushing and closing are here.
#include "support/diff/DiffOutput.h"

#include "support/files/FileSys.h"

#include <algorithm>
#include <cstdio>

// Reads two inputs into sequences, has the engine find their common runs, and prints the gaps
// between consecutive runs in the chosen form. The writers share one pattern: they walk the list
// from its head while a next run exists, turn zero-based half-open ranges into the numbers of
// their format, and fetch the text through WriteLines. They do nothing until both the analysis and
// an output stream are in place. Finish reports the failures that the writers themselves do not.
DiffOutput::~DiffOutput() {
    if (ownStream && out)
        std::fclose(out);
}

void DiffOutput::Analyze(FileSys* fileA, FileSys* fileB, const DiffOptions& opts, Error* e) {
    options = &opts;
    seqA.reset(new DiffSequence(fileA, opts, e));
    if (e->Test())
        return;
    // A failure on either input returns before the engine exists, and the writers test for that.
    seqB.reset(new DiffSequence(fileB, opts, e));
    if (e->Test())
        return;
    engine.reset(new DiffEngine(seqA.get(), seqB.get(), engineFlag));
}

void DiffOutput::CreateOutputFile(const StrPtr& name, Error* e) {
    StrBuf path;
    path.Append(name);
    // "e": the descriptor is not inherited by child processes.
    FILE* f = std::fopen(path.Text(), "wbe");
    if (!f) {
        e->SetOsError("write", name);
        return;
    }
    out = f;
    ownStream = true;
}

// Since ownStream is false, neither Finish nor the destructor closes or flushes this stream.
void DiffOutput::UseStream(FILE* stream) {
    out = stream;
    ownStream = false;
    lineMode = 2;
    newline = "\n";
}

void DiffOutput::Write(const DiffOptions& opts) {
    switch (opts.form) {
    case DiffOptions::Normal:
        WriteNormal();
        break;
    case DiffOptions::Context:
        WriteContext(opts.context);
        break;
    case DiffOptions::Unified:
        WriteUnified(opts.context);
        break;
    case DiffOptions::Rcs:
        WriteRcs();
        break;
    case DiffOptions::Html:
        WriteHtml();
        break;
    case DiffOptions::Summary:
        WriteSummary();
        break;
    default:
        break;
    }
}

void DiffOutput::WriteText(const char* text) {
    std::fputs(text, out);
}

void DiffOutput::WriteNewline() {
    std::fputs(newline, out);
}

void DiffOutput::WriteLines(const char* prefix, DiffSequence* seq, int first, int last,
                            bool unified) {
    // Returning before the seek lets callers pass empty ranges freely, such as the deleted side of
    // a pure insertion.
    if (first >= last)
        return;
    // One seek is enough, as the lines of a range follow each other in the file. They are still
    // copied one at a time to put the prefix before each.
    seq->Reader()->Seek(seq->Offset(first));
    bool endsWithLf = true;
    for (int i = first; i < last; i++) {
        std::fputs(prefix, out);
        endsWithLf = seq->CopyLines(out, i, i + 1, lineMode);
    }
    if (!endsWithLf && unified)
        std::fputs("\n\\ No newline at end of file\n", out);
}

const Snake* DiffOutput::HunkEnd(const Snake* p, int k) {
    const Snake* n = p->next;
    // Two changes share a hunk when the run between them is no longer than the context after one
    // plus the context before the next. With k = 3 a run of 6 lines joins them and a run of 7
    // separates them. The caller must make sure that p has a successor.
    while (n->next && n->xEnd - n->xStart <= 2 * k)
        n = n->next;
    return n;
}

void DiffOutput::WriteNormal() {
    if (!engine || !out)
        return;
    char buf[64];
    for (const Snake* p = engine->Head(); p->next; p = p->next) {
        const Snake* n = p->next;
        // Runs can touch without a gap, because the engine does not join neighbours when it
        // appends them.
        if (ChangeIsEmpty(p, n))
            continue;
        bool del = n->xStart > p->xEnd, ins = n->yStart > p->yEnd;
        char kind = del && ins ? 'c' : del ? 'd' : 'a';
        // Zero-based p->xEnd is also the one-based number of the last common line. A change from
        // xEnd 4 to xStart 6 and from yEnd 4 to yStart 5 prints "5,6c5"; an insertion names the
        // line it follows, as in "4a5,6".
        int first = kind == 'a' ? p->xEnd : p->xEnd + 1;
        std::snprintf(buf, sizeof buf, first < n->xStart ? "%d,%d" : "%d", first, n->xStart);
        WriteText(buf);
        // A deletion names the line of B after which the text would have stood.
        first = kind == 'd' ? p->yEnd : p->yEnd + 1;
        std::snprintf(buf, sizeof buf, first < n->yStart ? "%c%d,%d" : "%c%d", kind, first,
                      n->yStart);
        WriteText(buf);
        WriteNewline();
        WriteLines("< ", seqA.get(), p->xEnd, n->xStart, false);
        if (kind == 'c') {
            WriteText("---");
            WriteNewline();
        }
        WriteLines("> ", seqB.get(), p->yEnd, n->yStart, false);
    }
}

void DiffOutput::WriteContext(int count) {
    if (!engine || !out)
        return;
    const int k = count < 0 ? 3 : count;
    const int na = seqA->Count(), nb = seqB->Count();
    char buf[80];
    for (const Snake* p = engine->Head(); p->next;) {
        const Snake* n = HunkEnd(p, k);
        // Each half of the hunk lists its lines only if that side has a change; otherwise its
        // header stands alone.
        bool del = false, ins = false;
        for (const Snake* q = p; q != n; q = q->next) {
            del |= q->next->xStart > q->xEnd;
            ins |= q->next->yStart > q->yEnd;
        }
        if (del || ins) {
            WriteText("***************");
            WriteNewline();
            // Clipping matters only at the ends of the file. Any other run that borders a hunk is
            // longer than 2 * k, so the context of neighbouring hunks cannot overlap.
            int i = std::max(p->xEnd - k, 0), h = std::min(n->xStart + k, na);
            std::snprintf(buf, sizeof buf, "*** %d,%d ****", i + 1, h);
            WriteText(buf);
            WriteNewline();
            if (del) {
                int pos = i;
                for (const Snake* q = p; q != n; q = q->next) {
                    const Snake* r = q->next;
                    // Nothing changed on this side, so pos stays put and the common lines are
                    // written together with the next change or the tail.
                    if (r->xStart == q->xEnd)
                        continue;
                    WriteLines("  ", seqA.get(), pos, q->xEnd, false);
                    // "! " marks a gap with lines on both sides, "- " one that only deletes; the
                    // loop over B below mirrors this with "+ ".
                    WriteLines(r->yStart > q->yEnd ? "! " : "- ", seqA.get(), q->xEnd, r->xStart,
                               false);
                    pos = r->xStart;
                }
                WriteLines("  ", seqA.get(), pos, h, false);
            }
            int j = std::max(p->yEnd - k, 0), f = std::min(n->yStart + k, nb);
            std::snprintf(buf, sizeof buf, "--- %d,%d ----", j + 1, f);
            WriteText(buf);
            WriteNewline();
            if (ins) {
                int pos = j;
                for (const Snake* q = p; q != n; q = q->next) {
                    const Snake* r = q->next;
                    if (r->yStart == q->yEnd)
                        continue;
                    WriteLines("  ", seqB.get(), pos, q->yEnd, false);
                    WriteLines(r->xStart > q->xEnd ? "! " : "+ ", seqB.get(), q->yEnd, r->yStart,
                               false);
                    pos = r->yStart;
                }
                WriteLines("  ", seqB.get(), pos, f, false);
            }
        }
        p = n;
    }
}

void DiffOutput::WriteUnified(int count) {
    if (!engine || !out)
        return;
    const int k = count < 0 ? 3 : count;
    const int na = seqA->Count(), nb = seqB->Count();
    char buf[80];
    for (const Snake* p = engine->Head(); p->next;) {
        const Snake* n = HunkEnd(p, k);
        // Touching runs can make a hunk without any change, which must not print a header.
        bool any = false;
        for (const Snake* q = p; q != n; q = q->next)
            any |= !ChangeIsEmpty(q, q->next);
        if (any) {
            // With k = 3, a gap from xEnd 7 to xStart 8 and from yEnd 7 to yStart 9 gives i = 4, h
            // = 11, l = 4, e = 12 and the header "@@ -5,7 +5,8 @@".
            int i = std::max(p->xEnd - k, 0), h = std::min(n->xStart + k, na);
            int l = std::max(p->yEnd - k, 0), e = std::min(n->yStart + k, nb);
            // An empty range names the line before it, as patch tools expect
            // ("-0,0" for an empty file).
            std::snprintf(buf, sizeof buf, "@@ -%d,%d +%d,%d @@", h > i ? i + 1 : i, h - i,
                          e > l ? l + 1 : l, e - l);
            WriteText(buf);
            WriteNewline();
            int pos = i;
            for (const Snake* q = p; q != n; q = q->next) {
                const Snake* r = q->next;
                WriteLines(" ", seqA.get(), pos, q->xEnd, true);
                WriteLines("-", seqA.get(), q->xEnd, r->xStart, true);
                WriteLines("+", seqB.get(), q->yEnd, r->yStart, true);
                pos = r->xStart;
            }
            WriteLines(" ", seqA.get(), pos, h, true);
        }
        // The run that closes this hunk also opens the next one: its first lines are trailing
        // context, its last lines leading context.
        p = n;
    }
}

void DiffOutput::WriteRcs() {
    if (!engine || !out)
        return;
    char buf[64];
    for (const Snake* p = engine->Head(); p->next; p = p->next) {
        const Snake* n = p->next;
        if (n->xStart > p->xEnd) {
            std::snprintf(buf, sizeof buf, "d%d %d", p->xEnd + 1, n->xStart - p->xEnd);
            WriteText(buf);
            WriteNewline();
        }
        if (n->yStart > p->yEnd) {
            std::snprintf(buf, sizeof buf, "a%d %d", n->xStart, n->yStart - p->yEnd);
            WriteText(buf);
            WriteNewline();
            // The lines carry no prefix; the count in the command tells where they end.
            WriteLines("", seqB.get(), p->yEnd, n->yStart, false);
        }
    }
}

void DiffOutput::WriteHtml() {
    if (!engine || !out)
        return;
    int pos = 0;
    bool any = false;
    for (const Snake* p = engine->Head(); p->next; p = p->next) {
        const Snake* n = p->next;
        if (ChangeIsEmpty(p, n))
            continue;
        any = true;
        WriteLines("", seqA.get(), pos, p->xEnd, false);
        WriteText("<font color=red>");
        WriteLines("", seqA.get(), p->xEnd, n->xStart, false);
        WriteText("</font><font color=blue>");
        WriteLines("", seqB.get(), p->yEnd, n->yStart, false);
        WriteText("</font>");
        // Continues after the deleted text, which has just been written in red.
        pos = n->xStart;
    }
    // The common text after the last change belongs to the page too.
    if (any)
        WriteLines("", seqA.get(), pos, seqA->Count(), false);
}

void DiffOutput::WriteSummary() {
    if (!engine || !out)
        return;
    long addChunks = 0, addLines = 0, delChunks = 0, delLines = 0;
    long chgChunks = 0, chgA = 0, chgB = 0;
    for (const Snake* p = engine->Head(); p->next; p = p->next) {
        const Snake* n = p->next;
        long da = n->xStart - p->xEnd, db = n->yStart - p->yEnd;
        // A gap counts as one chunk of a single kind: two lines replaced by one add 1 changed
        // chunk with 2 / 1 lines, and nothing to the added or deleted totals.
        if (da && db) {
            chgChunks++;
            chgA += da;
            chgB += db;
        } else if (db) {
            addChunks++;
            addLines += db;
        } else if (da) {
            delChunks++;
            delLines += da;
        }
    }
    std::fprintf(out,
                 "add %ld chunks %ld lines\ndeleted %ld chunks %ld lines\n"
                 "changed %ld chunks %ld / %ld lines\n",
                 addChunks, addLines, delChunks, delLines, chgChunks, chgA, chgB);
}

void DiffOutput::WriteAllDeleted(FileSys* file, Error* e) {
    e->Clear();
    if (!out)
        return;
    // A line longer than one read comes back in pieces (-1 without a line
    // end); the pieces are joined so that every line is counted and written
    // once.
    Error readErr;
    StrBuf piece;
    int lines = 0;
    // The header needs the line count, so the file is read twice: once to count, once to copy. A
    // read failure in the first pass leaves the output untouched.
    file->Seek(0, &readErr);
    for (bool open = false;;) {
        int r = readErr.Test() ? 0 : file->ReadOneLine(&piece, &readErr);
        if (readErr.Test())
            return;
        if (r == 0) {
            // Counts a last line that has no line end: "a", LF, "b" gives 1 from the first read
            // and 1 here.
            lines += open;
            break;
        }
        open = r < 0;
        lines += r > 0;
    }
    file->Seek(0, &readErr);
    if (readErr.Test())
        return;
    char buf[64];
    std::snprintf(buf, sizeof buf, lines ? "@@ -1,%d +0,0 @@\n" : "@@ -0,%d +0,0 @@\n", lines);
    WriteText(buf);
    bool atStart = true;
    for (;;) {
        int r = file->ReadOneLine(&piece, &readErr);
        // The end of the input at a line start means that the last line is already complete.
        if (readErr.Test() || (r == 0 && atStart))
            break;
        if (atStart)
            WriteText("-");
        // The input ended inside a line, so that line is closed here to keep the output in whole
        // lines.
        if (r == 0) {
            WriteText("\n");
            break;
        }
        std::fwrite(piece.Text(), 1, piece.Length(), out);
        // Stays false after a partial piece, so the next piece continues the line without another
        // "-".
        atStart = r > 0;
        if (atStart)
            WriteText("\n");
    }
}

void DiffOutput::Finish(Error* e) {
    if (ownStream && out) {
        // Buffered bytes may fail only when flushed, while ferror still remembers failures of
        // earlier writes, whose results the writers do not check.
        bool failed = std::fflush(out) != 0 || std::ferror(out);
        failed |= std::fclose(out) != 0;
        // Cleared so that the destructor does not close the stream a second time.
        out = nullptr;
        ownStream = false;
        // An error already held by the caller is kept, and a write failure takes precedence over
        // the read failures looked at below.
        if (failed && !e->Test())
            e->SetOsError("write", StrPtr("diff"));
    }
    // A read failure while copying lines leaves the output short.
    for (DiffSequence* s : {seqA.get(), seqB.get()})
        if (s && !e->Test() && s->Reader()->ReadError().Test())
            e->CopyFrom(s->Reader()->ReadError());
}
