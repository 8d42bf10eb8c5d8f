// FileIOUnicode, FileIOUTF16 and FileIOUTF8: conversion of file content on
// every buffer fill and flush, carrying a character cut by the buffer edge
// over to the next conversion.
#include "support/files/FileIOUnicode.h"

#include "support/text/TunableTable.h"
#include "support/error/Error.h"
#include "support/files/MsgFiles.h"
#include "support/i18n/CharSetCvt.h"

#include <cstring>

// Reads take encoded bytes from FileIOCompress into raw and convert them into buf; flushes convert
// buf into raw and pass that down. Unconverted bytes wait at the front of the source buffer,
// counted by carried when reading and by pending when writing. The UTF-16 and UTF-8 classes add
// only a converter of their own, made at Open and freed at Close, and a default content character
// set.
FileIOUnicode::FileIOUnicode(int mode)
    : FileIOBuffer(mode), raw(static_cast<size_t>(IoBufferSize())) {}

FileIOUnicode::~FileIOUnicode() = default;

// Line count and byte-order-mark state restart with each converter set; c must stay alive until
// Close clears cvt.
void FileIOUnicode::SetContentConverter(CharSetCvt* c) {
    cvt = c;
    if (c) {
        c->lineNumber = 1;
        c->ExpectBom();
    }
}

void FileIOUnicode::TranslationFailed(Error* e) {
    e->Set(MsgFiles::TranslationFailed).AddArgInt(cvt->lineNumber).AddArg(path);
}

void FileIOUnicode::FillBuffer(Error* e) {
    if (!cvt) {
        FileIOBuffer::FillBuffer(e);
        return;
    }
    cur = avail = 0;
    // Keeps at least one byte free, so the read length is never 0: with 4096 in raw and 1 carried
    // it asks for 4095.
    if (raw.size() < static_cast<size_t>(carried) + 1)
        raw.resize(static_cast<size_t>(carried) + 1);
    // The encoded bytes come from beneath this buffer, not through it.
    // NOLINTNEXTLINE(bugprone-parent-virtual-call)
    int n = FileIOCompress::Read(raw.data() + carried, static_cast<int>(raw.size()) - carried, e);
    if (n < 0 || e->Test())
        return;
    // At end of file n is 0 but carried bytes may remain, and they still get converted; only a
    // held of 0 is a clean end.
    int held = carried + n;
    if (held == 0)
        return;
    cvt->ClearError();
    const char* src = raw.data();
    char* dst = buf.data();
    cvt->Convert(src, raw.data() + held, dst, buf.data() + buf.size());
    if (cvt->GetError() == CharSetCvt::NoMapping) {
        TranslationFailed(e);
        return;
    }
    int produced = static_cast<int>(dst - buf.data());
    if (produced == 0) {
        e->Set(MsgFiles::PartialChar);
        carried = 0;
        return;
    }
    avail = produced;
    // With 101 bytes held and 100 consumed, 1 is carried to the front of raw and the next read
    // lands after it.
    carried = held - static_cast<int>(src - raw.data());
    memmove(raw.data(), src, static_cast<size_t>(carried));
}

void FileIOUnicode::FlushBuffer(Error* e) {
    if (!cvt) {
        FileIOBuffer::FlushBuffer(e);
        return;
    }
    cvt->ClearError();
    const char* src = buf.data();
    char* dst = raw.data();
    cvt->Convert(src, buf.data() + pending, dst, raw.data() + raw.size());
    if (cvt->GetError() == CharSetCvt::NoMapping) {
        TranslationFailed(e);
        // Dropped, so a later flush does not meet the same bytes again.
        pending = 0;
        return;
    }
    int produced = static_cast<int>(dst - raw.data());
    if (produced == 0) {
        e->Set(MsgFiles::PartialChar);
        pending = 0;
        return;
    }
    int left = pending - static_cast<int>(src - buf.data());
    memmove(buf.data(), src, static_cast<size_t>(left));
    pending = left;
    // The encoded bytes go beneath this buffer, not through it.
    // NOLINTNEXTLINE(bugprone-parent-virtual-call)
    FileIOCompress::Write(raw.data(), produced, e);
}

void FileIOUnicode::Close(Error* e) {
    // The base goes first: any flush during its close still needs cvt.
    FileIOBuffer::Close(e);
    carried = 0;
    cvt = nullptr;
}

FileIOUTF16::FileIOUTF16(int mode) : FileIOUnicode(mode) {
    ResetContentCharSet();
}

FileIOUTF16::~FileIOUTF16() = default;

void FileIOUTF16::ResetContentCharSet() {
    contentCharSet = CharSetApi::Utf16;
}

void FileIOUTF16::SetPathChecked(const StrPtr& p, Error* e) {
    FileSys::SetPathChecked(p, e);
    // Undoes an earlier SetContentCharSet, so a caller's choice has to follow the path.
    ResetContentCharSet();
}

std::unique_ptr<CharSetCvt> FileIOUTF16::MakeConverter(int m) {
    if (m == 0)
        return std::unique_ptr<CharSetCvt>(new CharSetCvtUTF168(-1, false));
    return std::unique_ptr<CharSetCvt>(new CharSetCvtUTF816(1, true));
}

void FileIOUTF16::Open(int m, Error* e) {
    owned = MakeConverter(m);
    FileIOBuffer::Open(m, e);
    if (e->Test()) {
        owned.reset();
        return;
    }
    SetContentConverter(owned.get());
}

void FileIOUTF16::Close(Error* e) {
    FileIOUnicode::Close(e);
    // Freed last, because cvt points at it until the base Close has cleared it.
    owned.reset();
}

FileIOUTF8::FileIOUTF8(int mode) : FileIOUTF16(mode) {
    // The base constructor's virtual call ran FileIOUTF16's version and left Utf16, so the value
    // is set again here.
    ResetContentCharSet();
}

void FileIOUTF8::ResetContentCharSet() {
    contentCharSet =
        TunableTable::Get(TUN_FILESYS_UTF8BOM) ? CharSetApi::Utf8Bom : CharSetApi::Utf8;
}

std::unique_ptr<CharSetCvt> FileIOUTF8::MakeConverter(int m) {
    if (m == 0)
        return std::unique_ptr<CharSetCvt>(new CharSetCvtUTF8UTF8(-1, 2));
    // Evaluated at Open, so a character set chosen after the path still decides between 1 and 0.
    return std::unique_ptr<CharSetCvt>(
        new CharSetCvtUTF8UTF8(1, contentCharSet == CharSetApi::Utf8Bom ? 1 : 0));
}
