// FileIOApple: the pair of a data file and its AppleDouble header file as one
// file, over AppleForkSplit and AppleForkCombine.
#include "support/files/FileIOApple.h"

#include "support/error/Error.h"
#include "support/files/MsgFiles.h"
#include "support/files/PathSys.h"
#include "support/sys/TimeValue.h"

#include <vector>

// Reading gathers the pair into one stream at Open: the header file goes through split into
// combine, the data file is added to it, and Read hands out what combine holds. For writing, Write
// feeds split, whose handlers are a temporary data file and combine; Close drains combine into a
// temporary header file and renames the results into place. The mode field tells Read, Write and
// Close which direction is active. SetPathChecked has to come before Open because it names both
// files. The remaining operations are passed on to the two files or merge their answers.
FileIOApple::FileIOApple()
    : dataFile(FileSys::NewForType(FileType::Binary)),
      headerFile(FileSys::NewForType(FileType::Binary)) {}

FileIOApple::~FileIOApple() {
    DropWrite();
}

// A path "dir/f" gives the header path "dir/%f", and a bare "f" gives "%f". The slash is added
// only when the directory text does not already end in one.
void FileIOApple::SetPathChecked(const StrPtr& p, Error* e) {
    FileIO::SetPathChecked(p, e);
    dataFile->SetPathChecked(p, e);
    std::unique_ptr<PathSys> dir = PathSys::NewLocal();
    dir->Assign(p);
    StrBuf last;
    StrBuf header;
    if (dir->StripLast(&last) && dir->Length()) {
        header.Append(*dir);
        if (header.Text()[header.Length() - 1] != '/')
            header.AppendCStr("/");
    } else {
        last.Assign(p);
    }
    header.AppendCStr("%");
    header.Append(last);
    headerFile->SetPathChecked(header, e);
}

void FileIOApple::SetRemoveOnClose() {
    FileIO::SetRemoveOnClose();
    dataFile->SetRemoveOnClose();
    headerFile->SetRemoveOnClose();
}

void FileIOApple::ClearRemoveOnClose() {
    FileIO::ClearRemoveOnClose();
    dataFile->ClearRemoveOnClose();
    headerFile->ClearRemoveOnClose();
}

// dataFork was built on the raw pointer to dataTemp, so it goes first. The local Error keeps a
// failed cleanup from changing the caller's result, and a call with nothing open does nothing.
void FileIOApple::DropWrite() {
    dataFork.reset();
    if (dataTemp) {
        Error ignored;
        dataTemp->Close(&ignored);
        dataTemp.reset(); // removes the file
    }
}

// In read mode all file input happens here, so trouble with either file shows up at Open and not
// in Read. Write mode only names a temporary file and connects the handlers; the pair itself is
// not touched.
void FileIOApple::Open(int m, Error* e) {
    DropWrite();
    split.Reset();
    combine.Reset();
    if (m == 0) {
        mode = 0;
        split.AddHandler(&combine);
        headerFile->Open(0, e);
        if (e->Test()) {
            e->Set(MsgFiles::AppleReadHeader);
            return;
        }
        std::vector<char> buf(static_cast<size_t>(IoBufferSize()));
        for (;;) {
            int n = headerFile->Read(buf.data(), int(buf.size()), e);
            if (n <= 0 || e->Test())
                break;
            split.Feed(buf.data(), n, e);
            if (e->Test())
                break;
        }
        split.Finish(e);
        Error closing;
        headerFile->Close(&closing);
        // When the header stream already brought a data fork, the data file is not read, as it
        // would add a second one.
        if (e->Test() || combine.HasDataFork())
            return;
        dataFile->Open(0, e);
        if (e->Test()) {
            e->Set(MsgFiles::AppleReadData);
            return;
        }
        combine.OpenEntry(1, e);
        for (;;) {
            int n = dataFile->Read(buf.data(), int(buf.size()), e);
            if (n <= 0 || e->Test())
                break;
            combine.WriteEntry(buf.data(), n, e);
            if (e->Test())
                break;
        }
        if (!e->Test())
            combine.CloseEntry(e);
        dataFile->Close(&closing);
    } else if (m == 1) {
        mode = 1;
        dataTemp = FileSys::NewForType(FileType::Binary | (type & FileType::Executable));
        dataTemp->SetTempPathBeside(path);
        dataTemp->SetRemoveOnClose();
        dataFork = std::make_unique<DataFork>(dataTemp.get());
        split.AddHandler(dataFork.get());
        split.AddHandler(&combine);
    }
}

int FileIOApple::Read(char* buffer, int length, Error* e) {
    if (mode != 0)
        return 0;
    return combine.ReadCombined(buffer, length, e);
}

void FileIOApple::Write(const char* bytes, int length, Error* e) {
    if (mode != 1 || length <= 0)
        return;
    split.Feed(bytes, length, e);
}

// Nothing is renamed until the stream has been checked and the temporary header file written and
// closed. Each earlier failure drops the temporary files and returns with the old pair in place.
void FileIOApple::Close(Error* e) {
    if (mode != 1) {
        combine.Reset();
        return;
    }
    // Cleared at once, so a second Close takes the short branch above and cannot finish the same
    // write twice.
    mode = 0;
    // The whole stream must have arrived before anything replaces the pair;
    // a stream that never began is cut too (it would replace the header
    // file by one without entries). An empty header file still reads as no
    // entries.
    if (split.NothingFed() && !e->Test())
        e->Set(MsgFiles::ApplePremature);
    split.Finish(e);
    if (e->Test()) {
        DropWrite();
        combine.Reset();
        return;
    }
    std::unique_ptr<FileSys> headerTemp = FileSys::NewForType(FileType::Binary);
    headerTemp->SetTempPathBeside(headerFile->GetPath());
    headerTemp->SetRemoveOnClose();
    headerTemp->perms = perms;
    headerTemp->modTime = modTime;
    headerTemp->Open(1, e);
    if (e->Test()) {
        e->Set(MsgFiles::AppleWriteHeader);
        DropWrite();
        combine.Reset();
        return;
    }
    std::vector<char> buf(static_cast<size_t>(IoBufferSize()));
    for (;;) {
        int n = combine.ReadCombined(buf.data(), int(buf.size()), e);
        if (n <= 0 || e->Test())
            break;
        headerTemp->Write(buf.data(), n, e);
        if (e->Test())
            break;
    }
    headerTemp->Close(e);
    combine.Reset();
    if (e->Test()) {
        DropWrite();
        return;
    }
    if (dataFork && dataFork->Opened()) {
        // The data file's own close applied no times or permissions yet.
        if (modTime)
            static_cast<FileIO*>(dataTemp.get())->SetModTime(modTime, e);
        dataTemp->perms = perms;
        if (!e->Test())
            dataTemp->Rename(dataFile.get(), e);
    }
    // The header follows the data file, and only if no step before it failed: a data file that
    // could not be moved leaves the old header file too.
    if (!e->Test())
        headerTemp->Rename(headerFile.get(), e);
    DropWrite();
}

int FileIOApple::Stat() {
    // The flags are joined by OR, so the pair counts as existing when just one of its files does.
    return dataFile->Stat() | headerFile->Stat();
}

int64_t FileIOApple::GetModTime() {
    return std::max(dataFile->GetModTime(), headerFile->GetModTime());
}

void FileIOApple::GetModTimePrecise(TimeValue* out) {
    TimeValue a, b;
    dataFile->GetModTimePrecise(&a);
    headerFile->GetModTimePrecise(&b);
    // Nanoseconds decide only between equal seconds: 100 s 9 ns beats 100 s 5 ns. On a full tie
    // the data file's time is taken.
    bool later = b.seconds > a.seconds || (b.seconds == a.seconds && b.nanoseconds > a.nanoseconds);
    *out = later ? b : a;
}

void FileIOApple::Chmod(int kind, Error* e) {
    headerFile->Chmod(kind, e);
    dataFile->Chmod(kind, e);
}

void FileIOApple::SetModTime(int64_t seconds, Error* e) {
    // SetModTime is introduced by FileIO, not FileSys, hence the casts. They rely on the
    // constructor having made both files of the Binary type.
    static_cast<FileIO*>(headerFile.get())->SetModTime(seconds, e);
    static_cast<FileIO*>(dataFile.get())->SetModTime(seconds, e);
}

void FileIOApple::SetModTimePrecise(const TimeValue& t, Error* e) {
    headerFile->SetModTimePrecise(t, e);
    dataFile->SetModTimePrecise(t, e);
}

void FileIOApple::TruncateToZero(Error* e) {
    headerFile->TruncateToZero(e);
    dataFile->TruncateToZero(e);
}

void FileIOApple::Unlink(Error* e) {
    headerFile->Unlink(e);
    dataFile->Unlink(e);
}

bool FileIOApple::IsSecure(int kind) {
    return headerFile->IsSecure(kind) && dataFile->IsSecure(kind);
}

void FileIOApple::Rename(FileSys* target, Error* e) {
    FileIOApple* apple = dynamic_cast<FileIOApple*>(target);
    std::unique_ptr<FileIOApple> made;
    // A target of another class knows only one path, so a temporary pair object derives the header
    // path from it. It lives until the method returns, which covers both renames.
    if (!apple) {
        made = std::make_unique<FileIOApple>();
        made->SetType(GetType());
        made->SetPathChecked(target->GetPath(), e);
        if (e->Test())
            return;
        apple = made.get();
    }
    headerFile->perms = perms;
    headerFile->Rename(apple->headerFile.get(), e);
    if (e->Test())
        return;
    // A pair written without a data fork has no data file to move.
    if (dataFile->Stat() & FileStat::Exists) {
        dataFile->perms = perms;
        dataFile->Rename(apple->dataFile.get(), e);
        if (e->Test())
            return;
    }
    target->perms = perms;
    // The content now belongs to the target, so this object and its two files must no longer
    // remove anything on close.
    ClearRemoveOnClose();
}
