// Tests of the dictionaries: the shared pair rules on StrBufDict and
// StrPtrDict, the helpers built on the virtual operations, and BufferDict's
// fixed table.
#include "support/text/StrDict.h"

#include "support/error/Error.h"
#include "support/text/IndexedName.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// A failed lookup becomes a visible text, so the comparison fails with a message instead of
// reading through null.
std::string S(const StrPtr* p) {
    return p ? std::string(p->Text(), p->Length()) : "<null>";
}

// The pairs in index order as "name=value" texts.
std::vector<std::string> Pairs(StrDict& d) {
    std::vector<std::string> out;
    StrRef n, v;
    // GetVarAt returns 0 past the last index, which ends the loop. It points n and v at the
    // dictionary's bytes, hence the copies into strings.
    for (int i = 0; d.GetVarAt(i, n, v); ++i)
        out.push_back(std::string(n.Text(), n.Length()) + "=" + std::string(v.Text(), v.Length()));
    return out;
}

using Pairs_ = std::vector<std::string>;

// Whether GetVarAt and UnpackString32 accept out-parameters of these types.
template <class D, class N, class V, class = void> struct TakesVarAt : std::false_type {};
// This specialisation is chosen only if the call inside decltype compiles with these argument
// types. Otherwise it drops out silently and the false_type above applies, so a refused call can
// be tested without breaking the build.
template <class D, class N, class V>
struct TakesVarAt<
    D, N, V,
    std::void_t<decltype(std::declval<D&>().GetVarAt(0, std::declval<N&>(), std::declval<V&>()))>>
    : std::true_type {};
template <class T, class = void> struct TakesUnpackString32 : std::false_type {};
template <class T>
struct TakesUnpackString32<
    T, std::void_t<decltype(std::declval<StrPtr&>().UnpackString32(std::declval<T&>()))>>
    : std::true_type {};

// The node dictionaries share every rule; StrPtrDict needs texts that outlive it.
std::vector<std::unique_ptr<StrDict>> NodeDicts() {
    std::vector<std::unique_ptr<StrDict>> v;
    v.emplace_back(new StrBufDict);
    v.emplace_back(new StrPtrDict);
    return v;
}

} // namespace

TEST(StrDict, SettingAppendsAndLookupsAnswerTheFirstPair) {
    for (auto& d : NodeDicts()) {
        d->SetVar("x", "1");
        d->SetVar("x", "2");
        EXPECT_EQ("1", S(d->GetVar("x")));
        EXPECT_EQ((Pairs_{"x=1", "x=2"}), Pairs(*d));
        // Only the first x is erased and the new pair goes to the end, so the lookup below answers
        // "2", not the value just set.
        d->ReplaceVar("x", "3");
        EXPECT_EQ((Pairs_{"x=2", "x=3"}), Pairs(*d));
        EXPECT_EQ("2", S(d->GetVar("x")));
        // A null value adds no pair: the name y is still missing and the count stays at 2.
        d->ReplaceVar("y", static_cast<const char*>(nullptr));
        EXPECT_EQ(2u, Pairs(*d).size());
        d->ReplaceVar("y", "new");
        EXPECT_EQ("new", S(d->GetVar("y")));
    }
}

TEST(StrDict, ErasingSwapsTheLastPairIntoItsPlace) {
    for (auto& d : NodeDicts()) {
        d->SetVar("a", "1");
        d->SetVar("b", "2");
        d->SetVar("c", "3");
        // The last pair moves into the free slot, so erasing does not keep the order: a, b, c
        // becomes c, b. Code that erases while walking by index has to allow for this.
        d->RemoveVar("a");
        EXPECT_EQ((Pairs_{"c=3", "b=2"}), Pairs(*d));
        d->RemoveVar("nosuch");
        EXPECT_EQ((Pairs_{"c=3", "b=2"}), Pairs(*d));
        d->ClearVars();
        EXPECT_TRUE(Pairs(*d).empty());
        EXPECT_EQ(nullptr, d->GetVar("c"));
        d->SetVar("d", "4"); // reuses a kept node
        EXPECT_EQ((Pairs_{"d=4"}), Pairs(*d));
    }
}

TEST(StrDict, Helpers) {
    // Owning dictionaries only: the helpers build some texts on the stack.
    std::vector<std::unique_ptr<StrDict>> dicts;
    dicts.emplace_back(new StrBufDict);
    dicts.emplace_back(new BufferDict);
    for (auto& d : dicts) {
        // A null value adds nothing in any of the helpers called here, whereas SetEmptyVar does
        // add a pair with an empty value.
        d->SetVarCStr("none", nullptr);
        d->SetOptionalVar("none", nullptr);
        StrPtr v("opt");
        d->SetOptionalVar("o", &v);
        d->SetVarInt("n", -42);
        d->SetEmptyVar("e");
        // The number is appended to the name, so this pair is stored as "code2" and can be found
        // under that plain name as well.
        d->SetNumberedVar("code", 2, "c2");
        d->SetNumberedVarCStr("fmt", 10, "f10");
        d->SetNumberedVarCStr("fmt", 11, nullptr);
        const char* args[] = {"p1", "p2"};
        // Each argument is stored under the empty name in order, so a lookup of "" answers the
        // first, p1.
        d->SetArgs(2, args);
        EXPECT_EQ((Pairs_{"o=opt", "n=-42", "e=", "code2=c2", "fmt10=f10", "=p1", "=p2"}),
                  Pairs(*d));
        EXPECT_EQ("c2", S(d->GetNumberedVar("code", 2)));
        EXPECT_EQ(nullptr, d->GetNumberedVar("code", 1));
        EXPECT_EQ("p1", S(d->GetVar("")));

        Error e;
        EXPECT_EQ("opt", S(d->GetRequiredVar("o", &e)));
        EXPECT_FALSE(e.Test());
        // A missing required value returns null and also sets a fatal Error that names the
        // parameter. The call above left e unset, so the failure comes from this one.
        EXPECT_EQ(nullptr, d->GetRequiredVar("clientFile", &e));
        EXPECT_TRUE(e.IsFatal());
        StrBuf text;
        e.Format(text);
        EXPECT_STREQ("Required parameter 'clientFile' not set!", text.Text());
    }
}

TEST(StrDict, ReplacingWithTheErasedValueKeepsIt) {
    StrBufDict d;
    d.SetVar("x", "keep me");
    d.SetVar("y", "other");
    const StrPtr* v = d.GetVar("x");
    d.ReplaceVar("x", *v); // the value lies in the node being erased and reused
    // Erasing x first moves y into slot 0; the new x is then appended behind it.
    EXPECT_EQ((Pairs_{"y=other", "x=keep me"}), Pairs(d));
}

TEST(StrDict, CopyVarsClearsThenCopiesInOrder) {
    StrBufDict from;
    from.SetVar("a", "1");
    from.SetVar("b", "2");
    BufferDict to;
    to.SetVar("old", "x");
    // The target is another kind of dictionary: the copy works across kinds, and "old" is gone
    // afterwards.
    to.CopyVars(from);
    EXPECT_EQ((Pairs_{"a=1", "b=2"}), Pairs(to));
    StrBufDict copy(from);
    // The copy has its own texts, so a pair added to the source later does not show in it.
    from.SetVar("a", "changed");
    EXPECT_EQ((Pairs_{"a=1", "b=2"}), Pairs(copy));
    // Clearing the target first would destroy the source here, so copying a dictionary onto itself
    // must leave the pairs alone.
    copy.CopyVars(copy);
    EXPECT_EQ((Pairs_{"a=1", "b=2"}), Pairs(copy));
}

TEST(StrDict, StrBufDictOwnsCopiesAndStrPtrDictBorrows) {
    std::string name = "n", value = "v";
    StrBufDict owned;
    StrPtrDict borrowed;
    owned.SetVar(StrPtr(name.c_str()), StrPtr(value.c_str()));
    borrowed.SetVar(StrPtr(name.c_str()), StrPtr(value.c_str()));
    // Changes the byte in place without moving the string, so the borrowed pointer stays valid and
    // sees 'w', while the owned copy keeps 'v'.
    value[0] = 'w';
    EXPECT_EQ("v", S(owned.GetVar("n")));
    EXPECT_EQ("w", S(borrowed.GetVar("n")));
    EXPECT_EQ(value.c_str(), borrowed.GetVar("n")->Text());
}

TEST(BufferDict, ATwentyFirstPairReplacesTheTwentieth) {
    BufferDict d;
    // The table holds 20 pairs. v0 to v19 fill slots 0 to 19; v20 finds no free slot and takes
    // over the last one, so v19 is lost and v18 is untouched.
    for (int i = 0; i < 21; ++i) {
        IndexedName n("v", i);
        d.SetVarInt(n, i);
    }
    EXPECT_EQ(20, d.Count());
    EXPECT_EQ("18", S(d.GetVar("v18")));
    EXPECT_EQ(nullptr, d.GetVar("v19"));
    EXPECT_EQ("20", S(d.GetVar("v20")));
    StrRef n, v;
    ASSERT_EQ(1, d.GetVarAt(19, n, v));
    EXPECT_EQ(StrPtr("v20"), n);
    // Indexes outside the table, the count itself and negative ones alike, return 0.
    EXPECT_EQ(0, d.GetVarAt(20, n, v));
    EXPECT_EQ(0, d.GetVarAt(-1, n, v));
}

TEST(BufferDict, OnlyTheLastPairAddedCanBeErased) {
    BufferDict d;
    d.SetVar("a", "1");
    d.SetVar("b", "2");
    // a is not the last pair, so this call changes nothing and reports nothing.
    d.RemoveVar("a");
    EXPECT_EQ((Pairs_{"a=1", "b=2"}), Pairs(d));
    d.RemoveVar("b");
    EXPECT_EQ((Pairs_{"a=1"}), Pairs(d));
    d.ClearVars();
    EXPECT_EQ(0, d.Count());
}

TEST(BufferDict, ValuesFromItsOwnStorageCanBeAddedAgain) {
    BufferDict d;
    d.SetVar("name", "a value long enough to make the storage grow");
    for (int i = 0; i < 10; ++i) {
        // Looked up afresh in each round, because adding a pair may move the storage and leave the
        // earlier pointer stale.
        const StrPtr* v = d.GetVar("name");
        d.SetVar(*v, *v); // both texts lie in the storage that grows
    }
    EXPECT_EQ("a value long enough to make the storage grow",
              S(d.GetVar("a value long enough to make the storage grow")));
    // Clearing d right after the copy shows that c has storage of its own: the first pair and the
    // ten from the loop make 11.
    BufferDict c(d);
    d.ClearVars();
    EXPECT_EQ(11, c.Count());
    EXPECT_EQ("a value long enough to make the storage grow", S(c.GetVar("name")));
}

TEST(StrDict, OutParametersTakeReferencesNeverABuffer) {
    // A StrBuf handed to GetVarAt would be re-pointed at the dictionary's
    // bytes and free them at its end: no such call compiles, through the
    // base or any dictionary.
    static_assert(TakesVarAt<StrDict, StrRef, StrRef>::value, "");
    static_assert(!TakesVarAt<StrDict, StrBuf, StrRef>::value, "");
    static_assert(!TakesVarAt<StrDict, StrRef, StrBuf>::value, "");
    static_assert(!TakesVarAt<StrBufDict, StrBuf, StrBuf>::value, "");
    static_assert(!TakesVarAt<StrPtrDict, StrBuf, StrRef>::value, "");
    static_assert(!TakesVarAt<BufferDict, StrRef, StrBuf>::value, "");
    // A plain StrPtr is refused as well; only a StrRef can receive a name or value.
    static_assert(!TakesVarAt<StrDict, StrPtr, StrPtr>::value, "");
    static_assert(TakesUnpackString32<StrRef>::value, "");
    static_assert(!TakesUnpackString32<StrBuf>::value, "");
    // No StrBuf can get in through its address either, since the pointer does not convert.
    static_assert(!std::is_convertible<StrBuf*, StrRef*>::value, "");

    StrBufDict d;
    d.SetVar("name", "value");
    StrRef n, v;
    ASSERT_EQ(1, d.GetVarAt(0, n, v));
    StrBuf copy(v); // the value is copied out explicitly
    EXPECT_EQ(StrPtr("value"), copy);
}
