// The policy table and the changelist description.
#include "ftpd/workspace/SubmitMgr.h"

#include "support/text/StrDict.h"
#include "support/text/StrUtil.h"

// The values are positional: name, then session end, rename, unlock, store and delete. The five
// steps share one type, so a swapped pair still compiles.
const SubmitPolicy SubmitPolicy::Default = {
    "default",           SubmitStep::SubmitPending, SubmitStep::SubmitPending,
    SubmitStep::Nothing, SubmitStep::Nothing,       SubmitStep::Nothing,
};

// The session-end and rename steps stay, to take whatever is still opened after the single-file
// submits.
const SubmitPolicy SubmitPolicy::Instant = {
    "submitatonce",      SubmitStep::SubmitPending, SubmitStep::SubmitPending,
    SubmitStep::Nothing, SubmitStep::SubmitFile,    SubmitStep::SubmitFile,
};

// A stored file opened for edit waits here for an unlock or a rename.
const SubmitPolicy SubmitPolicy::LockFiles = {
    "lockfiles",
    SubmitStep::Nothing,
    SubmitStep::SubmitPending,
    SubmitStep::SubmitPending,
    SubmitStep::SubmitNewFile,
    SubmitStep::SubmitUnlessLockFile,
};

void SubmitMgr::ExpandDescription(const StrPtr& templateText, const StrPtr& client,
                                  const StrPtr& host, const StrPtr& user, const StrPtr& time,
                                  StrBuf* out) {
    // With user "ann", the template "by %user%" gives "by ann". It is read after out is cleared,
    // so it must not point into out.
    StrBufDict values;
    values.SetVar("client", client);
    values.SetVar("ftphost", host);
    values.SetVar("user", user);
    values.SetVar("time", time);
    out->Clear();
    StrUtil::ExpandVariables(*out, templateText, values);
}
