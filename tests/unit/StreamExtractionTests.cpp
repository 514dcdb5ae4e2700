/*
 * Extracts generated tar archives into scratch directories and checks what the extraction leaves
 * behind, once with one thread and once with eight. A fixture turns on the reading of wholly
 * compressed archives and fixes the umask for the length of a test; both are process-wide, so it
 * puts them back afterwards. Python scripts build the archives, the engine extracts them, and the
 * tests then compare the resulting trees, failures, log lines and progress figures. The three
 * tests cover equal results from both paths, refusal while decoding is off, and a stop requested
 * from another thread during the writing.
 */
#include "Installer/ArchiveManager.h"
#include "Installer/StreamExtraction.h"

#include "tests/unit/ArchiveTestSupport.h"
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace Foyer;
using namespace FoyerTests;
namespace fs = std::filesystem;

namespace {

// Archives compressed as a whole are read only while a test asks for it.
class StreamExtractionTest : public ArchiveManagerTest {
protected:
    void SetUp() override
    {
        ArchiveManagerTest::SetUp();
        // The switch is static, so it outlives the fixture object and stays on for later tests
        // until TearDown clears it.
        ArchiveManager::setDecompressesArchives(true);
        // Each writer reads the umask by changing it: writers made at once would leave it at 0.
        m_umask = umask(027);
    }
    void TearDown() override
    {
        // One call does two jobs: umask() installs the saved mask and returns the one it replaces.
        // Had an extraction left the mask at 0, the call would return 0 instead of 027 and the
        // test would fail, yet the process would still get its old mask back.
        EXPECT_EQ(umask(m_umask), 027);
        ArchiveManager::setDecompressesArchives(false);
        ArchiveManagerTest::TearDown();
    }

private:
    // The mask the process had before SetUp, kept for TearDown to restore.
    mode_t m_umask { 0 };
};

// What the Python scripts of these tests share: `many(t)` writes 240 files in 7 directories, some of
// each mode; `compress(command)` runs the tar just written through a compressor.
const std::string tools = R"(
import subprocess
def many(t, prefix='app', count=240, size=lambda i: i * 37 % 3000):
    for i in range(count):
        add(t, '%s/d%d/f%03d.txt' % (prefix, i % 7, i), (b'%d ' % i) * size(i),
            mode=(0o755, 0o644, 0o600, 0o444)[i % 4], mtime=1000000000)
def directory(t, name, mode):
    add(t, name, type=tarfile.DIRTYPE, mode=mode, mtime=1000000000)
def compress(*command):
    data = open(out, 'rb').read()
    open(out, 'wb').write(subprocess.run(command, input=data, stdout=subprocess.PIPE, check=True).stdout)
def cut(at):
    data = open(out, 'rb').read()
    end = at(data)
    open(out, 'wb').write(data[:end])
def offset_of(name):
    with tarfile.open(out) as t: return t.getmember(name).offset_data
def blocks():
    listing = subprocess.run(['xz', '--robot', '--list', out], stdout=subprocess.PIPE, check=True).stdout.decode()
    return int([line for line in listing.splitlines() if line.startswith('totals')][0].split()[2])
)";

}

// One thread entry after entry and the pipeline must leave the same files, modes and contents, give
// the same answer, failure and log lines, count the same progress and leave the same working
// directory: for tars it writes through the pipeline and for those where an entry must wait for the
// ones before it.
TEST_F(StreamExtractionTest, PipelineGivesWhatOneThreadGives)
{
    // Pairs a label with the Python body that runs after the shared helpers. The label also names
    // the archive and both destinations, so two cases must not share one, nor may a label contain
    // a slash.
    const std::pair<const char*, std::string> cases[] = {
        { "plain", "with tarfile.open(out, 'w') as t: many(t)" },
        { "gz", "with tarfile.open(out, 'w:gz') as t: many(t)" },
        { "xz in blocks",
            "with tarfile.open(out, 'w') as t: many(t, size=lambda i: 600 + i * 37 % 3000)\n"
            "compress('xz', '-T4', '--block-size=65536')\nassert blocks() > 4, blocks()" },
        { "xz in one block", "with tarfile.open(out, 'w') as t: many(t)\ncompress('xz', '-T1')" },
        { "zstd", "with tarfile.open(out, 'w') as t: many(t)\ncompress('zstd', '-q')" },
        { "many small files", "with tarfile.open(out, 'w:gz') as t: many(t, count=3000, size=lambda i: i % 40)" },
        { "a file larger than the pipeline copies",
            "with tarfile.open(out, 'w:gz') as t:\n    many(t, 'first')\n"
            "    add(t, 'big.bin', os.urandom(5 << 20), mode=0o640)\n    many(t)" },
        { "nested directories with read-only modes",
            "with tarfile.open(out, 'w:gz') as t:\n"
            "    directory(t, 'app', 0o750)\n    directory(t, 'app/d0', 0o555)\n    directory(t, 'app/d1', 0o500)\n"
            "    directory(t, 'app/d1/inner', 0o555)\n    many(t)\n    many(t, 'app/d1/inner', 40)\n"
            "    directory(t, 'app/empty', 0o711)" },
        { "symbolic links",
            "with tarfile.open(out, 'w:gz') as t:\n    many(t, 'first')\n"
            "    add(t, 'first/link', type=tarfile.SYMTYPE, linkname='d0/f000.txt')\n"
            "    add(t, 'first/dirlink', type=tarfile.SYMTYPE, linkname='d1')\n    many(t)" },
        { "a file beneath a link",
            "with tarfile.open(out, 'w:gz') as t:\n    many(t, 'first')\n"
            "    add(t, 'first/dirlink', type=tarfile.SYMTYPE, linkname='d1')\n"
            "    add(t, 'first/dirlink/through.txt', b'x')\n    many(t)" },
        { "a hard link",
            "with tarfile.open(out, 'w:gz') as t:\n    many(t, 'first')\n"
            "    add(t, 'first/hard', type=tarfile.LNKTYPE, linkname='first/d0/f000.txt')\n    many(t)" },
        { "a name twice",
            "with tarfile.open(out, 'w:gz') as t:\n    many(t)\n    add(t, 'app/d0/f000.txt', b'second')\n"
            "    many(t, 'after', 30)" },
        { "a directory after its contents",
            "with tarfile.open(out, 'w:gz') as t:\n    many(t)\n    directory(t, 'app/d2', 0o700)\n    many(t, "
            "'after')" },
        { "a file where a directory is needed",
            "with tarfile.open(out, 'w:gz') as t:\n    add(t, 'app/d3', b'a file')\n    many(t)" },
        { "a pipe",
            "with tarfile.open(out, 'w:gz') as t:\n    many(t, 'first')\n"
            "    add(t, 'first/pipe', type=tarfile.FIFOTYPE)\n    many(t)" },
        { "an entry leaving the destination",
            "with tarfile.open(out, 'w:gz') as t:\n    many(t, 'first')\n    add(t, '../escaped.txt', b'x')\n"
            "    many(t)" },
        { "a truncated tar",
            "with tarfile.open(out, 'w') as t:\n    many(t, 'first')\n    add(t, 'big.bin', os.urandom(3 << 20))\n"
            "    many(t)\ncut(lambda data: offset_of('big.bin') + (1 << 20))" },
        { "a truncated gz",
            "with tarfile.open(out, 'w:gz') as t:\n    many(t, 'first')\n    add(t, 'big.bin', os.urandom(3 << 20))\n"
            "    many(t)\ncut(lambda data: len(data) // 2)" },
        { "a truncated xz",
            "with tarfile.open(out, 'w') as t:\n    many(t, 'first')\n    add(t, 'big.bin', os.urandom(3 << 20))\n"
            "    many(t)\ncompress('xz', '-T4', '--block-size=262144')\ncut(lambda data: len(data) // 2)" },
        { "a damaged header",
            "with tarfile.open(out, 'w') as t:\n    many(t, 'first')\n    add(t, 'damaged.txt', b'x')\n    many(t)\n"
            "data = bytearray(open(out, 'rb').read())\ndata[offset_of('damaged.txt') - 512 + 150] ^= 0x01\n"
            "open(out, 'wb').write(data)" },
    };
    // The first call is made ahead of the loop, so that anything it does or logs on first use
    // cannot fall into the captured run of one side alone.
    engine();
    for (const auto& [label, body] : cases) {
        SCOPED_TRACE(label);
        // The name ends in .tar whatever the compression, so the extension does not tell the
        // engine which format it is given.
        auto archive = m_scratch / (std::string(label) + ".tar");
        makeArchive(archive, tools + body);
        // Index 0 holds the run with one thread and index 1 the run with eight.
        ExtractionRun runs[2];
        for (int side = 0; side < 2; ++side) {
            auto destination = m_scratch / (std::string(label) + (side ? " pipelined" : " sequential"));
            fs::create_directory(destination);
            ExtractionProgress progress;
            // The two seconds are slack: file timestamps can be coarser than the clock, so a file
            // written at once might otherwise seem older than the start.
            auto started = fs::file_time_type::clock::now() - std::chrono::seconds(2);
            // Read before the extraction, because the counter runs on across cases; the difference
            // taken afterwards must be 0 with one thread and 1 with eight. Without this check the
            // two sides could agree merely because both took the same path.
            unsigned taken = StreamExtraction::extractionsForTesting();
            {
                // The block limits the capture to the extraction itself, and the lines are read
                // while the capture still exists.
                StandardErrorCapture log;
                runs[side].succeeded = engine().extractArchive(
                    archive, destination, nullptr, &runs[side].failure, &progress, side ? 8 : 1);
                runs[side].log = log.lines();
            }
            EXPECT_EQ(StreamExtraction::extractionsForTesting() - taken, side ? 1u : 0u) << "the path taken";
            // Checked after failures too. The comparison is between paths, and current_path()
            // returns an absolute one, so the scratch directory must be absolute as well; it also
            // has to stay valid once the working directory has moved.
            EXPECT_EQ(fs::current_path(), destination);
            runs[side].tree = snapshotOf(destination);
            runs[side].figures = progress.figures();
            EXPECT_EQ(temporaryNamesIn(destination), std::vector<std::string> {});
            expectWrittenSince(destination, started);
            // Done may stay below the total when a case fails, so at this point it must merely not
            // exceed it.
            EXPECT_LE(runs[side].figures.entriesDone, runs[side].figures.entriesTotal);
            EXPECT_LE(runs[side].figures.bytesDone, runs[side].figures.bytesTotal);
        }
        // Two runs that wrote nothing would compare equal, so the first must have produced
        // something.
        EXPECT_GT(runs[0].tree.size(), 1u);
        expectSameRuns(runs[0], runs[1]);
        // A failure's figures depend on how far the reading had come: only a success's are the same.
        if (runs[0].succeeded) {
            EXPECT_EQ(runs[0].figures, runs[1].figures);
            EXPECT_EQ(runs[1].figures.entriesDone, runs[1].figures.entriesTotal);
        }
    }
}

// Without the bundle's word an archive compressed as a whole is refused, however many threads.
TEST_F(StreamExtractionTest, CompressedTarsAreRefusedUnlessDecodingIsOn)
{
    // Undoes what SetUp switched on. TearDown sets the same value again, so nothing needs
    // restoring here.
    ArchiveManager::setDecompressesArchives(false);
    for (const char* command : { "compress('xz', '-T4', '--block-size=65536')", "compress('zstd', '-q')" }) {
        SCOPED_TRACE(command);
        // The text before the program's name, compress(', is 10 characters long, so the two taken
        // from there give "xz" and "zs", and the archives become xz.tar and zs.tar.
        auto archive = m_scratch / (std::string(command).substr(10, 2) + ".tar");
        makeArchive(archive, tools + "with tarfile.open(out, 'w') as t: many(t)\n" + command);
        std::string failures[2];
        for (int side = 0; side < 2; ++side) {
            auto destination = m_scratch / (archive.stem().string() + std::to_string(side));
            fs::create_directory(destination);
            EXPECT_FALSE(
                engine().extractArchive(archive, destination, nullptr, &failures[side], nullptr, side ? 8 : 1));
            // The refusal must come before anything is written, not after a partial extraction.
            EXPECT_TRUE(fs::is_empty(destination));
        }
        // Two empty messages would also be equal, so the first must say something.
        EXPECT_FALSE(failures[0].empty());
        EXPECT_EQ(failures[0], failures[1]);
    }
}

// A stop lands while the pipeline's threads, or the one thread, write. The extraction then ends with
// "stopped", each file has its entry's whole contents or is not there, nothing is left under a
// temporary name, and the figures only rose on the way.
TEST_F(StreamExtractionTest, StopMidwayLeavesOnlyWholeFilesAndFiguresThatOnlyRose)
{
    auto archive = m_scratch / "large.tar";
    // Random bytes in base64 keep the archive large even when compressed: 3 << 17 is 393216 bytes,
    // which encode to 524288, and 64 such files make 32 MiB. That leaves plenty to write after the
    // stop is requested. A copy of each file's contents goes into the .entries directory for
    // comparison.
    makeArchive(archive, tools + R"(
import base64
os.mkdir(out + '.entries')
with tarfile.open(out, 'w') as t:
    for i in range(64):
        data = base64.b64encode(os.urandom(3 << 17))
        add(t, 'd%d/f%02d.bin' % (i % 3, i), data)
        open(out + '.entries/f%02d.bin' % i, 'wb').write(data)
compress('xz', '-T4', '--block-size=1048576', '-1')
)");
    auto entries = filesIn(archive.string() + ".entries");
    ASSERT_EQ(entries.size(), 64u);
    for (unsigned threads : { 1u, 8u }) {
        SCOPED_TRACE(threads);
        auto destination = m_scratch / (std::to_string(threads) + " stopped");
        // create_directory returns false for a directory that already exists, so this also ensures
        // that no files from elsewhere are counted.
        ASSERT_TRUE(fs::create_directory(destination));
        std::atomic<bool> stopRequested { false };
        std::atomic<bool> isDone { false };
        // A plain bool is enough: the watcher alone changes it while running, and the test reads
        // it after join().
        bool isRising = true;
        ExtractionProgress progress;
        // Stops once the first bytes have been written, inside a file; watches the figures until then
        // and after.
        std::thread watcher([&] {
            ExtractionFigures last;
            // Polls without sleeping, to notice the first written bytes as early as it can.
            while (!isDone) {
                auto now = progress.figures();
                // Once false it stays false, so a single drop in a figure, or a done count above
                // its total, is remembered to the end.
                isRising = isRising && now.entriesDone >= last.entriesDone && now.bytesDone >= last.bytesDone
                    && now.entriesTotal >= last.entriesTotal && now.bytesTotal >= last.bytesTotal
                    && now.entriesDone <= now.entriesTotal && now.bytesDone <= now.bytesTotal;
                last = now;
                if (now.bytesDone)
                    stopRequested = true;
            }
        });
        std::string failure;
        EXPECT_FALSE(engine().extractArchive(archive, destination, &stopRequested, &failure, &progress, threads));
        // Must come before join(), since the watcher leaves its loop on this flag alone.
        isDone = true;
        watcher.join();
        EXPECT_EQ(failure, "stopped");
        EXPECT_TRUE(isRising);
        EXPECT_EQ(fs::current_path(), destination);

        size_t whole = 0;
        for (auto& [name, contents] : entries) {
            // Rebuilds the directory from the file name as the script chose it: "f05.bin" gives 5,
            // and 5 % 3 is 2, so the file belongs at d2/f05.bin.
            int i = std::stoi(name.substr(1, 2));
            auto path = destination / ("d" + std::to_string(i % 3)) / name;
            // A missing file is allowed, as the stop may have come before it was finished; one
            // that exists must be complete.
            if (!fs::exists(path))
                continue;
            auto found = contentsOf(path);
            // Comparing sizes first makes a cut-off file show as two numbers. The contents go
            // through EXPECT_TRUE because EXPECT_EQ would print both half-megabyte strings on a
            // mismatch.
            EXPECT_EQ(found.size(), contents.size()) << name;
            EXPECT_TRUE(found == contents) << name;
            whole += found == contents;
        }
        // If all 64 files were whole, the stop would have interrupted nothing and the checks above
        // would prove little.
        EXPECT_LT(whole, entries.size()) << "the stop came after the last file";
        EXPECT_EQ(temporaryNamesIn(destination), std::vector<std::string> {});
    }
}
