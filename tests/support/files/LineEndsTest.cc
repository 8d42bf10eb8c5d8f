// Tests of LineEnds: a table of line-ending cases in every mode, and long
// random texts against a plain model, each through the shuffle tables (where
// the machine has them) and through the forced plain byte path.
#include "support/files/LineEnds.h"

#include "support/files/FileSys.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Forces the plain path (or leaves the choice to the machine) for one scope.
class ScalarScope {
public:
    // ForceScalar is static, so the choice is shared by the whole process. The destructor sets it
    // to false instead of restoring the earlier value, so scopes must not nest: the end of an
    // inner one would also lift the outer one's force.
    explicit ScalarScope(bool on) { LineEnds::ForceScalar(on); }
    ~ScalarScope() { LineEnds::ForceScalar(false); }
    ScalarScope(const ScalarScope&) = delete;
    ScalarScope& operator=(const ScalarScope&) = delete;
};

std::string FromDisk(int mode, const std::string& in, bool* crLast) {
    // Reading never lengthens the text, since each CR or CR LF gives one byte, so in.size() bytes
    // are enough. The extra byte keeps the buffer non-empty for empty input.
    std::vector<char> out(in.size() + 1);
    int n = LineEnds::FromDisk(mode, out.data(), in.data(), static_cast<int>(in.size()), crLast);
    return std::string(out.data(), static_cast<size_t>(n));
}

std::string ToDisk(int mode, const std::string& in) {
    // In the worst case every byte is an LF that becomes CR LF, hence twice the input, with some
    // room on top that also keeps the buffer non-empty for empty input.
    std::vector<char> out(2 * in.size() + 16);
    char* end = LineEnds::ToDisk(mode, in.data(), in.data() + in.size(), out.data());
    // ToDisk returns the position after the last byte it wrote, so the length is the distance from
    // the start of the buffer.
    return std::string(out.data(), static_cast<size_t>(end - out.data()));
}

// The translations byte by byte, as the modes define them.
std::string ModelFromDisk(int mode, const std::string& in, bool* crLast) {
    std::string out;
    // In LineCr mode each CR ends a line by itself, so a following LF is content: "b\r\n" gives
    // "b\n\n". The other modes read CR LF as one line end.
    const bool pairs = mode != FileType::LineCr;
    const char lone = mode == FileType::LineCrlf ? '\r' : '\n';
    *crLast = false;
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] != '\r') {
            out += in[i];
        } else if (!pairs) {
            out += '\n';
        } else if (i + 1 == in.size()) {
            // A CR at the very end may be the first half of a pair whose LF comes with the next
            // read. It is translated as a lone CR and reported through crLast: "ab\r" gives "ab\n"
            // and true in LineShare, but "ab\r" and true in LineCrlf.
            out += lone;
            *crLast = true;
        } else if (in[i + 1] == '\n') {
            out += '\n';
            // Skips the LF already taken with its CR; without this step a pair would give two
            // newlines.
            i++;
        } else {
            out += lone;
        }
    }
    return out;
}

// Every mode but LineCrlf falls into the "\r" branch, so the callers pass only LineCr and
// LineCrlf. A CR in the input is copied as content.
std::string ModelToDisk(int mode, const std::string& in) {
    std::string out;
    for (char c : in) {
        if (c != '\n')
            out += c;
        else
            out += mode == FileType::LineCrlf ? "\r\n" : "\r";
    }
    return out;
}

// The paths to run: the plain one always, the shuffles where present.
std::vector<bool> Paths() {
    std::vector<bool> scalar = {true};
    // Lifts the force first, so that UsesShuffles answers for the machine.
    ScalarScope off(false);
    if (LineEnds::UsesShuffles())
        scalar.push_back(false);
    return scalar;
}

} // namespace

// The row of 32 CRs and an LF checks pairing at the end of a long run: the first 31 CRs are lone
// and stay, and the last joins the LF, giving 31 CRs and one newline.
TEST(LineEnds, ReadingCases) {
    // With 15 bytes in front, the CR of a pair is at offset 15 and its LF at 16, so the pair is
    // split between two sixteen-byte steps.
    const std::string pad(15, 'x'); // puts the next bytes across the 16-byte lanes
    struct Case {
        int mode;
        std::string in;
        std::string out;
        bool crLast;
    } const cases[] = {
        {FileType::LineCrlf, "a\r\nb\r\n", "a\nb\n", false},
        {FileType::LineCrlf, "a\rb\n", "a\rb\n", false}, // a lone CR stays
        {FileType::LineCrlf, "ab\r", "ab\r", true},      // the next byte decides
        {FileType::LineCrlf, "\r\r\n\n", "\r\n\n", false},
        {FileType::LineShare, "a\rb\r\nc", "a\nb\nc", false},
        {FileType::LineShare, "ab\r", "ab\n", true},
        {FileType::LineCr, "a\rb\r\n", "a\nb\n\n", false},
        {FileType::LineCr, "ab\r", "ab\n", false},
        {FileType::LineCrlf, "", "", false},
        {FileType::LineCrlf, pad + "\r\n" + pad + "\r" + pad + "\r\n",
         pad + "\n" + pad + "\r" + pad + "\n", false},
        {FileType::LineShare, pad + "\r" + pad + "\r\n" + pad + "\r",
         pad + "\n" + pad + "\n" + pad + "\n", true},
        {FileType::LineCrlf, std::string(32, '\r') + "\n", std::string(31, '\r') + "\n", false},
        {FileType::LineShare, std::string(40, '\r'), std::string(40, '\n'), true},
    };
    for (bool scalar : Paths()) {
        ScalarScope s(scalar);
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message()
                         << "mode " << c.mode << (scalar ? " plain " : " shuffles ")
                         << ::testing::PrintToString(c.in));
            // Starts as the opposite of the expected value, so a FromDisk that never sets the flag
            // fails in each row.
            bool crLast = !c.crLast;
            EXPECT_EQ(c.out, FromDisk(c.mode, c.in, &crLast));
            EXPECT_EQ(c.crLast, crLast);
        }
    }
}

TEST(LineEnds, WritingCases) {
    // In the row with three separate newlines they fall at offsets 7, 15 and 30. Each one written
    // shifts the later output by one more byte, so a wrong advance in one step shows up in the
    // text after it.
    const std::string pad(7, 'y');
    struct Case {
        int mode;
        std::string in;
        std::string out;
    } const cases[] = {
        {FileType::LineCrlf, "a\nb\n", "a\r\nb\r\n"},
        {FileType::LineCrlf, "a\rb", "a\rb"}, // a CR is content
        {FileType::LineCr, "a\nb\n", "a\rb\r"},
        {FileType::LineCrlf, "", ""},
        {FileType::LineCrlf, std::string(16, '\n'),
         ModelToDisk(FileType::LineCrlf, std::string(16, '\n'))},
        {FileType::LineCrlf, pad + "\n" + pad + "\n" + pad + pad + "\n",
         pad + "\r\n" + pad + "\r\n" + pad + pad + "\r\n"},
        {FileType::LineCr, pad + pad + pad + "\n\n", pad + pad + pad + "\r\r"},
    };
    for (bool scalar : Paths()) {
        ScalarScope s(scalar);
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message()
                         << "mode " << c.mode << (scalar ? " plain " : " shuffles ")
                         << ::testing::PrintToString(c.in));
            EXPECT_EQ(c.out, ToDisk(c.mode, c.in));
        }
    }
}

TEST(LineEnds, LongRandomTextsMatchTheModelOnEveryPath) {
    // Dense line-end bytes at every offset, in texts long enough for many
    // sixteen-byte steps and every tail length.
    std::mt19937 rng(11);
    // Half of the eight entries are line-end bytes, so pairs, runs and lone CRs are frequent. The
    // zero byte shows that the length, not a terminator, ends the text.
    const char alphabet[] = {'a', 'b', '\r', '\n', '\r', '\n', 'z', '\0'};
    for (bool scalar : Paths()) {
        // The generator is not seeded again for the second path, so the two paths get different
        // texts; each is judged against the model, not against the other path.
        ScalarScope s(scalar);
        for (int round = 0; round < 200; round++) {
            // Lengths run from 0 to 299, so the empty text can occur too.
            std::string text(static_cast<size_t>(rng() % 300), 'a');
            for (char& c : text)
                c = alphabet[rng() % sizeof alphabet];
            SCOPED_TRACE(::testing::Message() << (scalar ? "plain " : "shuffles ") << round);
            for (int mode : {FileType::LineCr, FileType::LineCrlf, FileType::LineShare}) {
                bool crLast = false, modelCrLast = false;
                ASSERT_EQ(ModelFromDisk(mode, text, &modelCrLast), FromDisk(mode, text, &crLast));
                ASSERT_EQ(modelCrLast, crLast);
            }
            // LineShare is left out because this test compares writing only in the two modes
            // ModelToDisk tells apart.
            for (int mode : {FileType::LineCr, FileType::LineCrlf})
                ASSERT_EQ(ModelToDisk(mode, text), ToDisk(mode, text));
        }
    }
}

TEST(LineEnds, TheForcedPlainPathIsTakenAndReleased) {
    {
        // The inner block ends the scope before the check below, which then sees the released
        // state.
        ScalarScope s(true);
        EXPECT_FALSE(LineEnds::UsesShuffles());
    }
#if defined(__x86_64__)
    // The builtin gives an int that is nonzero when the processor has SSSE3; the comparison with 0
    // makes it a bool that can be compared with UsesShuffles.
    EXPECT_EQ(__builtin_cpu_supports("ssse3") != 0, LineEnds::UsesShuffles());
#endif
}
