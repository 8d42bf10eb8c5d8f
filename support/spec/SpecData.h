// SpecData: the abstract store of one form's values that FormSpec formats from
// and parses into; SpecDataTable keeps them as variables of a StrBufDict
// (Client, View0, View1, OwnerComment, ViewComment2, ...).
//
// FormSpec calls GetText, SetText and SetComment. The word-level operations
// (Get .. StoreCommentValue) serve stores that keep words; their defaults join
// and split through the store's FieldWords.
#pragma once

#include "support/spec/FieldWords.h"
#include "support/text/StrBuf.h"

#include <memory>

class Error;
class FormField;
class StrBufDict;

class SpecData {
public:
    SpecData() = default;
    virtual ~SpecData();
    SpecData(const SpecData&) = delete;
    SpecData& operator=(const SpecData&) = delete;

    // The value of the field (entry index of a list), or null; *comment is
    // set to the comment text (NUL-terminated) or null. A value that cannot
    // be written in a form is refused in e (and null).
    virtual const StrPtr* GetText(const FormField& field, int index, const char** comment,
                                  Error* e);
    virtual void SetText(const FormField& field, int index, const StrPtr& value, Error* e);
    // flag 0: the comment followed a value on its line; 1: it stood on a line
    // of its own.
    virtual void SetComment(const FormField& field, int index, const StrPtr& comment, int flag,
                            Error* e);

    virtual bool Get(const FormField& field, int index, char** words, const char** comment);
    virtual bool GetValue(const FormField& field, int index, char** words, const char** comment);
    virtual void Set(const FormField& field, int index, char** words, Error* e);
    virtual void SetValue(const FormField& field, int index, char** words, Error* e);
    virtual void StoreComment(const FormField& field, int index, char** words);
    virtual void StoreCommentValue(const FormField& field, int index, char** words);

protected:
    FieldWords fieldWords;
    StrPtr result;
};

class SpecDataTable : public SpecData {
public:
    // Works over dict (the caller's); with null, over an empty one of its own.
    explicit SpecDataTable(StrBufDict* dict = nullptr);
    ~SpecDataTable() override;

    const StrPtr* GetText(const FormField& field, int index, const char** comment,
                          Error* e) override;
    void SetText(const FormField& field, int index, const StrPtr& value, Error* e) override;
    void SetComment(const FormField& field, int index, const StrPtr& comment, int flag,
                    Error* e) override;

    StrBufDict* Dict() { return dict; }

private:
    StrBufDict* dict;
    std::unique_ptr<StrBufDict> owned;
    StrBuf empty;
};
