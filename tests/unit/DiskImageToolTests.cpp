// The disk image tool as the shell runs it: its arguments, its answers, and real attachments by
// each means this machine offers.

#include "platform/foundation/PropertyList.h"
#include "platform/foundation/SupportFiles.h"
#include "platform/foundation/Task.h"
#include "tests/unit/ScratchDirectory.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace Foyer;
namespace fs = std::filesystem;

namespace {

// Handed to Task as the time limit for runs of the tool and of the image makers, so that one that
// hangs cannot hold up the whole test program.
constexpr std::chrono::seconds safetyLimit { 120 };

// Reads to the end of the stream instead of asking for a size, which matters for the /proc files
// read below, whose reported size is zero. A file that cannot be opened gives an empty string, so
// a comparison fails rather than the read throwing.
std::string readAll(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Patches bytes in place. Opening for both reading and writing keeps the existing contents but
// does not create the file, so callers first write the full run of zeros and then lay the headers
// over it.
void writeBytes(const std::string& path, uint64_t offset, const std::string& bytes)
{
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string zeros(size_t count) { return std::string(count, '\0'); }

// Takes the value apart by shifts, so the byte order does not depend on the host: 18 becomes 12 00
// 00 00 in hexadecimal. The braces build a four-character string, zero bytes included.
std::string little32(uint32_t value)
{
    return { static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
        static_cast<char>(value >> 24) };
}

// Headers only: enough for the tool to tell what the image holds.
void writeSyntheticISO(const std::string& path, const std::string& label)
{
    // Eighteen sectors of 2048 bytes, 36864 in all. The volume descriptor of ISO 9660 sits in
    // sector 16, after the reserved system area. The temporary stream closes at the end of the
    // statement, so the file has its full length before it is opened again for patching.
    std::ofstream(path, std::ios::binary) << zeros(18 * 2048);
    // The identifier field is 32 bytes wide and padded with spaces. The label must not be longer
    // than that, since the subtraction is unsigned.
    std::string volumeIdentifier = label + std::string(32 - label.size(), ' ');
    // The literal is split because a hexadecimal escape takes as many digits as follow, and would
    // swallow the C and D. The seven bytes are the descriptor type, the five letters and the
    // version.
    writeBytes(path, 16 * 2048,
        std::string("\x01"
                    "CD001\x01",
            7));
    writeBytes(path, 16 * 2048 + 40, volumeIdentifier);
    // The volume's size in sectors. 18 times 2048 is 36864, the length of the file, which is what
    // the test of "Total Bytes" compares with.
    writeBytes(path, 16 * 2048 + 80, little32(18));
    // A sector size of 2048, or 0x0800, low byte first. The explicit length is needed because the
    // literal begins with a zero byte, which would otherwise end the string at once.
    writeBytes(path, 16 * 2048 + 128, std::string("\x00\x08", 2));
}

void writeSyntheticExt(const std::string& path, const std::string& label, uint32_t compatible, uint32_t incompatible)
{
    // The ext superblock begins at byte 1024, so the offsets below are relative to that.
    std::ofstream(path, std::ios::binary) << zeros(8192);
    // Eight blocks. The field for the block size stays zero, which means 1024 bytes, so the file
    // system spans 8 times 1024, or 8192 bytes, the length of the file.
    writeBytes(path, 1024 + 4, little32(8));
    writeBytes(path, 1024 + 56, std::string("\x53\xef", 2));
    // The two feature words are what sets ext2, ext3 and ext4 apart; the magic number before them
    // is the same for the three.
    writeBytes(path, 1024 + 92, little32(compatible));
    writeBytes(path, 1024 + 96, little32(incompatible));
    writeBytes(path, 1024 + 120, label);
}

void writeSyntheticSquashfs(const std::string& path)
{
    std::ofstream(path, std::ios::binary) << zeros(4096);
    writeBytes(path, 0, "hsqs");
    // The size field is 64 bits wide. Writing its low half is enough, as the upper half is already
    // zero, and 4096 matches the length of the file.
    writeBytes(path, 40, little32(4096));
}

// Searches a fixed list of directories, not the PATH of whoever runs the tests, because the sbin
// directories that hold mkfs.ext2 are often missing from an ordinary user's. The first executable
// match wins; an empty string means there is none.
std::string findProgram(const char* name)
{
    for (const char* directory : { "/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin" }) {
        std::string path = std::string(directory) + "/" + name;
        if (!access(path.c_str(), X_OK))
            return path;
    }
    return {};
}

bool kernelHasFileSystem(const std::string& type)
{
    std::istringstream lines(readAll("/proc/filesystems"));
    for (std::string line; std::getline(lines, line);) {
        // Lines read either "nodev", a tab and the name, or a tab and the name, so the name is
        // what follows the last blank. Without a blank, find_last_of gives npos, and adding one
        // wraps to 0, which takes the whole line. A driver whose module is not loaded yet is not
        // in this file and counts as absent.
        if (line.substr(line.find_last_of(" \t") + 1) == type)
            return true;
    }
    return false;
}

bool isMountPoint(const std::string& path)
{
    std::istringstream lines(readAll("/proc/self/mountinfo"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint;
        // The mount point is the fifth field: from "41 29 0:57 / /run/x rw" it takes "/run/x". The
        // comparison is by text, so the path must be spelled as the kernel prints it.
        fields >> id >> parent >> device >> root >> mountPoint;
        if (mountPoint == path)
            return true;
    }
    return false;
}

// Follows a path of keys into nested property values: a string steps into a dictionary, a number
// into an array. A wrong type, a missing key or an index past the end gives null instead of a
// crash. The result points into the value passed in and lasts no longer than it. Callers write 0ul
// because the variant refuses a plain int as a narrowing conversion.
const PropertyValue* lookUp(const PropertyValue& value, std::initializer_list<std::variant<const char*, size_t>> keys)
{
    const PropertyValue* current = &value;
    for (auto& key : keys) {
        if (!current)
            return nullptr;
        if (auto* name = std::get_if<const char*>(&key)) {
            auto* dictionary = current->dictionary();
            current = dictionary ? find(*dictionary, *name) : nullptr;
        } else {
            auto* array = current->array();
            size_t index = std::get<size_t>(key);
            current = array && index < array->size() ? &(*array)[index] : nullptr;
        }
    }
    return current;
}

std::string stringAt(const PropertyValue& value, std::initializer_list<std::variant<const char*, size_t>> keys)
{
    auto* found = lookUp(value, keys);
    return found && found->string() ? *found->string() : std::string("<none>");
}

// Gives SIZE_MAX when there is no such array, so a listing without "images" cannot pass for one
// with no images in it.
size_t countAt(const PropertyValue& value, std::initializer_list<std::variant<const char*, size_t>> keys)
{
    auto* found = lookUp(value, keys);
    return found && found->array() ? found->array()->size() : SIZE_MAX;
}

// Runs the real tool as a child process in a scratch directory of the test's own. What one run
// leaves for the next, the record of attachments and the mount points, lies below the runtime
// directory, so a test attaches with one run, asks with info() and detaches with another.
// Googletest builds a new fixture for each test, so tests share no record.
class DiskImageTool : public testing::Test {
protected:
    struct Run {
        // Stays -1 when the tool could not be launched, which none of the statuses expected here
        // (0, 1 and 2) can be mistaken for.
        int status { -1 };
        std::string output;
    };

    void SetUp() override
    {
        ASSERT_FALSE(m_scratchDirectory.path().empty());
        m_scratch = m_scratchDirectory.path();
        m_runtime = m_scratch + "/runtime";
        fs::create_directory(m_runtime);
        // A new directory gets its mode from the umask; this sets it outright to the owner alone,
        // as is required of XDG_RUNTIME_DIR.
        fs::permissions(m_runtime, fs::perms::owner_all, fs::perm_options::replace);
        m_tool = supportDirectory() + "/foyer-diskimage";
        ASSERT_FALSE(access(m_tool.c_str(), X_OK)) << "no disk image tool at " << m_tool;
    }

    void TearDown() override
    {
        // Whatever a failed test left attached goes.
        if (auto listing = info()) {
            // Walks the listing taken before the loop, so detaching one image does not shift the
            // index of the next.
            for (size_t index = 0; index < countAt(*listing, { "images" }); ++index) {
                std::string mountPoint = stringAt(*listing, { "images", index, "system-entities", 0ul, "mount-point" });
                // The result is ignored: this is cleaning up, and by then the test has had its
                // verdict.
                run({ "detach", "-force", mountPoint }, "");
            }
        }
    }

    // Standard error shares the output unless asked otherwise, as for the shell's "info".
    Run run(std::vector<std::string> arguments, const std::string& means,
        Task::ErrorOutput error = Task::ErrorOutput::SameAsOutput,
        const std::string& path = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin")
    {
        Task task(m_tool);
        task.setArguments(std::move(arguments));
        // The runtime directory and the home point into the scratch directory, which keeps the
        // tool's record and mount points apart from those of the user running the tests. The path
        // is a parameter so that a test can put a false mounter ahead of the real one.
        std::vector<std::string> environment { "PATH=" + path, "XDG_RUNTIME_DIR=" + m_runtime, "HOME=" + m_scratch };
        // Empty means leave the variable out, as for info and detach, where a test has no means to
        // prescribe.
        if (!means.empty())
            environment.push_back("FOYER_DISKIMAGE_MEANS=" + means);
        task.setEnvironment(std::move(environment));
        task.setStandardOutput(Task::Output::Capture);
        task.setStandardError(error);
        task.setTimeLimit(safetyLimit);
        auto result = task.run();
        // The status counts only if the tool was launched at all; otherwise -1 makes the caller's
        // comparison fail.
        return { result.launched ? result.status : -1, std::string(result.output.begin(), result.output.end()) };
    }

    // Asks with standard error mixed into the output, so a stray warning from the tool spoils the
    // property list and shows up as an empty result. The status is checked with EXPECT because the
    // ASSERT macros return without a value and cannot be used in a function that has one.
    std::optional<PropertyValue> info()
    {
        auto listing = run({ "info", "-plist" }, "");
        EXPECT_EQ(listing.status, 0) << listing.output;
        return parsePropertyList(
            std::span(reinterpret_cast<const uint8_t*>(listing.output.data()), listing.output.size()));
    }

    std::string scratch(const std::string& name) const { return m_scratch + "/" + name; }
    // Where the tool keeps the mount points it makes; after a failed attach this must be absent or
    // empty.
    std::string volumes() const { return m_runtime + "/foyer-diskimage/Volumes"; }

    FoyerTests::ScratchDirectory m_scratchDirectory;
    std::string m_scratch;
    std::string m_runtime;
    std::string m_tool;
};

TEST_F(DiskImageTool, DescribesTheImagesItHandles)
{
    writeSyntheticISO(scratch("cd.iso"), "INSTALLER");
    // The feature words decide the expected format. 0x2 alone is plain ext2, the journal bit 0x4
    // makes it ext3, and the extents bit 0x40 makes it ext4, even with the journal bit set as
    // well.
    writeSyntheticExt(scratch("plain.img"), "PLAIN", 0, 0x2);
    writeSyntheticExt(scratch("journal.img"), "JOURNALED", 0x4, 0x2);
    writeSyntheticExt(scratch("extents.img"), "MODERN", 0x4, 0x2 | 0x40);
    writeSyntheticSquashfs(scratch("tools.sqfs"));
    struct Case {
        std::string path;
        const char* format;
        const char* volumeName;
        bool isCompressed;
    } cases[] = {
        { scratch("cd.iso"), "iso9660", "INSTALLER", false },
        { scratch("plain.img"), "ext2", "PLAIN", false },
        { scratch("journal.img"), "ext3", "JOURNALED", false },
        { scratch("extents.img"), "ext4", "MODERN", false },
        { scratch("tools.sqfs"), "squashfs", "", true },
    };
    for (auto& testCase : cases) {
        // Standard error is discarded so that what gets parsed is standard output alone.
        auto result = run({ "imageinfo", "-plist", testCase.path }, "", Task::ErrorOutput::NullDevice);
        ASSERT_EQ(result.status, 0) << testCase.path;
        auto answer = parsePropertyList(
            std::span(reinterpret_cast<const uint8_t*>(result.output.data()), result.output.size()));
        ASSERT_TRUE(answer) << result.output;
        EXPECT_EQ(stringAt(*answer, { "Format" }), testCase.format);
        EXPECT_EQ(stringAt(*answer, { "Volume Name" }), testCase.volumeName);
        auto* compressed = lookUp(*answer, { "Properties", "Compressed" });
        ASSERT_TRUE(compressed);
        EXPECT_EQ(*compressed, PropertyValue(testCase.isCompressed));
        auto* total = lookUp(*answer, { "Size Information", "Total Bytes" });
        ASSERT_TRUE(total);
        // Holds because the size fields in the synthetic headers were chosen to agree with the
        // files: 36864 bytes for the ISO image, 8192 for the ext images and 4096 for squashfs.
        EXPECT_EQ(total->integerValue(), static_cast<int64_t>(fs::file_size(testCase.path)));
    }
}

TEST_F(DiskImageTool, FailsWithNothingOnStandardOutputForWhatIsNoImage)
{
    // The zeros carry the file well past byte 34816, the end of sector 16 where an ISO image has
    // its descriptor. The tool therefore has the header positions to look at and must reject what
    // it finds there, not merely a file that is too short.
    std::ofstream(scratch("notes.txt")) << "just text, long enough to be read as a header or two" << zeros(70000);
    fs::create_directory(scratch("folder"));
    struct Case {
        std::string path;
        std::string message;
    } cases[] = {
        { scratch("notes.txt"), "foyer-diskimage: imageinfo failed - image not recognized\n" },
        { scratch("missing.iso"), std::string("foyer-diskimage: imageinfo failed - ") + g_strerror(ENOENT) + "\n" },
        { scratch("folder"), std::string("foyer-diskimage: imageinfo failed - ") + g_strerror(EISDIR) + "\n" },
    };
    for (auto& testCase : cases) {
        // Run twice on purpose. With standard error discarded, an empty output shows that nothing
        // went to standard output; with the two mixed, the second run shows the message itself.
        auto quiet = run({ "imageinfo", "-plist", testCase.path }, "", Task::ErrorOutput::NullDevice);
        EXPECT_EQ(quiet.status, 1) << testCase.path;
        EXPECT_EQ(quiet.output, "") << testCase.path;
        auto told = run({ "imageinfo", "-plist", testCase.path }, "");
        EXPECT_EQ(told.output, testCase.message);
        // The same files must also be refused by attach. No means is prescribed, so the refusal
        // has to hold whatever this machine offers.
        auto attach = run({ "attach", "-noautoopen", testCase.path }, "");
        EXPECT_EQ(attach.status, 1) << testCase.path;
    }
}

TEST_F(DiskImageTool, RefusesArgumentsItDoesNotSpeak)
{
    std::vector<std::vector<std::string>> cases = {
        { "detach" },
        { "imageinfo", "-plist" },
        { "attach" },
        { "attach", "-noautoopen" },
        { "attach", "-bogus", "image.iso" },
        { "attach", "one.iso", "two.iso" },
        { "info", "extra" },
        { "frobnicate" },
        {},
    };
    // Status 2 is for arguments that make no sense, 1 for a request that was understood but
    // failed. The last case passes no arguments at all, hence the check before arguments[0] is
    // printed.
    for (auto& arguments : cases) {
        auto result = run(arguments, "");
        EXPECT_EQ(result.status, 2) << (arguments.empty() ? "" : arguments[0]) << " " << arguments.size();
    }
    EXPECT_EQ(run({ "--help" }, "").status, 0);
}

TEST_F(DiskImageTool, InfoAnswersAPropertyListAndNothingElseEvenOverABrokenRecord)
{
    // The first question comes before anything has been attached, so there is no record yet, and
    // the answer must still be a full property list with an empty "images".
    auto fresh = info();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(countAt(*fresh, { "images" }), 0u);
    EXPECT_EQ(stringAt(*fresh, { "framework" }), "foyer-diskimage");

    fs::create_directories(m_runtime + "/foyer-diskimage");
    // A record that cannot be parsed counts as holding no images. As info() mixes in standard
    // error, this also shows that the tool does not complain about it there.
    std::ofstream(m_runtime + "/foyer-diskimage/attached.plist") << "<?xml garbage";
    auto broken = info();
    ASSERT_TRUE(broken) << "standard error spoiled the answer";
    EXPECT_EQ(countAt(*broken, { "images" }), 0u);

    // A record of a mount that is no longer there is dropped.
    PropertyDictionary stale {
        { "image-path", scratch("gone.iso") },
        { "image-device", int64_t(1) },
        { "image-inode", int64_t(2) },
        { "means", "fuse" },
        { "dev-entry", "fuse:0:999" },
        { "mount-point", scratch("nowhere") },
        { "mounted-device", "0:999" },
        { "content-hint", "iso9660" },
        { "udisks-object", "" },
        { "owns-mount-point", true },
    };
    // Opening the stream truncates the file, so the stale record takes the place of the garbage
    // from the step before.
    std::ofstream(m_runtime + "/foyer-diskimage/attached.plist")
        << xmlPropertyList(PropertyDictionary { { "images", PropertyArray { stale } } });
    // The directory exists but nothing is mounted on it. Since the record says that the tool owns
    // the mount point, dropping the entry must remove the directory too.
    fs::create_directory(scratch("nowhere"));
    auto pruned = info();
    ASSERT_TRUE(pruned);
    EXPECT_EQ(countAt(*pruned, { "images" }), 0u);
    EXPECT_FALSE(fs::exists(scratch("nowhere"))) << "the empty mount point it made stays behind";
}

TEST_F(DiskImageTool, KeepsItsRecordOnlyInAPrivateDirectory)
{
    fs::create_directories(m_runtime + "/foyer-diskimage");
    // Opens the directory to everyone; the tool must then refuse to work from it rather than
    // believe a record that others could have written.
    fs::permissions(m_runtime + "/foyer-diskimage", fs::perms::all, fs::perm_options::replace);
    auto result = run({ "info", "-plist" }, "");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("not a private directory"), std::string::npos) << result.output;
    // Closed again because TearDown calls info(), which expects status 0 and would fail the test
    // on the open directory.
    fs::permissions(m_runtime + "/foyer-diskimage", fs::perms::owner_all, fs::perm_options::replace);
}

TEST_F(DiskImageTool, DetachOfWhatItDidNotAttachFails)
{
    // A device, a real mount point, a name in the form the tool gives its fuse mounts, and plain
    // nonsense. None is in the record, and that alone must decide: even what exists on the machine
    // is answered with "no such file".
    for (const char* target : { "/dev/loop0", "/", "fuse:0:1", "nothing" }) {
        auto result = run({ "detach", target }, "");
        EXPECT_EQ(result.status, 1) << target;
        EXPECT_EQ(result.output, std::string("foyer-diskimage: detach failed - ") + g_strerror(ENOENT) + "\n")
            << target;
    }
}

TEST_F(DiskImageTool, WithoutAMeansOfAttachingNothingIsAttached)
{
    writeSyntheticISO(scratch("cd.iso"), "CD");
    // The image is one the tool recognizes, so the failure can only come from the lack of a means.
    auto result = run({ "attach", "-noautoopen", scratch("cd.iso") }, "none");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "foyer-diskimage: attach failed - no means of attaching images\n");
    EXPECT_EQ(countAt(*info(), { "images" }), 0u);
}

// Tells whether a fuse mount can work for the user running the tests. The reason is written only
// when the answer is no.
bool offersFuse(std::string& reason)
{
    if (access("/dev/fuse", R_OK | W_OK)) {
        reason = "no usable /dev/fuse here";
        return false;
    }
    std::string unmounter = findProgram("fusermount3");
    struct stat status;
    // The order matters: the path is checked before stat, and the mode is read only once stat has
    // filled it in. Root can mount without help, so the setuid bit is asked for only from other
    // users.
    if (unmounter.empty() || stat(unmounter.c_str(), &status) || (geteuid() && !(status.st_mode & S_ISUID))) {
        reason = "no setuid fusermount3 here";
        return false;
    }
    return true;
}

TEST_F(DiskImageTool, AMounterThatAnswersSuccessWithoutMountingLeavesNothingBehind)
{
    std::string reason;
    if (!offersFuse(reason))
        GTEST_SKIP() << reason;
    writeSyntheticISO(scratch("cd.iso"), "LIAR");
    // This directory goes first in the PATH given to the tool below, so the scripts written into
    // it are found before a real fuseiso, while fusermount3 is still found in the system
    // directories.
    fs::create_directory(scratch("bin"));
    struct Case {
        const char* script;
        const char* message;
    } cases[] = {
        { "#!/bin/sh\nexit 0\n", "foyer-diskimage: attach failed - fuse: fuseiso did not mount the image\n" },
        { "#!/bin/sh\necho 'no such volume, but all is well' >&2\nexit 0\n",
            "foyer-diskimage: attach failed - fuse: no such volume, but all is well\n" },
        { "#!/bin/sh\necho 'cannot open the image' >&2\nexit 1\n",
            "foyer-diskimage: attach failed - fuse: cannot open the image\n" },
    };
    for (auto& testCase : cases) {
        // Each round overwrites the script. The temporary stream is closed before the tool runs,
        // which is needed because Linux refuses to execute a file that is still open for writing.
        std::ofstream(scratch("bin/fuseiso")) << testCase.script;
        fs::permissions(scratch("bin/fuseiso"), fs::perms::owner_all, fs::perm_options::replace);
        auto result = run({ "attach", "-noautoopen", scratch("cd.iso") }, "fuse", Task::ErrorOutput::SameAsOutput,
            scratch("bin") + ":/usr/bin:/bin");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, testCase.message);
        // The volumes directory itself may remain or may never have been made; what counts is that
        // it holds no mount point.
        EXPECT_TRUE(!fs::exists(volumes()) || fs::is_empty(volumes())) << "a mount point stays behind";
        EXPECT_EQ(countAt(*info(), { "images" }), 0u);
    }
}

// One means of attaching one kind of image, made by the tool that makes such images.
struct Attachable {
    // Used in the test names and skip messages, and also written into hello.txt, so that reading
    // the file back shows that this very image was mounted.
    const char* name;
    const char* maker;
    // The value given to the tool in FOYER_DISKIMAGE_MEANS. It also decides which requirements
    // unavailability() looks at: "loop" needs root and a kernel driver, anything else needs fuse
    // and a mounter.
    const char* means;
    const char* contentHint;
    // Read only for the loop means; the fuse entries leave it empty.
    const char* kernelType;
    // Read only for the fuse means; the loop entries leave it empty.
    const char* mounter;
};

// Googletest finds this by the argument's type and prints the name where it would otherwise dump
// the bytes of the structure.
void PrintTo(const Attachable& attachable, std::ostream* stream) { *stream << attachable.name; }

class AttachingImages : public DiskImageTool, public testing::WithParamInterface<Attachable> {
protected:
    // Why this machine cannot attach such an image by this means, or nothing.
    std::string unavailability()
    {
        auto& attachable = GetParam();
        // The maker comes first because both means need an image. Each later check returns the
        // first thing that is lacking, which becomes the text of the skip.
        if (findProgram(attachable.maker).empty())
            return std::string("no ") + attachable.maker + " to make the image";
        std::string reason;
        if (std::string(attachable.means) == "loop") {
            if (geteuid())
                return "loop devices need root";
            if (access("/dev/loop-control", R_OK | W_OK))
                return "no loop devices here";
            // The ext4 driver serves ext2 too.
            bool hasDriver = kernelHasFileSystem(attachable.kernelType)
                || (std::string(attachable.contentHint) == "ext2" && kernelHasFileSystem("ext4"));
            if (!hasDriver)
                return std::string("the kernel has no ") + attachable.kernelType;
        } else {
            if (!offersFuse(reason))
                return reason;
            if (findProgram(attachable.mounter).empty())
                return std::string("no ") + attachable.mounter;
        }
        return {};
    }

    // Builds a small tree below "content" and packs it with the maker of the current parameter.
    // The label goes to mkfs.ext2 and genisoimage; squashfs has no volume name, so mksquashfs is
    // not given one.
    std::string makeImage(const std::string& path, const std::string& label)
    {
        auto& attachable = GetParam();
        fs::create_directories(scratch("content/folder"));
        std::ofstream(scratch("content/hello.txt")) << "hello from " << attachable.name << "\n";
        // A file one level down shows that directories inside the image can be walked, not just
        // its root.
        std::ofstream(scratch("content/folder/inner.txt")) << "inner\n";
        std::string maker = findProgram(attachable.maker);
        std::vector<std::string> arguments;
        std::string name = attachable.maker;
        // The makers differ in the order and form of their arguments. mkfs.ext2 needs -F to accept
        // an ordinary file in place of a device, and a size, as the file does not exist yet.
        // mksquashfs would add to an existing image without -noappend.
        if (name == "mkfs.ext2")
            arguments = { "-q", "-F", "-L", label, "-d", scratch("content"), path, "4M" };
        else if (name == "genisoimage")
            arguments = { "-quiet", "-V", label, "-o", path, scratch("content") };
        else
            arguments = { scratch("content"), path, "-quiet", "-noappend", "-no-progress" };
        Task task(maker);
        task.setArguments(arguments);
        task.setStandardOutput(Task::Output::Capture);
        task.setStandardError(Task::ErrorOutput::SameAsOutput);
        task.setTimeLimit(safetyLimit);
        auto result = task.run();
        // An EXPECT, as the function returns a value: after a failed maker the test goes on and
        // the attach fails too, but the maker's output is already in the report.
        EXPECT_EQ(result.status, 0) << std::string(result.output.begin(), result.output.end());
        return path;
    }
};

TEST_P(AttachingImages, AttachesListsAndDetaches)
{
    if (auto reason = unavailability(); !reason.empty())
        GTEST_SKIP() << GetParam().name << ": " << reason;
    auto& attachable = GetParam();
    std::string image = makeImage(scratch("payload.img"), "PAYLOAD");

    auto attached = run({ "attach", "-nobrowse", "-noautoopen", image }, attachable.means);
    ASSERT_EQ(attached.status, 0) << attached.output;
    auto listing = info();
    ASSERT_TRUE(listing);
    ASSERT_EQ(countAt(*listing, { "images" }), 1u);
    EXPECT_EQ(stringAt(*listing, { "images", 0ul, "image-path" }), image);
    std::string mountPoint = stringAt(*listing, { "images", 0ul, "system-entities", 0ul, "mount-point" });
    std::string device = stringAt(*listing, { "images", 0ul, "system-entities", 0ul, "dev-entry" });
    EXPECT_EQ(stringAt(*listing, { "images", 0ul, "system-entities", 0ul, "content-hint" }), attachable.contentHint);
    // The mount point is the last field of the tab-separated line, so the text after the last tab,
    // newline included, must be the path that info gives.
    EXPECT_EQ(attached.output.substr(attached.output.rfind('\t') + 1), mountPoint + "\n");
    EXPECT_TRUE(isMountPoint(mountPoint)) << mountPoint;
    // Reads through the mount itself, which a listing alone would not prove to work.
    EXPECT_EQ(readAll(mountPoint + "/hello.txt"), std::string("hello from ") + attachable.name + "\n");
    EXPECT_EQ(readAll(mountPoint + "/folder/inner.txt"), "inner\n");

    // Attached already: the same mount point, by any path to the same file; listed once, under
    // the path first given.
    fs::create_symlink(image, scratch("link.img"));
    for (const std::string& path : { image, scratch("link.img"), scratch("./payload.img") }) {
        auto again = run({ "attach", "-noautoopen", path }, attachable.means);
        EXPECT_EQ(again.status, 0) << again.output;
        EXPECT_EQ(again.output.substr(again.output.rfind('\t') + 1), mountPoint + "\n") << path;
    }
    // Asked again, because the first listing was made before the repeated attaches and would not
    // show a second entry.
    listing = info();
    ASSERT_EQ(countAt(*listing, { "images" }), 1u);
    EXPECT_EQ(stringAt(*listing, { "images", 0ul, "image-path" }), image);

    // Detached by its mount point for one means and by its device for the other.
    std::string target = std::string(attachable.means) == "loop" ? device : mountPoint;
    auto detached = run({ "detach", target }, "");
    EXPECT_EQ(detached.status, 0) << detached.output;
    // The answer names the device even when the image was detached by its mount point.
    EXPECT_EQ(detached.output, "\"" + device + "\" ejected.\n");
    EXPECT_FALSE(isMountPoint(mountPoint));
    EXPECT_FALSE(fs::exists(mountPoint));
    EXPECT_EQ(countAt(*info(), { "images" }), 0u);
    // The first detach removed the entry, so the same target is now unknown, and the tool must say
    // so rather than succeed twice.
    EXPECT_EQ(run({ "detach", target }, "").status, 1);
}

TEST_P(AttachingImages, ARelativePathIsListedJoinedToTheWorkingDirectory)
{
    if (auto reason = unavailability(); !reason.empty())
        GTEST_SKIP() << GetParam().name << ": " << reason;
    fs::create_directory(scratch("images"));
    makeImage(scratch("images/relative.img"), "RELATIVE");
    std::string directory = fs::current_path();
    // The tool inherits the working directory of the test, so this is what gives the relative path
    // its meaning. It is put back before the assertion below, which may leave the function early
    // and would otherwise leave later tests in a scratch directory.
    fs::current_path(scratch("images"));
    auto attached = run({ "attach", "-noautoopen", "relative.img" }, GetParam().means);
    fs::current_path(directory);
    ASSERT_EQ(attached.status, 0) << attached.output;
    auto listing = info();
    EXPECT_EQ(stringAt(*listing, { "images", 0ul, "image-path" }), scratch("images") + "/relative.img");
}

TEST_P(AttachingImages, AnImageUnmountedBehindItsBackIsNoLongerListed)
{
    if (auto reason = unavailability(); !reason.empty())
        GTEST_SKIP() << GetParam().name << ": " << reason;
    std::string image = makeImage(scratch("payload.img"), "UNMOUNTED");
    ASSERT_EQ(run({ "attach", "-noautoopen", image }, GetParam().means).status, 0);
    auto listing = info();
    std::string mountPoint = stringAt(*listing, { "images", 0ul, "system-entities", 0ul, "mount-point" });
    // Without root only the fuse means gets this far, the loop entries having been skipped, so
    // fusermount3 can undo the mount. Root unmounts directly, which works for both means.
    if (geteuid()) {
        Task unmount(findProgram("fusermount3"));
        unmount.setArguments({ "-u", mountPoint });
        ASSERT_EQ(unmount.run().status, 0);
    } else
        ASSERT_EQ(umount2(mountPoint.c_str(), 0), 0) << g_strerror(errno);
    // This call does the tidying that the next line checks: while listing, the tool notices that
    // the mount is gone, drops the entry and removes the directory.
    EXPECT_EQ(countAt(*info(), { "images" }), 0u);
    EXPECT_FALSE(fs::exists(mountPoint));

    // And attaching it again makes a new attachment.
    auto again = run({ "attach", "-noautoopen", image }, GetParam().means);
    EXPECT_EQ(again.status, 0) << again.output;
    // The new attachment is left in place for TearDown to detach.
    EXPECT_EQ(countAt(*info(), { "images" }), 1u);
}

INSTANTIATE_TEST_SUITE_P(Means, AttachingImages,
    testing::Values(Attachable { "ext2 by loop device", "mkfs.ext2", "loop", "ext2", "ext2", "" },
        Attachable { "ext2 by fuse2fs", "mkfs.ext2", "fuse", "ext2", "", "fuse2fs" },
        Attachable { "ISO 9660 by fuseiso", "genisoimage", "fuse", "iso9660", "", "fuseiso" },
        Attachable { "ISO 9660 by loop device", "genisoimage", "loop", "iso9660", "iso9660", "" },
        Attachable { "squashfs by squashfuse", "mksquashfs", "fuse", "squashfs", "", "squashfuse" },
        Attachable { "squashfs by loop device", "mksquashfs", "loop", "squashfs", "squashfs", "" }),
    [](const testing::TestParamInfo<Attachable>& info) {
        // Googletest accepts only letters, digits and underscores in a test name, so "ext2 by
        // fuse2fs" becomes "ext2_by_fuse2fs". The names must still differ after the replacement.
        std::string name = info.param.name;
        for (auto& character : name)
            character = g_ascii_isalnum(character) ? character : '_';
        return name;
    });

// udisks2 as the system bus offers it, played by this test on a bus of its own: what the tool
// asks of it, and what it does with the answers.
class FakeUDisks {
public:
    // The one block device the fake ever hands out. LoopSetup answers with this path, and its
    // Device property reads /dev/loop7.
    static constexpr const char* blockPath = "/org/freedesktop/UDisks2/block_devices/loop7";

    // The method calls in the order they arrived, each with the options the tests care about, so
    // that a test can compare the whole conversation at once. Property reads are not recorded.
    std::vector<std::string> calls;
    // Set to make a method fail with that D-Bus error.
    std::string loopSetupError;
    std::string mountError;
    std::string mountPath;
    // What the MountPoints property answers. Mount fills it and Unmount empties it; a test may
    // fill it beforehand to act as if something else had mounted the device.
    std::vector<std::string> mountPoints;
    // The inode of the image, against which the descriptor passed to LoopSetup is compared.
    uint64_t expectedInode { 0 };
    // Read in start(), so it must be set before that. When false, the bus runs but nobody on it
    // answers to the name of udisks2.
    bool ownsName { true };

    // Takes things down in the reverse order of start(): objects and name go while the connection
    // is still open, the bus last. The checks let it run after a start() that stopped halfway or
    // was not called.
    ~FakeUDisks()
    {
        for (auto id : m_registrations)
            g_dbus_connection_unregister_object(m_connection, id);
        if (m_ownership)
            g_bus_unown_name(m_ownership);
        if (m_connection) {
            g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
            g_object_unref(m_connection);
        }
        if (m_bus) {
            g_test_dbus_down(m_bus);
            g_object_unref(m_bus);
        }
    }

    bool start(std::string& reason)
    {
        // Looked for first because GLib's test bus aborts the program when it cannot launch the
        // daemon, where a skipped test is wanted.
        if (findProgram("dbus-daemon").empty()) {
            reason = "no dbus-daemon to run a bus";
            return false;
        }
        m_bus = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(m_bus);
        m_address = g_test_dbus_get_bus_address(m_bus);
        // A connection of the fake's own. The message bus flag makes GLib greet the bus and obtain
        // a unique name, without which no well-known name could be owned.
        m_connection = g_dbus_connection_new_for_address_sync(m_address.c_str(),
            static_cast<GDBusConnectionFlags>(
                G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!m_connection) {
            reason = "cannot reach the test bus";
            return false;
        }
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
        // There is no setter, as the interfaces below declare read access only. The instance
        // travels as user data, which is how the static handlers get back to it.
        static const GDBusInterfaceVTable vtable { handleMethod, handleGetProperty, nullptr, { nullptr } };
        auto registerInterface = [&](const char* path, const char* name) {
            m_registrations.push_back(g_dbus_connection_register_object(
                m_connection, path, g_dbus_node_info_lookup_interface(node, name), &vtable, this, nullptr, nullptr));
        };
        registerInterface("/org/freedesktop/UDisks2/Manager", "org.freedesktop.UDisks2.Manager");
        registerInterface(blockPath, "org.freedesktop.UDisks2.Block");
        registerInterface(blockPath, "org.freedesktop.UDisks2.Loop");
        registerInterface(blockPath, "org.freedesktop.UDisks2.Filesystem");
        // The registrations hold their own references to the interface descriptions, so the parsed
        // node can go.
        g_dbus_node_info_unref(node);
        if (ownsName) {
            m_ownership = g_bus_own_name_on_connection(m_connection, "org.freedesktop.UDisks2",
                G_BUS_NAME_OWNER_FLAGS_NONE, nameAcquired, nullptr, this, nullptr);
            // Names are granted asynchronously, so the main loop is turned until nameAcquired has
            // run. Without the wait the tool could ask for udisks2 before the name has an owner.
            while (!m_hasName)
                g_main_context_iteration(nullptr, TRUE);
        }
        return true;
    }

    const std::string& address() const { return m_address; }

private:
    // GLib checks incoming calls against these signatures before it calls the handler, which can
    // therefore unpack the arguments by fixed types. A method or property added to the fake has to
    // be declared here as well.
    static constexpr const char* introspection = R"(<node>
  <interface name="org.freedesktop.UDisks2.Manager">
    <method name="LoopSetup"><arg name="fd" type="h" direction="in"/><arg name="options" type="a{sv}" direction="in"/><arg name="resulting_device" type="o" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.UDisks2.Block">
    <property name="Device" type="ay" access="read"/>
  </interface>
  <interface name="org.freedesktop.UDisks2.Loop">
    <method name="Delete"><arg name="options" type="a{sv}" direction="in"/></method>
    <method name="SetAutoclear"><arg name="value" type="b" direction="in"/><arg name="options" type="a{sv}" direction="in"/></method>
  </interface>
  <interface name="org.freedesktop.UDisks2.Filesystem">
    <method name="Mount"><arg name="options" type="a{sv}" direction="in"/><arg name="mount_path" type="s" direction="out"/></method>
    <method name="Unmount"><arg name="options" type="a{sv}" direction="in"/></method>
    <property name="MountPoints" type="aay" access="read"/>
  </interface>
</node>)";

    static void nameAcquired(GDBusConnection*, const char*, gpointer data)
    {
        static_cast<FakeUDisks*>(data)->m_hasName = true;
    }

    // Writes each option as true, false or absent, in the order asked for: " force=false" differs
    // from " force=absent". An option of another type than boolean also counts as absent, since
    // the lookup asks for "b".
    static std::string flags(GVariant* options, std::initializer_list<const char*> names)
    {
        std::string text;
        for (const char* name : names) {
            gboolean value = FALSE;
            bool isGiven = g_variant_lookup(options, name, "b", &value);
            text += std::string(" ") + name + "=" + (isGiven ? (value ? "true" : "false") : "absent");
        }
        return text;
    }

    static void handleMethod(GDBusConnection*, const char*, const char*, const char*, const char* method,
        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data)
    {
        auto& fake = *static_cast<FakeUDisks*>(data);
        std::string name = method;
        if (name == "LoopSetup") {
            int32_t index = -1;
            GVariant* options = nullptr;
            // A D-Bus handle is not a descriptor but an index into the list that travels with the
            // message. The options come back as a new reference, released further down.
            g_variant_get(parameters, "(h@a{sv})", &index, &options);
            GUnixFDList* descriptors
                = g_dbus_message_get_unix_fd_list(g_dbus_method_invocation_get_message(invocation));
            // GLib returns a duplicate, which has to be closed here; the original stays with the
            // message.
            int descriptor = descriptors ? g_unix_fd_list_get(descriptors, index, nullptr) : -1;
            struct stat status { };
            // Comparing inodes shows that the tool passed the open image itself, whatever path it
            // was opened by.
            bool isTheImage = descriptor >= 0 && !fstat(descriptor, &status) && status.st_ino == fake.expectedInode;
            if (descriptor >= 0)
                close(descriptor);
            fake.calls.push_back("LoopSetup"
                + flags(options, { "read-only", "no-part-scan", "auth.no_user_interaction" })
                + (isTheImage ? " image" : " not the image"));
            g_variant_unref(options);
            // The call has been recorded by now, so a test sees the request even when it is
            // refused. The text is fixed; tests choose only the error's name.
            if (!fake.loopSetupError.empty())
                g_dbus_method_invocation_return_dbus_error(
                    invocation, fake.loopSetupError.c_str(), "Not authorized to perform operation");
            else
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", blockPath));
            return;
        }
        // The options are the first argument except for SetAutoclear, which has its value in front
        // of them.
        GVariant* options = g_variant_get_child_value(parameters, name == "SetAutoclear" ? 1 : 0);
        if (name == "SetAutoclear") {
            gboolean value = FALSE;
            g_variant_get_child(parameters, 0, "b", &value);
            fake.calls.push_back(std::string("SetAutoclear ") + (value ? "true" : "false")
                + flags(options, { "auth.no_user_interaction" }));
        } else
            fake.calls.push_back(name + flags(options, { "auth.no_user_interaction" })
                + (name == "Unmount" ? flags(options, { "force" }) : ""));
        g_variant_unref(options);
        // Fails without touching mountPoints, so what a test put there stays for the tool to find
        // through the property.
        if (name == "Mount" && !fake.mountError.empty()) {
            g_dbus_method_invocation_return_dbus_error(invocation, fake.mountError.c_str(), "Already mounted");
            return;
        }
        if (name == "Mount") {
            // Keeps the property in step with the answer, as a caller may consult either.
            fake.mountPoints = { fake.mountPath };
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", fake.mountPath.c_str()));
            return;
        }
        if (name == "Unmount")
            fake.mountPoints.clear();
        // Unmount, Delete and SetAutoclear return nothing, for which a null value stands. Each
        // path through the handler answers its invocation exactly once.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* handleGetProperty(
        GDBusConnection*, const char*, const char*, const char*, const char* property, GError**, gpointer data)
    {
        auto& fake = *static_cast<FakeUDisks*>(data);
        // Paths are byte strings on this interface, not text: the type "ay" carries the closing
        // zero byte.
        if (std::string(property) == "Device")
            return g_variant_new_bytestring("/dev/loop7");
        std::vector<const char*> points;
        for (auto& point : fake.mountPoints)
            points.push_back(point.c_str());
        // The length is passed because the vector has no closing null pointer; with no mount
        // points the result is an empty array. GLib copies the strings, so the borrowed pointers
        // need not outlive the call.
        return g_variant_new_bytestring_array(points.data(), static_cast<gssize>(points.size()));
    }

    GTestDBus* m_bus { nullptr };
    GDBusConnection* m_connection { nullptr };
    std::string m_address;
    std::vector<guint> m_registrations;
    guint m_ownership { 0 };
    bool m_hasName { false };
};

// Runs the tool against FakeUDisks on a private bus. A test sets the fake's answers, starts it,
// skips if no bus can be had, and then compares both what the tool printed and what it asked for.
class AttachingWithUDisks : public DiskImageTool {
protected:
    void SetUp() override
    {
        // Comes first because it sets the scratch path that the rest builds on.
        DiskImageTool::SetUp();
        writeSyntheticISO(scratch("cd.iso"), "UDISKS");
        struct stat status;
        ASSERT_EQ(stat(scratch("cd.iso").c_str(), &status), 0);
        m_udisks.expectedInode = status.st_ino;
        // The tool believes a mount only when the mount table shows it: as root, a mount of the
        // test's own; otherwise one that is always there.
        if (!geteuid()) {
            fs::create_directory(scratch("media"));
            // Even root may be refused a mount, in a container for example; the flag then stays
            // false and /proc is used, as for other users.
            m_ownsMount = !mount("tmpfs", scratch("media").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k");
        }
        m_udisks.mountPath = m_ownsMount ? scratch("media") : "/proc";
    }

    void TearDown() override
    {
        // The mount has to go before the scratch directory is removed. Detaching it lazily works
        // even if something still has it open.
        if (m_ownsMount)
            umount2(scratch("media").c_str(), MNT_DETACH);
        DiskImageTool::TearDown();
    }

    // Like run(), but with the system bus address pointing at the fake, so start() must have been
    // called to give an address. info() still goes through run(), without this bus.
    Run runWithBus(std::vector<std::string> arguments, const std::string& means = "udisks2")
    {
        Task task(m_tool);
        task.setArguments(std::move(arguments));
        task.setEnvironment({ "PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + m_runtime, "HOME=" + m_scratch,
            "FOYER_DISKIMAGE_MEANS=" + means, "DBUS_SYSTEM_BUS_ADDRESS=" + m_udisks.address() });
        task.setStandardOutput(Task::Output::Capture);
        task.setStandardError(Task::ErrorOutput::SameAsOutput);
        task.setTimeLimit(safetyLimit);
        // The fake answers from this loop while the tool waits for it.
        auto result = task.run();
        return { result.launched ? result.status : -1, std::string(result.output.begin(), result.output.end()) };
    }

    FakeUDisks m_udisks;
    bool m_ownsMount { false };
};

TEST_F(AttachingWithUDisks, SetsUpALoopDeviceMountsItAndTakesItDownAgain)
{
    std::string reason;
    if (!m_udisks.start(reason))
        GTEST_SKIP() << reason;
    auto attached = runWithBus({ "attach", "-noautoopen", scratch("cd.iso") });
    ASSERT_EQ(attached.status, 0) << attached.output;
    EXPECT_EQ(attached.output.substr(attached.output.rfind('\t') + 1), m_udisks.mountPath + "\n");
    // The exact order is part of the test. Autoclear comes after Mount, when the mounted file
    // system keeps the loop device in use; a loop device set to clear itself goes away once
    // nothing uses it.
    EXPECT_EQ(m_udisks.calls,
        (std::vector<std::string> {
            "LoopSetup read-only=true no-part-scan=true auth.no_user_interaction=true image",
            "Mount auth.no_user_interaction=true",
            "SetAutoclear true auth.no_user_interaction=true",
        }));
    // Asked without the fake's bus address, so the entry has to come from the tool's own record
    // and the mount table.
    auto listing = info();
    ASSERT_EQ(countAt(*listing, { "images" }), 1u);
    EXPECT_EQ(stringAt(*listing, { "images", 0ul, "image-path" }), scratch("cd.iso"));
    EXPECT_EQ(stringAt(*listing, { "images", 0ul, "system-entities", 0ul, "dev-entry" }), "/dev/loop7");
    EXPECT_EQ(stringAt(*listing, { "images", 0ul, "system-entities", 0ul, "mount-point" }), m_udisks.mountPath);

    // Leaves the list to the calls made by detach alone.
    m_udisks.calls.clear();
    auto detached = runWithBus({ "detach", "/dev/loop7" });
    EXPECT_EQ(detached.status, 0) << detached.output;
    // The file system is unmounted before its loop device is deleted, and without -force the tool
    // passes force as false explicitly.
    EXPECT_EQ(m_udisks.calls,
        (std::vector<std::string> {
            "Unmount auth.no_user_interaction=true force=false", "Delete auth.no_user_interaction=true" }));
    EXPECT_EQ(countAt(*info(), { "images" }), 0u);
    EXPECT_TRUE(fs::exists(m_udisks.mountPath)) << "udisks2 owns its mount points";
}

TEST_F(AttachingWithUDisks, TakesTheMountADesktopMadeFirst)
{
    m_udisks.mountError = "org.freedesktop.UDisks2.Error.AlreadyMounted";
    std::string reason;
    if (!m_udisks.start(reason))
        GTEST_SKIP() << reason;
    // Mount will fail and report no path, so this property is where the tool can learn the mount
    // point that it is expected to print.
    m_udisks.mountPoints = { m_udisks.mountPath };
    auto attached = runWithBus({ "attach", "-noautoopen", scratch("cd.iso") });
    ASSERT_EQ(attached.status, 0) << attached.output;
    EXPECT_EQ(attached.output.substr(attached.output.rfind('\t') + 1), m_udisks.mountPath + "\n");
}

TEST_F(AttachingWithUDisks, AFailedMountTakesTheLoopDeviceDown)
{
    m_udisks.mountError = "org.freedesktop.UDisks2.Error.Failed";
    std::string reason;
    if (!m_udisks.start(reason))
        GTEST_SKIP() << reason;
    auto attached = runWithBus({ "attach", "-noautoopen", scratch("cd.iso") });
    EXPECT_EQ(attached.status, 1);
    // The fake sends the same text for every mount error, so here and in the test before it the
    // error's name is what the tool has to go by: AlreadyMounted is accepted, Failed is not.
    EXPECT_EQ(attached.output, "foyer-diskimage: attach failed - udisks2: Already mounted\n");
    ASSERT_FALSE(m_udisks.calls.empty());
    // The last call must be the removal of the loop device, which would otherwise stay behind with
    // no record of it.
    EXPECT_EQ(m_udisks.calls.back(), "Delete auth.no_user_interaction=true");
    EXPECT_EQ(countAt(*info(), { "images" }), 0u);
}

TEST_F(AttachingWithUDisks, WhatItRefusesOrLacksGoesToTheNextMeans)
{
    m_udisks.loopSetupError = "org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain";
    std::string reason;
    if (!m_udisks.start(reason))
        GTEST_SKIP() << reason;
    // The means form a comma-separated list tried in order. After the refusal comes "none", which
    // attaches nothing, and the message still gives the reason from udisks2 rather than a general
    // one.
    auto refused = runWithBus({ "attach", "-noautoopen", scratch("cd.iso") }, "udisks2,none");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.output, "foyer-diskimage: attach failed - udisks2: Not authorized to perform operation\n");
    // Just the LoopSetup: with no device set up, there is nothing to mount or to delete.
    EXPECT_EQ(m_udisks.calls.size(), 1u);
}

TEST_F(AttachingWithUDisks, ABusWithoutUDisksIsNoMeans)
{
    // The bus itself can be reached, so this tells a missing service apart from a missing bus.
    m_udisks.ownsName = false;
    std::string reason;
    if (!m_udisks.start(reason))
        GTEST_SKIP() << reason;
    auto attached = runWithBus({ "attach", "-noautoopen", scratch("cd.iso") });
    EXPECT_EQ(attached.status, 1);
    EXPECT_EQ(attached.output, "foyer-diskimage: attach failed - udisks2: no udisks2 on the system bus\n");
}

}
