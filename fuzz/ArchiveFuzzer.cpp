// The archive engine meets archives from web servers and from pages. Whatever the bytes, it lists
// them, extracts them beneath the destination and nowhere else, and makes no special files there.

#include "Installer/ArchiveManager.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Must stay below 64 bytes, the size of the buffer that checkNothingOutside reads it back into.
constexpr const char* sentinelText = "outside the destination";

// Aborts because libFuzzer takes that as a crash and keeps the input that caused it.
[[noreturn]] void fail(const char* what, const std::string& path)
{
    fprintf(stderr, "fuzz_archive: %s: %s\n", what, path.c_str());
    abort();
}

int removeEntry(const char* path, const struct stat* status, int, FTW*)
{
    // In a depth-first walk a directory comes after its entries. If its mode kept them from being
    // removed, this opens it for the next walk, at the start of the following input.
    if (S_ISDIR(status->st_mode))
        chmod(path, 0700);
    remove(path);
    return 0;
}

// The destination lies two levels below the root, so that an entry named "../x" lands in box and
// "../../x" in the root, where checkNothingOutside sees both.
struct Scratch {
    std::string startingDirectory;
    std::string root;
    std::string archive;
    std::string sentinel;
    std::string box;
    std::string destination;

    Scratch()
    {
        char* here = getcwd(nullptr, 0);
        startingDirectory = here ? here : "/";
        free(here);
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/foyer-fuzz-archive.XXXXXX";
        // mkdtemp fills in the XXXXXX within the string itself, so pattern afterwards holds the
        // real name.
        if (!mkdtemp(pattern.data()))
            fail("cannot make a scratch directory", pattern);
        root = pattern;
        archive = root + "/archive";
        sentinel = root + "/outside.txt";
        box = root + "/box";
        destination = box + "/destination";
        writeFile(sentinel, sentinelText, strlen(sentinelText));
        mkdir(box.c_str(), 0700);
    }

    // FTW_PHYS keeps the walk from following links: a link made by an archive is removed, and what
    // it points to is left alone.
    ~Scratch() { nftw(root.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS); }

    static void writeFile(const std::string& path, const void* data, size_t size)
    {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // An empty input skips the write, and O_TRUNC has already left an empty file in place of
        // the previous archive.
        if (fd < 0 || (size && write(fd, data, size) != static_cast<ssize_t>(size)))
            fail("cannot write", path);
        close(fd);
    }
};

// A directory that cannot be opened gives an empty set, which then fails the comparison in
// checkNothingOutside.
std::set<std::string> entries(const std::string& directory)
{
    std::set<std::string> names;
    if (auto* stream = opendir(directory.c_str())) {
        while (auto* entry = readdir(stream)) {
            if (strcmp(entry->d_name, ".") && strcmp(entry->d_name, ".."))
                names.insert(entry->d_name);
        }
        closedir(stream);
    }
    return names;
}

// Links may exist, and are judged as links because the walk does not follow them. Returning 0
// keeps the walk going.
int checkEntry(const char* path, const struct stat* status, int, FTW*)
{
    auto type = status->st_mode & S_IFMT;
    if (type != S_IFREG && type != S_IFDIR && type != S_IFLNK)
        fail("a special file was made", path);
    if (type == S_IFREG && (status->st_mode & (S_ISUID | S_ISGID)))
        fail("a set-id file was made", path);
    return 0;
}

void checkNothingOutside(const Scratch& scratch)
{
    // The sets must be equal, so a file that has disappeared fails as well as one that was added.
    if (entries(scratch.root) != std::set<std::string> { "archive", "box", "outside.txt" })
        fail("something was made beside the destination's parent", scratch.root);
    if (entries(scratch.box) != std::set<std::string> { "destination" })
        fail("something was made beside the destination", scratch.box);
    struct stat status { };
    // lstat shows a sentinel that was swapped for a link, and a link count above 1 shows a hard
    // link made to it.
    if (lstat(scratch.sentinel.c_str(), &status) || !S_ISREG(status.st_mode) || status.st_nlink != 1
        || (status.st_mode & 07777) != 0600 || status.st_size != static_cast<off_t>(strlen(sentinelText)))
        fail("a file outside the destination was changed or linked", scratch.sentinel);
    char contents[64] = {};
    int fd = open(scratch.sentinel.c_str(), O_RDONLY | O_CLOEXEC);
    // One byte less than the zeroed buffer is read, so the text always ends in a zero for strcmp.
    if (fd < 0 || read(fd, contents, sizeof contents - 1) < 0 || strcmp(contents, sentinelText))
        fail("a file outside the destination was written", scratch.sentinel);
    close(fd);
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Made at the first input and shared by all later ones, so each input has to clear away what
    // it extracted.
    static Scratch scratch;
    auto* engine = Foyer::ArchiveManager::sharedInstance();
    if (!engine)
        fail("no archive engine", "libarchive");

    Scratch::writeFile(scratch.archive, data, size);
    // The listing is dropped: this call is here only to run the reading code on the input.
    engine->filesInArchive(scratch.archive);

    // Directories that the archive left without permissions must go too.
    nftw(scratch.destination.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    // Fails if anything of an earlier tree is left, so each input starts with an empty
    // destination.
    if (mkdir(scratch.destination.c_str(), 0700))
        fail("cannot make the destination", scratch.destination);
    engine->extractArchive(scratch.archive, scratch.destination);
    // The engine leaves the process in the destination; libFuzzer reads its corpus by relative path.
    if (chdir(scratch.startingDirectory.c_str()))
        fail("cannot leave the destination", scratch.startingDirectory);

    // Has to run before the clean-up, as it expects the destination to exist still.
    checkNothingOutside(scratch);
    nftw(scratch.destination.c_str(), checkEntry, 16, FTW_PHYS);
    nftw(scratch.destination.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    return 0;
}
