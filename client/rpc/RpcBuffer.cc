// Encoding and decoding of RPC message bodies.
#include "client/rpc/RpcBuffer.h"

#include "client/rpc/MsgRpc.h"
#include "support/text/DebugLog.h"
#include "support/text/LogEscape.h"
#include "support/error/Error.h"

#include <cstring>

namespace {

constexpr uint32_t bigValue = 110;

bool RpcOn(int level) {
    return DebugLog::Level(DT_RPC) >= level;
}

void PutLength(char* p, uint32_t n) {
    p[0] = static_cast<char>(n & 0xff);
    p[1] = static_cast<char>((n >> 8) & 0xff);
    p[2] = static_cast<char>((n >> 16) & 0xff);
    p[3] = static_cast<char>((n >> 24) & 0xff);
}

uint32_t GetLength(const char* p) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    return u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<uint32_t>(u[3]) << 24);
}

// "who name = value" on one line, the name and the value escaped as the
// log's entries are, every byte of them.
void TraceVar(const char* who, const StrPtr& name, const StrPtr& value, bool secret) {
    StrBuf head(who);
    head.Extend(' ');
    EscapeLogText(name, &head, LogLineEnds::Escaped);
    head.Append(" = ");
    const char* shown = secret || RpcIsSecretVar(name) ? "XXXXXX"
                        : value.Length() >= bigValue   ? "<big>"
                                                       : nullptr;
    DebugLog::PrintLine(head, shown ? StrPtr(shown) : value);
}

const char* const secretNames[] = {"password", "password2", "ticket", "token", "token2"};

// Whether a received variable's value is one no trace shows, in a message
// that calls func (null when it names none).
bool SecretReceived(const StrPtr* func, const StrPtr& name) {
    return RpcIsSecretVar(name) ||
           (func && *func == StrPtr("client-SetPassword") && name == StrPtr("data"));
}

// The variables of a body in order: each(name, value) for every one, until
// one that is not well formed (false; its name and the length it claims in
// *badName and *badLength).
template <typename Each>
bool EachVar(const StrPtr& body, Each each, StrPtr* badName, uint32_t* badLength) {
    const char* p = body.Text();
    const char* end = p + body.Length();
    while (p < end) {
        const char* zero = static_cast<const char*>(std::memchr(p, '\0', end - p));
        const StrPtr name(p, zero ? static_cast<uint32_t>(zero - p) : 0);
        uint32_t length = 0;
        bool bad = !zero || end - zero < 5;
        if (!bad) {
            length = GetLength(zero + 1);
            const char* value = zero + 5;
            bad = (length & 0x80000000u) ||
                  static_cast<uint64_t>(end - value) < uint64_t(length) + 1 ||
                  value[length] != '\0';
        }
        if (bad) {
            *badName = name;
            *badLength = length;
            return false;
        }
        each(name, StrPtr(zero + 5, length));
        p = zero + 5 + length + 1;
    }
    return true;
}

// body with the bytes of each span (in order, apart) shown as XXXXXX; one
// that the body no longer holds shows nothing.
void Masked(const StrPtr& body, const std::vector<RpcSendBuffer::Span>& spans, StrBuf* shown) {
    shown->Clear();
    uint32_t from = 0;
    for (const RpcSendBuffer::Span& s : spans) {
        if (s.at < from || s.at > body.Length() || s.length > body.Length() - s.at)
            continue;
        shown->AppendBytes(body.Text() + from, s.at - from);
        shown->AppendBytes("XXXXXX", 6);
        from = s.at + s.length;
    }
    shown->AppendBytes(body.Text() + from, body.Length() - from);
}

} // namespace

void RpcShownReceived(const StrPtr& body, StrBuf* shown) {
    StrPtr func, badName;
    bool hasFunc = false;
    uint32_t badLength;
    (void)EachVar(
        body,
        [&](const StrPtr& name, const StrPtr& value) {
            if (!hasFunc && name == StrPtr("func")) {
                func = value;
                hasFunc = true;
            }
        },
        &badName, &badLength);
    std::vector<RpcSendBuffer::Span> spans;
    (void)EachVar(
        body,
        [&](const StrPtr& name, const StrPtr& value) {
            if (SecretReceived(hasFunc ? &func : nullptr, name))
                spans.push_back(
                    {static_cast<uint32_t>(value.Text() - body.Text()), value.Length()});
        },
        &badName, &badLength);
    Masked(body, spans, shown);
}

bool RpcIsSecretVar(const StrPtr& name) {
    for (const char* s : secretNames)
        if (name == StrPtr(s))
            return true;
    return false;
}

void RpcSendBuffer::Append(const StrPtr& name, const StrPtr& value, bool secret) {
    EndVar();
    const uint64_t size = uint64_t(name.Length()) + value.Length() + 6;
    if (size <= UINT32_MAX && !Within(name) && !Within(value)) {
        // One growth check and plain copies for the whole variable.
        char* p = body.AppendSpace(static_cast<uint32_t>(size));
        std::memcpy(p, name.Text(), name.Length());
        p += name.Length();
        *p++ = '\0';
        PutLength(p, value.Length());
        p += 4;
        std::memcpy(p, value.Text(), value.Length());
        p[value.Length()] = '\0';
    } else {
        // Bytes of the body itself move when it grows; a length beyond 32
        // bits is refused by the growth.
        body.AppendRaw(name.Text(), name.Length());
        body.Extend('\0');
        char len[4];
        PutLength(len, value.Length());
        body.AppendRaw(len, 4);
        body.AppendRaw(value.Text(), value.Length());
        body.Extend('\0');
    }
    if (secret || RpcIsSecretVar(name))
        secrets.push_back({body.Length() - value.Length() - 1, value.Length()});
    if (RpcOn(3))
        TraceVar("RpcSendBuffer", name, value, secret);
}

void RpcSendBuffer::ShownBody(StrBuf* shown) const {
    Masked(body, secrets, shown);
}

bool RpcSendBuffer::Within(const StrPtr& s) const {
    const auto at = reinterpret_cast<uintptr_t>(s.Text());
    const auto start = reinterpret_cast<uintptr_t>(body.Text());
    return at >= start && at < start + body.Length() + 1;
}

void RpcSendBuffer::SetSecretVar(const StrPtr& name, const StrPtr& value) {
    Append(name, value, true);
}

StrBuf* RpcSendBuffer::BeginVar(const StrPtr& name) {
    EndVar();
    body.AppendRaw(name.Text(), name.Length());
    body.Extend('\0');
    body.AppendRaw("\0\0\0\0", 4);
    openValueStart = body.Length();
    return &body;
}

void RpcSendBuffer::EndVar() {
    if (!openValueStart)
        return;
    PutLength(body.Text() + openValueStart - 4, body.Length() - openValueStart);
    body.Extend('\0');
    openValueStart = 0;
}

void RpcSendBuffer::CopyVars(StrDict* dict) {
    StrRef name, value;
    for (int i = 0; dict->GetVarAt(i, name, value); ++i) {
        if (name == StrPtr("func") || name == StrPtr("data"))
            continue;
        SetVar(name, value);
    }
}

void RpcSendBuffer::AppendEncoded(const StrPtr& encoded) {
    EndVar();
    body.AppendRaw(encoded.Text(), encoded.Length());
}

void RpcSendBuffer::Clear() {
    body.Clear();
    openValueStart = 0;
    secrets.clear();
}

void RpcRecvBuffer::Clear() {
    body.Clear();
    variables.ClearVars();
    arguments.Clear();
    hasFunction = false;
}

void RpcRecvBuffer::Parse(Error* e) {
    variables.ClearVars();
    arguments.Clear();
    hasFunction = false;
    StrPtr badName;
    uint32_t badLength = 0;
    const bool whole = EachVar(
        body,
        [&](const StrPtr& name, const StrPtr& value) {
            if (name.Length() == 0) {
                arguments.Append(value);
                return;
            }
            variables.AddVar(name, value);
            if (!hasFunction && name == StrPtr("func")) {
                function = value;
                hasFunction = true;
            }
        },
        &badName, &badLength);
    if (!whole) {
        if (RpcOn(3)) {
            // The name escaped in the head, as TraceVar's.
            StrBuf head("Rpc Buffer parse failure ");
            EscapeLogText(badName, &head, LogLineEnds::Escaped);
            StrBuf rest(" ");
            rest.AppendInt(static_cast<int>(badLength));
            rest.Extend('!');
            DebugLog::PrintLine(head, rest);
        }
        e->Set(MsgRpc::NotAPartner);
        return;
    }
    if (RpcOn(3)) {
        // Traced once the whole message is known, so that the ticket a
        // "client-SetPassword" carries in "data" is never shown.
        for (int i = 0; i < arguments.Count(); ++i)
            TraceVar("RpcRecvBuffer", StrPtr(), arguments.Get(i), false);
        StrRef n, v;
        for (int i = 0; variables.GetVarAt(i, n, v); ++i)
            TraceVar("RpcRecvBuffer", n, v, SecretReceived(Function(), n));
    }
}
