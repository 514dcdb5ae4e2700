#pragma once

// What the archive engine's tests share: archives made by Python, the log read back, and the tree
// an extraction leaves.

#include "Installer/ArchiveManager.h"
#include "tests/unit/ScratchDirectory.h"
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace FoyerTests {

namespace fs = std::filesystem;

// The shared scratch directory, by its canonical path, for the tests' path arithmetic.
class TemporaryDirectory {
public:
    const fs::path& path() const { return m_path; }
    fs::path operator/(const std::string& name) const { return m_path / name; }

private:
    ScratchDirectory m_directory;
    fs::path m_path { fs::canonical(m_directory.path()) };
};

// Log lines go to standard error as well as syslog; this reads them back from a file in its place.
class StandardErrorCapture {
public:
    StandardErrorCapture()
    {
        std::fflush(stderr);
        m_saved = dup(STDERR_FILENO);
        m_file = std::tmpfile();
        dup2(fileno(m_file), STDERR_FILENO);
    }
    ~StandardErrorCapture()
    {
        std::fflush(stderr);
        dup2(m_saved, STDERR_FILENO);
        close(m_saved);
        std::fclose(m_file);
    }
    StandardErrorCapture(const StandardErrorCapture&) = delete;
    StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

    std::vector<std::string> lines() const
    {
        std::fflush(stderr);
        std::string text;
        char buffer[4096];
        ssize_t count;
        for (off_t offset = 0; (count = pread(fileno(m_file), buffer, sizeof buffer, offset)) > 0; offset += count)
            text.append(buffer, static_cast<size_t>(count));
        std::vector<std::string> result;
        std::istringstream stream(text);
        for (std::string line; std::getline(stream, line);)
            result.push_back(line);
        return result;
    }

    size_t count(const std::string& line) const
    {
        auto all = lines();
        return static_cast<size_t>(std::count(all.begin(), all.end(), line));
    }

private:
    int m_saved { -1 };
    FILE* m_file { nullptr };
};

// Archives are made by Python's zipfile and tarfile, which also write the hostile names that
// archiving tools refuse to.
inline void makeArchive(const fs::path& archive, const std::string& body)
{
    TemporaryDirectory scripts;
    auto script = scripts / "make.py";
    std::ofstream(script) << "import io, os, sys, tarfile, zipfile\nout = sys.argv[1]\n"
                          << "def add(t, name, data=b'', **fields):\n"
                          << "    info = tarfile.TarInfo(name)\n"
                          << "    info.size = len(data)\n"
                          << "    for key, value in fields.items(): setattr(info, key, value)\n"
                          << "    t.addfile(info, io.BytesIO(data))\n"
                          << body << "\n";
    std::string command = "python3 '" + script.string() + "' '" + archive.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << body;
}

inline std::string contentsOf(const fs::path& path)
{
    std::ifstream stream(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>() };
}

inline std::set<std::string> treeOf(const fs::path& root)
{
    std::set<std::string> entries;
    for (auto& entry : fs::recursive_directory_iterator(root))
        entries.insert(entry.path().lexically_relative(root).string());
    return entries;
}

// The files in a directory (the scripts' copies of what they put in an archive), by name.
inline std::map<std::string, std::string> filesIn(const fs::path& directory)
{
    std::map<std::string, std::string> files;
    for (auto& entry : fs::directory_iterator(directory))
        files[entry.path().filename().string()] = contentsOf(entry.path());
    return files;
}

// Names beneath `root` that an extraction writes a file under before the file is whole.
inline std::vector<std::string> temporaryNamesIn(const fs::path& root)
{
    std::vector<std::string> names;
    for (auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().filename().string().find(".foyer-") != std::string::npos)
            names.push_back(entry.path().lexically_relative(root).string());
    }
    return names;
}

struct TreeEntry {
    fs::file_type type;
    fs::perms permissions;
    std::string contents; // a file's bytes, a link's target
    bool operator==(const TreeEntry&) const = default;
};

inline std::map<std::string, TreeEntry> snapshotOf(const fs::path& root)
{
    std::map<std::string, TreeEntry> entries;
    for (auto& entry : fs::recursive_directory_iterator(root)) {
        auto status = fs::symlink_status(entry.path());
        TreeEntry item { status.type(), status.permissions(), {} };
        if (status.type() == fs::file_type::regular)
            item.contents = contentsOf(entry.path());
        else if (status.type() == fs::file_type::symlink)
            item.contents = fs::read_symlink(entry.path()).string();
        entries.emplace(entry.path().lexically_relative(root).string(), std::move(item));
    }
    return entries;
}

// What one extraction of a comparison gave.
struct ExtractionRun {
    bool succeeded { false };
    std::string failure;
    std::vector<std::string> log;
    std::map<std::string, TreeEntry> tree;
    Foyer::ExtractionFigures figures;
};

// Two ways of extracting the same archive gave the same answer, failure, log lines and tree.
inline void expectSameRuns(const ExtractionRun& one, const ExtractionRun& other)
{
    EXPECT_EQ(one.succeeded, other.succeeded);
    EXPECT_EQ(one.failure, other.failure);
    EXPECT_EQ(one.log, other.log);
    EXPECT_TRUE(one.tree == other.tree);
    for (auto& [name, entry] : one.tree) {
        auto found = other.tree.find(name);
        EXPECT_TRUE(found != other.tree.end() && found->second == entry) << name << " differs";
    }
    for (auto& [name, entry] : other.tree)
        EXPECT_TRUE(one.tree.count(name)) << name << " only in the second run";
}

// Extraction restores no archive's times: every file has the time it was written.
inline void expectWrittenSince(const fs::path& root, fs::file_time_type started)
{
    for (auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            EXPECT_GE(fs::last_write_time(entry.path()), started) << entry.path();
        }
    }
}

// Each test starts with no engine and gets back the working directory it began in.
class ArchiveManagerTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_startDirectory = fs::current_path();
        Foyer::ArchiveManager::resetForTesting();
    }
    void TearDown() override
    {
        fs::current_path(m_startDirectory);
        Foyer::ArchiveManager::resetForTesting();
    }

    static void useLibraries(
        const fs::path& versionFile, const std::string& external, std::optional<std::string> internal = std::nullopt)
    {
        Foyer::ArchiveManager::setLoaderConfigurationForTesting({
            .versionFilePath = versionFile,
            .externalLibraryPath = external,
            .internalLibraryPath = [internal] { return internal; },
        });
    }

    static Foyer::ArchiveManager& engine()
    {
        auto* manager = Foyer::ArchiveManager::sharedInstance();
        EXPECT_TRUE(manager);
        return *manager;
    }

    TemporaryDirectory m_scratch;

private:
    fs::path m_startDirectory;
};

}
