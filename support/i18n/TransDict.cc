// Translating dictionaries.

#include "support/i18n/TransDict.h"

#include "support/error/Error.h"
#include "support/i18n/MsgTransDict.h"
#include "support/text/StrUtil.h"

// Serves lookups from the cache first; on a miss it converts the name to UTF-8, asks the source
// and caches the value converted back. Writes go the other way, into both the source and the
// cache. Failed conversions leave their error in failure_ and the bytes in offending_, from which
// MissingVarMessage builds its report. The constructor needs a non-null converter, and fromUtf8_
// must stay declared before toUtf8_, which is made from it.
TransDict::TransDict(StrDict* source, std::unique_ptr<CharSetCvt> fromUtf8)
    : source_(source), fromUtf8_(std::move(fromUtf8)), toUtf8_(fromUtf8_->MakeReverse()) {}

TransDict::~TransDict() = default;

const StrPtr* TransDict::FindVar(const StrPtr& name) {
    // Cleared even before a cache hit, because the end of the method copies this converter's error
    // into failure_.
    fromUtf8_->ClearError();
    const StrPtr* result = StrBufDict::FindVar(name);
    if (!result) {
        toUtf8_->ClearError();
        uint32_t n = 0;
        const char* utf8Name = toUtf8_->ConvertToBuffer(name.Text(), name.Length(), &n);
        if (!utf8Name) {
            // Returns at once, since the assignment at the end would replace this error with the
            // state of the other converter.
            failure_ = toUtf8_->GetError();
            offending_.Assign(name);
            return nullptr;
        }
        const StrPtr* value = source_->FindVar(StrPtr(utf8Name, n));
        if (value) {
            const char* v = fromUtf8_->ConvertToBuffer(value->Text(), value->Length(), &n);
            if (v) {
                StrBufDict::AddVar(name, StrPtr(v, n));
                // The answer is the cached copy, not v, which belongs to the converter.
                result = StrBufDict::FindVar(name);
            } else {
                offending_.Assign(*value);
            }
        }
    }
    failure_ = fromUtf8_->GetError();
    return result;
}

void TransDict::AddVar(const StrPtr& name, const StrPtr& value) {
    toUtf8_->ClearError();
    uint32_t n = 0;
    const char* v = toUtf8_->ConvertToBuffer(value.Text(), value.Length(), &n);
    // A value that cannot be converted changes neither the source nor the cache.
    if (v) {
        source_->SetVar(name, StrPtr(v, n));
        StrBufDict::AddVar(name, value);
    } else {
        offending_.Assign(value);
    }
    failure_ = toUtf8_->GetError();
}

int TransDict::GetVarAt(int index, StrRef& name, StrRef& value) {
    StrRef n, v;
    if (!source_->GetVarAt(index, n, v))
        return 0;
    fromUtf8_->ClearError();
    uint32_t len = 0;
    StrBuf localName;
    const char* cn = fromUtf8_->ConvertToBuffer(n.Text(), n.Length(), &len);
    if (cn) {
        // Copied before the same converter runs again for the value.
        localName.Assign(StrPtr(cn, len));
    } else {
        offending_.Assign(n);
        localName.AppendCStr("variable");
        localName.AppendInt(index);
        failure_ = fromUtf8_->GetError();
    }
    const char* cv = fromUtf8_->ConvertToBuffer(v.Text(), v.Length(), &len);
    if (cv) {
        StrBufDict::AddVar(localName, StrPtr(cv, len));
    } else {
        StrBufDict::AddVar(localName, "untranslatable");
        offending_.Assign(v);
        failure_ = fromUtf8_->GetError();
    }
    return StrBufDict::GetVarAt(Count() - 1, name, value);
}

const MessageId& TransDict::MissingVarMessage(StrBuf& detail, bool& hasDetail) {
    // Without a failed conversion the variable is simply absent, and the base class words the
    // message.
    if (!failure_)
        return StrDict::MissingVarMessage(detail, hasDetail);
    StrUtil::BytesToHex(offending_.Text(), offending_.Length(), detail);
    hasDetail = true;
    return MsgTransDict::NoTranslation;
}

std::unique_ptr<TransDictQues> TransDict::MakeTransDictQues() {
    // Calls on the reader clear the error of the shared converter, but failure_ is a separate copy
    // and keeps its value.
    return std::make_unique<TransDictQues>(source_, fromUtf8_.get());
}

TransDictQues::TransDictQues(StrDict* source, CharSetCvt* fromUtf8)
    : source_(source), cvt_(fromUtf8) {}

const StrPtr* TransDictQues::FindVar(const StrPtr& name) {
    // The name is looked up unconverted, so it must be spelled as in the source.
    const StrPtr* value = source_->FindVar(name);
    if (!value)
        return nullptr;
    cvt_->ClearError();
    uint32_t n = 0;
    const char* v = cvt_->ConvertToBufferLossy(value->Text(), value->Length(), &n);
    if (!v)
        return nullptr;
    // Repeated lookups append repeated pairs; the first one answers.
    StrBufDict::AddVar(name, StrPtr(v, n));
    return StrBufDict::FindVar(name);
}

int TransDictQues::GetVarAt(int index, StrRef& name, StrRef& value) {
    StrRef n, v;
    if (!source_->GetVarAt(index, n, v))
        return 0;
    cvt_->ClearError();
    uint32_t len = 0;
    const char* cv = cvt_->ConvertToBuffer(v.Text(), v.Length(), &len);
    if (!cv)
        return 0;
    StrBufDict::AddVar(n, StrPtr(cv, len));
    return StrBufDict::GetVarAt(Count() - 1, name, value);
}
