// FileSys: the factory, the file-type word's line modes, the permission
// kinds and the base behaviour shared by every class.
#include "support/files/FileSys.h"

#include "support/error/Error.h"
#include "support/files/FileIO.h"
#include "support/files/FileIOApple.h"
#include "support/files/FileIOBuffer.h"
#include "support/files/FileIOUnicode.h"
#include "support/text/TunableTable.h"
#include "support/files/FilesJoin.h"
#include "support/files/MsgFiles.h"
#include "support/files/PosixFs.h"
#include "support/sys/TimeValue.h"

#include <climits>
#include <cstring>

int FileType::LineMode(int type) {
    switch (type & LineEndMask) {
    case 0x1000:
        return LineRaw;
    case 0x2000:
        return LineCr;
    case 0x3000:
        return LineCrlf;
    case 0x4000:
        return LineShare;
    default:
        return LineRaw; // the local line ending, LF here
    }
}

std::unique_ptr<FileSys> FileSys::NewForType(int type) {
    int lineMode = FileType::LineMode(type);
    std::unique_ptr<FileSys> f;
    switch (FileType::Kind(type)) {
    case FileType::Text:
        f.reset(new FileIOBuffer(lineMode));
        break;
    case FileType::Binary:
        if (type & FileType::CompressMask)
            f.reset(new FileIOCompress);
        else
            f.reset(new FileIOBinary);
        break;
    case FileType::Symlink:
        if (FileIO::SymlinksSupported())
            f.reset(new FileIOSymlink);
        else
            f.reset(new FileIOBinary);
        break;
    case FileType::Resource:
        f.reset(new FileIOResource);
        break;
    case FileType::Empty:
        f.reset(new FileIOEmpty);
        break;
    case FileType::Unicode:
        f.reset(new FileIOUnicode(lineMode));
        break;
    case FileType::Utf16:
        f.reset(new FileIOUTF16(lineMode));
        break;
    case FileType::Utf8:
        f.reset(new FileIOUTF8(lineMode));
        break;
    case FileType::Append:
        f.reset(new FileIOAppend);
        break;
    case FileType::Apple:
    case FileType::AppleBinary:
        f.reset(new FileIOApple);
        break;
    default:
        return nullptr;
    }
    f->type = type;
    return f;
}

int FileSys::IoBufferSize() {
    return TunableTable::Get(TUN_FILESYS_BUFSIZE);
}

int FileSys::ParsePerms(const StrPtr& text) {
    return text.Length() == 2 && memcmp(text.Text(), "rw", 2) == 0 ? 1 : 0;
}

FileSys::FileSys() : charSet(FilesJoin::FileNameCharSet()), contentCharSet(charSet) {}

FileSys::~FileSys() {
    if (cleanupListed)
        FilesJoin::RemoveCleanup(this);
    // The derived destructors have closed the descriptor by now.
    if (removeOnClose && path.Length())
        RemovePath();
    ownRoot.Close();
}

void FileSys::SetRemoveOnClose() {
    removeOnClose = 1;
    // Only a file that is to be removed needs the clean-up: the list is
    // shared by every session and taken under one lock.
    if (!cleanupListed) {
        FilesJoin::AddCleanup(&FileSys::OnInterrupt, this);
        cleanupListed = true;
    }
}

void FileSys::OnInterrupt(void* arg) {
    // Runs on the interrupt thread while the owner may still be using the
    // object, so it only removes the file; the process ends right after.
    FileSys* f = static_cast<FileSys*>(arg);
    if (f->removeOnClose && f->path.Length())
        PosixFs::Unlink(f->path.Text());
}

void FileSys::ResizeBuffer(int) {}

void FileSys::DecidePathFlags(const StrPtr&) {
    // Names are bytes on this platform: no long-path or wide-name flags.
}

void FileSys::SetPathChecked(const StrPtr& p, Error* e) {
    if (!(p.Length() && p.Text()[0] == '-'))
        DecidePathFlags(p);
    const int maxLen = PATH_MAX - 1;
    if (!pathFlags && e && p.Length() > static_cast<unsigned>(maxLen))
        e->Set(MsgFiles::PathTooLong)
            .AddArg(p)
            .AddArgInt(static_cast<int>(p.Length()))
            .AddArgInt(maxLen);
    path.Assign(p);
    isTemp = 0;
}

void FileSys::GetModTimePrecise(TimeValue* out) {
    out->seconds = 0;
    out->nanoseconds = 0;
}

bool FileSys::IsSecure(int) {
    return true;
}
