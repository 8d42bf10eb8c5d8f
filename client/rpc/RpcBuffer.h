// RPC messages as bytes. RpcSendBuffer builds the body of an outgoing
// message (name, zero byte, 4-byte little-endian value length, value, zero
// byte per variable; an empty name is a positional argument); RpcRecvBuffer
// holds a received body and views of its variables and arguments.
#pragma once

#include "support/text/StrBuf.h"
#include "support/text/StrDict.h"
#include "support/text/VarArray.h"

#include <cstdint>
#include <vector>

class Error;

// Variables whose values RPC traces never show.
bool RpcIsSecretVar(const StrPtr& name);
// A received message's body as the raw trace shows it: the values of the
// secret variables, and the ticket that a "client-SetPassword" hands over,
// as XXXXXX.
void RpcShownReceived(const StrPtr& body, StrBuf* shown);

class RpcSendBuffer {
public:
    // A body must be shorter than this to be sent.
    static constexpr uint32_t maxSendBody = 0x1FFFFFFF;

    void SetVar(const StrPtr& name, const StrPtr& value) { Append(name, value, false); }
    void SetVar(const char* name, const StrPtr& value) { SetVar(StrPtr(name), value); }
    // As SetVar, but no trace shows the value: "XXXXXX" in its place.
    void SetSecretVar(const StrPtr& name, const StrPtr& value);
    // Opens a variable whose value the caller appends to the returned body.
    StrBuf* BeginVar(const StrPtr& name);
    void EndVar();
    void CopyVars(StrDict* dict);
    // Appends already encoded variables.
    void AppendEncoded(const StrPtr& encoded);
    void Clear();

    StrBuf& Body() { return body; }
    const StrBuf& Body() const { return body; }
    // The body as the raw trace shows it: the secret values (SetSecretVar's,
    // and those of the names RpcIsSecretVar knows) as XXXXXX.
    void ShownBody(StrBuf* shown) const;

    // Where a value lies in a body.
    struct Span {
        uint32_t at;
        uint32_t length;
    };

private:
    void Append(const StrPtr& name, const StrPtr& value, bool secret);
    // The text lies in the body's own storage.
    bool Within(const StrPtr& s) const;

    StrBuf body;
    uint32_t openValueStart = 0;
    // The secret values, in the order of the body.
    std::vector<Span> secrets;
};

class RpcRecvBuffer {
public:
    static constexpr uint32_t minBody = 11;
    static constexpr uint32_t maxBody = 0x1FFFFFFE;

    void Parse(Error* e);
    // Empties the buffer; the storage is kept for the next message.
    void Clear();

    StrBuf& Body() { return body; }
    StrPtrDict& Vars() { return variables; }
    StrViewArray& Args() { return arguments; }
    // The value of the first "func" variable the last Parse met, or null:
    // the function the message calls, known without a lookup.
    const StrPtr* Function() const { return hasFunction ? &function : nullptr; }

private:
    StrBuf body;
    StrPtrDict variables;
    StrViewArray arguments;
    StrPtr function;
    bool hasFunction = false;
};
