// FileIOUnicode, FileIOUTF16 and FileIOUTF8: buffered text files whose
// content passes through a character-set converter between the UTF-8 the
// system works with and the file's encoding. FileIOUnicode borrows the
// caller's converter; the UTF-16 and UTF-8 classes make their own at open.
#pragma once

#include "support/files/FileIOBuffer.h"

#include <memory>
#include <vector>

class CharSetCvt;

class FileIOUnicode : public FileIOBuffer {
public:
    explicit FileIOUnicode(int lineMode);
    ~FileIOUnicode() override;

    void SetContentConverter(CharSetCvt* c) override;
    void FillBuffer(Error* e) override;
    void FlushBuffer(Error* e) override;
    void Close(Error* e) override;

protected:
    bool CanBypass() const override { return !cvt && FileIOBuffer::CanBypass(); }
    bool CanSkipBuffer() const override { return !cvt; }
    void TranslationFailed(Error* e);

    CharSetCvt* cvt = nullptr;
    std::vector<char> raw;
    int carried = 0;
};

class FileIOUTF16 : public FileIOUnicode {
public:
    explicit FileIOUTF16(int lineMode);
    ~FileIOUTF16() override;

    void Open(int mode, Error* e) override;
    void Close(Error* e) override;
    void SetPathChecked(const StrPtr& path, Error* e) override;
    void SetPath(const StrPtr& path) override { SetPathChecked(path, nullptr); }

protected:
    // Makes the converter for the open mode.
    virtual std::unique_ptr<CharSetCvt> MakeConverter(int mode);
    virtual void ResetContentCharSet();

    std::unique_ptr<CharSetCvt> owned;
};

class FileIOUTF8 : public FileIOUTF16 {
public:
    explicit FileIOUTF8(int lineMode);

protected:
    std::unique_ptr<CharSetCvt> MakeConverter(int mode) override;
    void ResetContentCharSet() override;
};
