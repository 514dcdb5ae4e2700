#include "Installer/EntryWriting.h"

#include <algorithm>
#include <cerrno>

namespace Foyer {

using namespace ArchiveLibrary;

namespace {

    // Every block of an entry through `write`, which gives the failure of one it could not write;
    // none once all are written.
    template <typename Write>
    std::optional<FileOutcome> writeBlocks(
        BlockSource& blocks, const std::function<bool()>& shouldEnd, ExtractionProgress* progress, Write write)
    {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        while (true) {
            if (shouldEnd())
                return FileOutcome { FileOutcome::Kind::Ended };
            int status = blocks.next(&block, &size, &offset);
            if (status == ARCHIVE_EOF)
                return std::nullopt;
            if (status != ARCHIVE_OK)
                return FileOutcome { FileOutcome::Kind::Failed, EntryFailure { blocks.failureText(), false } };
            if (auto failure = write(block, size, offset))
                return FileOutcome { FileOutcome::Kind::Failed, std::move(failure) };
            add(&ExtractionProgress::bytesDone, progress, size);
        }
    }

}

FileOutcome writeFileDirectly(const FileToWrite& file, BlockSource& blocks, OpenDirectories& directories, mode_t umask,
    const std::function<bool()>& shouldEnd, ExtractionProgress* progress)
{
    using Kind = FileOutcome::Kind;
    std::string_view name = file.normalName;
    auto lastSlash = name.rfind('/');
    std::string_view parent = lastSlash == std::string_view::npos ? std::string_view() : name.substr(0, lastSlash);
    FileDescriptor directory;
    int directoryDescriptor = AT_FDCWD;
    auto known = parent.empty() ? directories.end() : directories.find(parent);
    if (known != directories.end()) {
        directoryDescriptor = known->second.get();
        name.remove_prefix(lastSlash + 1);
    }
    for (auto slash = name.find('/'); known == directories.end() && slash != std::string_view::npos;
         slash = name.find('/')) {
        std::string component(name.substr(0, slash));
        name.remove_prefix(slash + 1);
        constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int descriptor = ::openat(directoryDescriptor, component.c_str(), flags);
        if (descriptor < 0 && errno == ENOENT) {
            // The umask applied here, not only the process's: another thread's header write may
            // have set that to 0 for the while.
            if (::mkdirat(directoryDescriptor, component.c_str(), 0777 & ~umask) && errno != EEXIST)
                return { Kind::LeftToTheLibrary };
            descriptor = ::openat(directoryDescriptor, component.c_str(), flags);
        }
        if (descriptor < 0)
            return { Kind::LeftToTheLibrary };
        directory = FileDescriptor(descriptor);
        directoryDescriptor = descriptor;
    }
    if (!parent.empty() && known == directories.end()) {
        constexpr size_t mostKept = 256;
        if (directories.size() >= mostKept)
            directories.clear();
        directories.emplace(std::string(parent), std::move(directory));
    }
    mode_t mode = p_archive_entry_mode(file.entry) & 0777 & ~umask;
    FileDescriptor output;
    std::string temporary;
    while (!output.isValid()) {
        temporary = temporaryName(name);
        output = FileDescriptor(::openat(
            directoryDescriptor, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!output.isValid() && errno != EEXIST)
            return { Kind::LeftToTheLibrary };
    }
    PendingFile pending(directoryDescriptor, std::move(temporary));

    la_int64_t end = 0;
    auto fail = [](std::string text, bool isHeaderFailure = false) {
        return FileOutcome { Kind::Failed, EntryFailure { std::move(text), isHeaderFailure } };
    };
    auto outcome = writeBlocks(blocks, shouldEnd, progress,
        [&](const void* block, size_t size, la_int64_t offset) -> std::optional<EntryFailure> {
            for (size_t written = 0; written < size;) {
                ssize_t count = ::pwrite(output.get(), static_cast<const char*>(block) + written, size - written,
                    offset + static_cast<la_int64_t>(written));
                if (count < 0 && errno == EINTR)
                    continue;
                if (count <= 0)
                    return EntryFailure { entryLabel(file.entry) + " not written: Write failed", false };
                written += static_cast<size_t>(count);
            }
            end = std::max<la_int64_t>(end, offset + static_cast<la_int64_t>(size));
            return std::nullopt;
        });
    if (outcome)
        return std::move(*outcome);
    // As long as its entry says, as the writer leaves a finished entry (the rest a hole).
    if (static_cast<uint64_t>(end) < file.size && ::ftruncate(output.get(), static_cast<off_t>(file.size)))
        return fail(entryLabel(file.entry) + " not written: Write failed");
    bool isCreated = false;
    if (auto failure = placementFailure(pending, std::string(name), file.entry, &isCreated))
        return { Kind::Failed, std::move(failure) };
    add(&ExtractionProgress::entriesDone, progress, 1);
    return { Kind::Written, std::nullopt, isCreated };
}

FileOutcome writeThroughLibrary(struct archive* writer, struct archive_entry* entry, BlockSource& blocks,
    const std::function<bool()>& shouldEnd, ExtractionProgress* progress)
{
    using Kind = FileOutcome::Kind;
    WriterEntry written(entry);
    auto fail = [&](std::string text, bool isHeaderFailure = false) {
        return FileOutcome { Kind::Failed, EntryFailure { std::move(text), isHeaderFailure } };
    };
    if (written.writeHeader(writer) != ARCHIVE_OK)
        return fail(written.failureText(writer, entryLabel(entry) + " refused"), true);
    auto outcome = writeBlocks(blocks, shouldEnd, progress,
        [&](const void* block, size_t size, la_int64_t offset) -> std::optional<EntryFailure> {
            if (p_archive_write_data_block(writer, block, size, offset) == ARCHIVE_OK)
                return std::nullopt;
            return EntryFailure { written.failureText(writer, entryLabel(entry) + " not written"), false };
        });
    if (outcome)
        return std::move(*outcome);
    if (p_archive_write_finish_entry(writer) != ARCHIVE_OK)
        return fail(written.failureText(writer, entryLabel(entry) + " not written"));
    if (auto failure = written.place())
        return { Kind::Failed, std::move(failure) };
    add(&ExtractionProgress::entriesDone, progress, 1);
    return { Kind::Written };
}

}
