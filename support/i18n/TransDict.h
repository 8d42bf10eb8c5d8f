#pragma once
// Translating dictionaries: a view of a dictionary of UTF-8 variables (the RPC
// message) in the client's character set. TransDict reads names and values
// converted from UTF-8 and writes values converted to UTF-8, caching each
// conversion until the cache is cleared for the next message; a lookup that
// fails for want of a translation is remembered, so that the missing-variable
// report names the untranslatable value. TransDictQues is the lenient reader for
// texts shown to the user: what cannot be converted becomes '?'.
//
// The pairs of the StrBufDict part are the cache.

#include <memory>

#include "support/i18n/CharSetCvt.h"
#include "support/text/StrBuf.h"
#include "support/text/StrDict.h"

class TransDictQues;

class TransDict : public StrBufDict {
public:
    // source is borrowed; fromUtf8 converts UTF-8 to the client's set.
    TransDict(StrDict* source, std::unique_ptr<CharSetCvt> fromUtf8);
    ~TransDict() override;

    const StrPtr* FindVar(const StrPtr& name) override;
    void AddVar(const StrPtr& name, const StrPtr& value) override;
    int GetVarAt(int index, StrRef& name, StrRef& value) override;
    // After a failed translation: the name and the offending bytes in hex.
    const MessageId& MissingVarMessage(StrBuf& detail, bool& hasDetail) override;

    // A lenient reader over the same source and converter; it borrows the
    // converter, so it must not outlive this dictionary.
    std::unique_ptr<TransDictQues> MakeTransDictQues();

    // The converter from the client's set to UTF-8 (the dictionary's).
    CharSetCvt* ToUtf8() const { return toUtf8_.get(); }
    // The converter error of the last conversion that ran (0 none).
    int Failure() const { return failure_; }
    const StrBuf& Offending() const { return offending_; }

private:
    StrDict* source_;
    std::unique_ptr<CharSetCvt> fromUtf8_;
    std::unique_ptr<CharSetCvt> toUtf8_;
    int failure_ = 0;
    StrBuf offending_;
};

class TransDictQues : public StrBufDict {
public:
    TransDictQues(StrDict* source, CharSetCvt* fromUtf8);

    const StrPtr* FindVar(const StrPtr& name) override;
    int GetVarAt(int index, StrRef& name, StrRef& value) override;

private:
    StrDict* source_;
    CharSetCvt* cvt_;
};
