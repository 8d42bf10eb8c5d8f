// Error: messages and their values, formatting, copying and the three wire
// readers and two writers.
#include "support/error/Error.h"

#include "support/error/MsgError.h"
#include "support/error/MsgOs.h"
#include "support/error/OsError.h"
#include "support/text/IndexedName.h"
#include "support/text/StrDict.h"
#include "support/text/StrUtil.h"

#include <cerrno>
#include <cstring>
#include <utility>

// The messages of an Error: ids oldest first, their values, and where the
// next argument's placeholder is searched.
class ErrorDetail {
public:
    ErrorDetail() : values(&ownValues) {}

    // Where the ids' formats live.
    enum Ownership { Catalogue = 0, OwnStore = 1, Borrowed = 2 };

    StrDict* values;
    BufferDict ownValues;
    // Values copied from a dictionary this Error did not fill itself (a
    // borrowed one, or another Error's copy): a server's message may use
    // more than the 20 values that ownValues holds.
    StrBufDict copiedValues;
    int idCount = 0;
    MessageId ids[Error::MaxIds] = {};
    StrBuf formatStore;
    // The storage of the formats a read from a dictionary replaced: no id
    // refers to it, and the next such read builds its formats in it.
    StrBuf spareFormats;
    int ownership = Catalogue;
    const char* walk = nullptr;

    void Reset() {
        idCount = 0;
        ownValues.ClearVars();
        copiedValues.ClearVars();
        values = &ownValues;
        ownership = Catalogue;
        walk = nullptr;
    }

    void AddId(const MessageId& id) {
        if (idCount == Error::MaxIds)
            idCount = Error::MaxIds - 1;
        ids[idCount++] = id;
        walk = id.fmt;
    }

    // Copies the formats of ids [0, n) into the own store and points the ids
    // at the copies; the walk keeps its offset within the newest format.
    void OwnFormats(const MessageId* from, int n, const char* fromWalk) {
        long walkOffset = -1;
        if (fromWalk && n > 0)
            walkOffset = fromWalk - from[n - 1].fmt;
        StrBuf store;
        uint32_t offsets[Error::MaxIds];
        for (int i = 0; i < n; ++i) {
            offsets[i] = store.Length();
            store.AppendCStr(from[i].fmt);
            store.Extend(0);
        }
        store.EnsureNul();
        for (int i = 0; i < n; ++i)
            ids[i] = {from[i].code, nullptr};
        formatStore = std::move(store);
        for (int i = 0; i < n; ++i)
            ids[i].fmt = formatStore.Text() + offsets[i];
        idCount = n;
        ownership = OwnStore;
        walk = walkOffset >= 0 ? ids[n - 1].fmt + walkOffset : nullptr;
    }

    // Adds a message whose format is text (its own, kept in the store); a
    // full list loses its newest message as AddId does.
    void AddOwnFormat(uint32_t code, const StrBuf& text) {
        MessageId all[Error::MaxIds];
        int n = idCount == Error::MaxIds ? Error::MaxIds - 1 : idCount;
        for (int i = 0; i < n; ++i)
            all[i] = ids[i];
        all[n] = {code, text.Text()};
        OwnFormats(all, n + 1, nullptr);
    }

    bool Borrows() const { return values != &ownValues && values != &copiedValues; }

    // Copies every value of from, however many, into copiedValues.
    void CopyValues(StrDict* from) {
        copiedValues.ClearVars();
        StrRef name, value;
        for (int i = 0; from->GetVarAt(i, name, value); ++i)
            copiedValues.AddVar(name, value);
        values = &copiedValues;
    }

    // Makes the values our own.
    void OwnValues() {
        if (Borrows())
            CopyValues(values);
    }
};

namespace {

const char* SkipLiteral(const char* open) {
    const char* close = std::strstr(open + 2, "'%");
    return close ? close + 2 : nullptr;
}

void SetMalformed(Error& e, const char* form) {
    e.Clear();
    e.Set(MsgError::Malformed) << form;
}

// A packed integer: digits ended by a zero byte, within the input.
bool ReadPacked(StrPtr& in, int32_t& v) {
    if (in.Length() == 0 || !std::memchr(in.Text(), 0, in.Length()))
        return false;
    v = in.UnpackInt();
    return true;
}

bool ReadInt32(StrPtr& in, int32_t& v) {
    if (in.Length() < 4)
        return false;
    v = in.UnpackInt32();
    return true;
}

} // namespace

Error::Error() : severity(E_EMPTY), generic(0) {}

Error::Error(const Error& other) : Error() {
    CopyFrom(other);
}

Error& Error::operator=(const Error& other) {
    CopyFrom(other);
    return *this;
}

Error::Error(Error&& other) noexcept
    : severity(other.severity), generic(other.generic), detail(std::move(other.detail)) {
    other.severity = E_EMPTY;
    other.generic = 0;
}

Error& Error::operator=(Error&& other) noexcept {
    if (this != &other) {
        severity = other.severity;
        generic = other.generic;
        detail = std::move(other.detail);
        other.severity = E_EMPTY;
        other.generic = 0;
    }
    return *this;
}

Error::~Error() = default;

ErrorDetail& Error::Detail() {
    if (!detail)
        detail.reset(new ErrorDetail);
    return *detail;
}

void Error::Reset() {
    severity = E_EMPTY;
    generic = 0;
    if (detail)
        detail->Reset();
}

const char* Error::SeverityName(int s) {
    static const char* const names[] = {"empty", "info", "warning", "error", "error"};
    return s >= 0 && s <= 4 ? names[s] : "error";
}

Error& Error::Set(const MessageId& id) {
    ErrorDetail& d = Detail();
    if (severity == E_EMPTY)
        d.Reset();
    else if (d.Borrows())
        // Arguments of the new message must not be written into a borrowed
        // dictionary that belongs to someone else.
        MakeSelfContained();
    if (id.GetSeverity() >= severity) {
        severity = id.GetSeverity();
        generic = id.GetGeneric();
    }
    d.AddId(id);
    return *this;
}

Error& Error::AddArg(const StrPtr& arg) {
    if (!detail || !detail->walk)
        return *this;
    ErrorDetail& d = *detail;
    const char* p = d.walk;
    for (;;) {
        const char* open = std::strchr(p, '%');
        if (!open) {
            d.walk = nullptr;
            return *this;
        }
        if (open[1] == '%') {
            p = open + 2;
            continue;
        }
        if (open[1] == '\'') {
            // The same end as expansion gives a literal: its "'%".
            p = SkipLiteral(open);
            if (!p) {
                d.walk = nullptr;
                return *this;
            }
            continue;
        }
        const char* close = std::strchr(open + 1, '%');
        if (!close)
            return *this;
        uint32_t n = static_cast<uint32_t>(close - (open + 1));
        if (n > 63)
            n = 63; // expansion looks names up by their first 63 bytes
        if (open[1] != '!')
            d.values->AddVar(StrPtr(open + 1, n), arg);
        d.walk = close + 1;
        return *this;
    }
}

Error& Error::AddArgInt(int64_t value) {
    char tmp[StrPtr::IntBufSize];
    char* end = tmp + sizeof tmp;
    char* p = StrPtr::FormatInt64(value, end);
    return AddArg(StrPtr(p, static_cast<uint32_t>(end - 1 - p)));
}

int Error::GetIdCount() const {
    return detail && severity != E_EMPTY ? detail->idCount : 0;
}

const MessageId* Error::GetId(int i) const {
    if (i < 0 || i >= GetIdCount())
        return nullptr;
    return &detail->ids[i];
}

bool Error::MatchesId(const MessageId& id) const {
    const MessageId* oldest = GetId(0);
    return oldest && oldest->SameMessage(id);
}

StrDict* Error::GetDict() {
    return detail ? detail->values : nullptr;
}

void Error::FormatMessages(int index, StrBuf& out, int options) const {
    if (severity == E_EMPTY)
        return;
    if (severity != E_INFO)
        out.Clear();
    if (!detail)
        return;
    ErrorDetail& d = *detail;
    for (int i = d.idCount; i >= 1; --i) {
        if (index != -1 && i != index)
            continue;
        const MessageId& id = d.ids[i - 1];
        if (options & EF_CODE) {
            out.AppendInt(id.GetUniqueCode());
            out.Extend(':');
        }
        if (options & EF_INDENT)
            out.Extend('\t');
        StrBuf localized;
        const char* fmt = id.fmt;
        if (!(options & EF_NOXLATE)) {
            if (const StrPtr* l = d.values->GetNumberedVar("lfmt", i - 1)) {
                localized.Assign(*l); // a zero-terminated copy
                fmt = localized.Text();
            }
        }
        StrUtil::ExpandMessage(out, fmt, *d.values);
        if (index == -1 && (i > 1 || (options & EF_NEWLINE)))
            out.Extend('\n');
    }
    out.EnsureNul();
}

void Error::CopyFrom(const Error& other) {
    if (this == &other)
        return;
    severity = other.severity;
    if (severity == E_EMPTY)
        return;
    ErrorDetail& d = Detail();
    generic = other.generic;
    if (!other.detail) {
        d.Reset();
        return;
    }
    const ErrorDetail& s = *other.detail;
    d.walk = nullptr;
    if (s.values != &s.ownValues) {
        d.ownValues.ClearVars();
        d.CopyValues(s.values);
    } else {
        d.ownValues.CopyFrom(s.ownValues);
        d.copiedValues.ClearVars();
        d.values = &d.ownValues;
    }
    if (s.ownership != ErrorDetail::Catalogue) {
        d.OwnFormats(s.ids, s.idCount, s.walk);
        return;
    }
    d.idCount = s.idCount;
    d.ownership = ErrorDetail::Catalogue;
    for (int i = 0; i < s.idCount; ++i)
        d.ids[i] = s.ids[i];
    d.walk = s.walk; // catalogue formats live forever
}

void Error::Append(const Error& other) {
    const int n = other.GetIdCount();
    if (n == 0)
        return;
    // Everything of other is taken before this one changes: other may be
    // this one. Each text as other shows it, its '%' read back as itself.
    StrBuf texts[MaxIds];
    uint32_t codes[MaxIds];
    for (int i = 0; i < n; ++i) {
        other.FormatMessages(i + 1, texts[i], EF_PLAIN);
        texts[i].DoublePercents(0);
        texts[i].EnsureNul();
        codes[i] = other.detail->ids[i].code;
    }
    const int otherSeverity = other.severity;
    const int otherGeneric = other.generic;
    ErrorDetail& d = Detail();
    if (severity == E_EMPTY)
        d.Reset();
    else if (d.Borrows())
        MakeSelfContained();
    for (int i = 0; i < n; ++i)
        d.AddOwnFormat(codes[i], texts[i]);
    if (otherSeverity >= severity) {
        severity = otherSeverity;
        generic = otherGeneric;
    }
}

void Error::MakeSelfContained() {
    if (!detail)
        return;
    ErrorDetail& d = *detail;
    d.OwnValues();
    if (d.ownership != ErrorDetail::OwnStore) {
        MessageId copy[MaxIds];
        for (int i = 0; i < d.idCount; ++i)
            copy[i] = d.ids[i];
        d.OwnFormats(copy, d.idCount, d.walk);
    }
}

void Error::MarshallPacked(StrBuf& out) const {
    out.PackInt(severity);
    if (severity == E_EMPTY)
        return;
    out.PackInt(generic);
    int n = detail ? detail->idCount : 0;
    out.PackInt(n);
    StrBuf block;
    uint32_t offsets[MaxIds];
    for (int i = 0; i < n; ++i) {
        offsets[i] = block.Length();
        StrUtil::ExpandMessage(block, detail->ids[i].fmt, *detail->values);
        block.DoublePercents(offsets[i]);
        block.Extend(0);
    }
    block.EnsureNul();
    for (int i = 0; i < n; ++i) {
        out.PackInt(static_cast<int32_t>(detail->ids[i].code & ~0x0F000000u));
        out.PackInt(static_cast<int32_t>(offsets[i]));
    }
    out.PackString(block);
}

bool Error::UnMarshallPacked(const StrPtr& input) {
    Reset();
    StrPtr in = input;
    int32_t sev, gen, count;
    if (!ReadPacked(in, sev)) {
        SetMalformed(*this, "packed");
        return false;
    }
    if (sev == E_EMPTY)
        return true;
    if (sev < E_INFO || sev > E_FATAL || !ReadPacked(in, gen) || !ReadPacked(in, count) ||
        count < 0) {
        SetMalformed(*this, "packed");
        return false;
    }
    int take = count < MaxIds ? count : MaxIds;
    int32_t offsets[MaxIds];
    for (int i = 0; i < count; ++i) {
        int32_t code, offset;
        if (!ReadPacked(in, code) || !ReadPacked(in, offset)) {
            SetMalformed(*this, "packed");
            return false;
        }
        if (i < take)
            offsets[i] = offset;
    }
    StrBuf block;
    if (!in.UnpackString(block)) {
        SetMalformed(*this, "packed");
        return false;
    }

    // Rebuild each message as a format of its own: its text with "%%" read
    // as '%', and a '%' before any other byte replaced by the next
    // zero-terminated text after the message (an older form carried the
    // arguments that way); then every '%' doubled again.
    StrBuf store;
    uint32_t starts[MaxIds];
    const char* b = block.Text();
    const char* end = b + block.Length();
    for (int i = 0; i < take; ++i) {
        if (offsets[i] < 0 || static_cast<uint32_t>(offsets[i]) >= block.Length()) {
            SetMalformed(*this, "packed");
            return false;
        }
        const char* text = b + offsets[i];
        const char* textEnd = static_cast<const char*>(std::memchr(text, 0, end - text));
        if (!textEnd)
            textEnd = end;
        const char* nextArg = textEnd < end ? textEnd + 1 : end;
        StrBuf plain;
        for (const char* p = text; p < textEnd; ++p) {
            if (*p != '%') {
                plain.Extend(*p);
                continue;
            }
            if (p + 1 < textEnd && p[1] == '%') {
                plain.Extend('%');
                ++p;
                continue;
            }
            const char* argEnd =
                nextArg < end ? static_cast<const char*>(std::memchr(nextArg, 0, end - nextArg))
                              : nullptr;
            if (!argEnd)
                argEnd = end;
            plain.AppendRaw(nextArg, static_cast<uint32_t>(argEnd - nextArg));
            nextArg = argEnd < end ? argEnd + 1 : end;
        }
        plain.EnsureNul();
        starts[i] = store.Length();
        uint32_t from = store.Length();
        store.Append(plain);
        store.DoublePercents(from);
        store.Extend(0);
    }
    store.EnsureNul();

    ErrorDetail& d = Detail();
    d.Reset();
    d.formatStore = std::move(store);
    uint32_t code = MessageId::Code(sev, 0, gen, 0, 0);
    for (int i = 0; i < take; ++i)
        d.ids[i] = {code, d.formatStore.Text() + starts[i]};
    d.idCount = take;
    d.ownership = ErrorDetail::OwnStore;
    d.walk = nullptr;
    severity = sev;
    generic = gen & 0xFF;
    return true;
}

void Error::MarshallToDict(StrDict& target, bool rawFormats) const {
    if (severity == E_EMPTY || !detail)
        return;
    const ErrorDetail& d = *detail;
    for (int i = 0; i < d.idCount; ++i) {
        target.SetVarInt(IndexedName("code", i), static_cast<int32_t>(d.ids[i].code));
        StrBuf fmt;
        if (rawFormats)
            fmt.AssignCStr(d.ids[i].fmt);
        else
            fmt.AppendUnquotedFormat(d.ids[i].fmt);
        target.SetVar(IndexedName("fmt", i), fmt);
    }
    StrRef name, value;
    for (int i = 0; d.values->GetVarAt(i, name, value); ++i) {
        if (name.Length() >= 4 && std::memcmp(name.Text(), "code", 4) == 0)
            continue;
        if (name.Length() >= 3 && std::memcmp(name.Text(), "fmt", 3) == 0)
            continue;
        if (name == StrPtr("func"))
            continue;
        target.AddVar(name, value);
    }
}

void Error::UnMarshallFromDict(StrDict& source) {
    Reset();
    MessageId read[MaxIds];
    int n = 0;
    int sev = E_EMPTY, gen = 0;
    // The formats are copied, each zero-terminated, into the storage of the
    // formats read before the current ones (which no id refers to any more;
    // the current ones may be what source holds); the values stay borrowed.
    StrBuf store;
    if (detail)
        store = std::move(detail->spareFormats);
    store.Clear();
    uint32_t starts[MaxIds];
    while (n < MaxIds) {
        // Each lookup may reuse the answer of the previous one (BufferDict):
        // take the code before looking up the format, and copy the format
        // before the next lookup.
        const StrPtr* c = source.GetNumberedVar("code", n);
        if (!c)
            break;
        uint32_t code = static_cast<uint32_t>(StrPtr::ParseInt64(*c));
        const StrPtr* f = source.GetNumberedVar("fmt", n);
        if (!f)
            break;
        read[n] = {code, nullptr};
        if (read[n].GetSeverity() > E_FATAL) {
            // No such severity: refused, as the packed and binary readers do.
            SetMalformed(*this, "dictionary");
            return;
        }
        if (read[n].GetSeverity() >= sev) {
            sev = read[n].GetSeverity();
            gen = read[n].GetGeneric();
        }
        starts[n] = store.Length();
        store.AppendBytes(f->Text(), static_cast<uint32_t>(strnlen(f->Text(), f->Length())));
        store.Extend(0);
        ++n;
    }
    if (n == 0)
        return;
    store.EnsureNul();
    ErrorDetail& d = Detail();
    d.Reset();
    d.spareFormats = std::move(d.formatStore);
    d.formatStore = std::move(store);
    for (int i = 0; i < n; ++i)
        d.ids[i] = {read[i].code, d.formatStore.Text() + starts[i]};
    d.idCount = n;
    d.ownership = ErrorDetail::OwnStore;
    d.values = &source;
    severity = sev;
    generic = gen;
}

bool Error::UnMarshall2(const StrPtr& input) {
    Reset();
    StrPtr in = input;
    int32_t sev, gen, count;
    if (!ReadInt32(in, sev)) {
        SetMalformed(*this, "binary");
        return false;
    }
    if (sev == E_EMPTY)
        return true;
    if (sev < E_INFO || sev > E_FATAL || !ReadInt32(in, gen) || !ReadInt32(in, count) ||
        count < 0) {
        SetMalformed(*this, "binary");
        return false;
    }
    int take = count < MaxIds ? count : MaxIds;
    uint32_t codes[MaxIds];
    uint32_t starts[MaxIds];
    StrBuf store;
    for (int i = 0; i < count; ++i) {
        int32_t code;
        StrRef fmt;
        if (!ReadInt32(in, code) || in.Length() < 4 || !in.UnpackString32(fmt) || in.Length() < 1) {
            SetMalformed(*this, "binary");
            return false;
        }
        in = StrPtr(in.Text() + 1, in.Length() - 1);
        if (i >= take)
            continue;
        codes[i] = static_cast<uint32_t>(code);
        starts[i] = store.Length();
        store.AppendBytes(fmt.Text(), static_cast<uint32_t>(strnlen(fmt.Text(), fmt.Length())));
        store.Extend(0);
    }
    store.EnsureNul();

    ErrorDetail& d = Detail();
    d.Reset();
    while (in.Length() > 0) {
        StrRef name, value;
        if (in.Length() < 4 || !in.UnpackString32(name) || in.Length() < 4 ||
            !in.UnpackString32(value)) {
            SetMalformed(*this, "binary");
            return false;
        }
        d.ownValues.AddVar(name, value);
    }
    d.formatStore = std::move(store);
    for (int i = 0; i < take; ++i)
        d.ids[i] = {codes[i], d.formatStore.Text() + starts[i]};
    d.idCount = take;
    d.ownership = ErrorDetail::OwnStore;
    severity = sev;
    generic = gen & 0xFF;

    // The sender's walk, so that later arguments continue where it stopped.
    const StrPtr walkVar("errorMarshall2WalkOffset");
    if (const StrPtr* w = d.ownValues.FindVar(walkVar)) {
        if (take > 0) {
            int64_t offset = StrPtr::ParseInt64(*w);
            const char* newest = d.ids[take - 1].fmt;
            if (offset >= 0 && offset < static_cast<int64_t>(std::strlen(newest)))
                d.walk = newest + offset;
        }
        d.ownValues.EraseVar(walkVar);
    }
    return true;
}

Error& Error::SetOsError(const StrPtr& operation, const StrPtr& arg) {
    int err = errno;
    return SetOsError(operation, arg, err);
}

Error& Error::SetOsError(const StrPtr& operation, const StrPtr& arg, int osErrno) {
    StrBuf text;
    OsError::GetText(osErrno, text);
    return Set(MsgOs::OsError) << operation << arg << text;
}

Error& Error::SetNetError(const StrPtr& operation, const StrPtr& arg) {
    int n = OsError::GetSocketError();
    if ((n >= 10001 && n <= 10112) || (n >= 11001 && n <= 11004)) {
        const char* name = OsError::SocketErrorName(n);
        return Set(MsgOs::NetError) << operation << arg << (name ? name : "NO_ERROR");
    }
    return Set(MsgOs::NetUnknown) << operation << arg << (n == 0 ? 0 : n - 10000);
}

Error& Error::SetNetErrorText(const StrPtr& operation, const StrPtr& arg) {
    StrBuf text;
    OsError::GetSocketErrorText(text);
    return Set(MsgOs::NetErrorText) << operation << arg << text;
}
