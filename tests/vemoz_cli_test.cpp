// The vemoz command as a user meets it: each case runs the real program in a
// scratch directory and compares the exit status (or the signal that ended
// it), the whole of standard output and of standard error, and every file
// left in the directory, so that a stray temporary file shows too.
//
// Expected compressed bytes come from the library (frames, what vemoz
// writes by default) and from the vemo program (the plain stream of
// --raw), so that the cases also check that vemoz writes what they do.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.h"

namespace {

using namespace vemo::cli_test;

// Files and streams as byte strings; a directory's files by name.
using Files = std::map<std::string, std::string>;

constexpr uid_t kNobody = 65534;

// Device nodes and FIFOs that a case makes in its own folder, never the
// machine's own: a run that wrongly writes, opens or removes one harms
// nothing else.
enum class Node { kNullDevice, kFullDevice, kTerminal, kFifo };
using Nodes = std::map<std::string, Node>;

// How filesLeft shows each node.
const std::map<Node, std::string> kNodeShown = {
    {Node::kNullDevice, "c1,3"},
    {Node::kFullDevice, "c1,7"},
    {Node::kTerminal, "c5,0"},
    {Node::kFifo, "|"},
};

// Makes `node` at `path`: a character device with the numbers of the null
// device, the full device or the controlling terminal, or a FIFO. False
// when this process may not make it (mknod needs privilege).
bool makeNode(const fs::path& path, Node node) {
    switch (node) {
        case Node::kNullDevice: return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
        case Node::kFullDevice: return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0;
        case Node::kTerminal: return mknod(path.c_str(), S_IFCHR | 0666, makedev(5, 0)) == 0;
        case Node::kFifo: return mkfifo(path.c_str(), 0600) == 0;
    }
    return false;
}

// The text files of most cases.
const std::string kTextA = "hello, world\n";
const std::string kTextB = mixedText(3000, 500);

// `bytes` for a failure message: escaped, and cut when long.
std::string shown(const std::string& bytes) {
    constexpr std::size_t kShown = 80;
    std::string text = "\"";
    for (std::size_t i = 0; i < bytes.size() && i < kShown; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
            text += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            text += escaped;
        }
    }
    text += bytes.size() > kShown ? "\"... (" + std::to_string(bytes.size()) + " bytes)" : "\"";
    return text;
}

// Fails the test with a short account unless `actual` is `expected`.
void expectBytes(const std::string& what, const std::string& actual, const std::string& expected) {
    if (actual == expected) {
        return;
    }
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) {
        ++at;
    }
    ADD_FAILURE() << what << " differs from byte " << at << "\n  got:      " << shown(actual)
                  << "\n  expected: " << shown(expected);
}

void expectFiles(const Files& actual, const Files& expected) {
    for (const auto& [name, bytes] : expected) {
        const auto found = actual.find(name);
        if (found == actual.end()) {
            ADD_FAILURE() << "missing file " << name;
        } else {
            expectBytes("file " + name, found->second, bytes);
        }
    }
    for (const auto& [name, bytes] : actual) {
        if (!expected.contains(name)) {
            ADD_FAILURE() << "unexpected file " << name << ": " << shown(bytes);
        }
    }
}

// The ratio of -v: the compressed size as a percentage of the original.
std::string percent(std::size_t compressed, std::size_t original) {
    char text[32];
    std::snprintf(text, sizeof text, "(%.1f%%)",
                  static_cast<double>(compressed) * 100.0 / static_cast<double>(original));
    return text;
}

// What the child process gets besides its arguments.
struct RunSetup {
    std::string argv0 = "vemoz";       // the name it is started by
    std::optional<std::string> input;  // standard input's bytes (else a null device)
    bool inputThroughPipe = false;     // a pipe instead of a regular file
    std::string outputPath;            // standard output, if not captured
    mode_t umask = 022;
    rlim_t fileSizeLimit = RLIM_INFINITY;  // RLIMIT_FSIZE: writes past it fail
    bool unprivileged = false;             // as root, run as nobody
    std::vector<int> closed;               // descriptors closed before the program starts
    std::string inputPath;                 // standard input opened on this path (a FIFO, say)
};

class Vemoz : public testing::Test {
protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);  // a child may stop reading what it is fed
        root = makeScratchFolder(static_cast<unsigned long>(getpid()));
    }
    void TearDown() override {
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(root, ignored)) {
            // A link's target may lie outside the scratch folder: leave it be.
            if (!entry.is_symlink(ignored)) {
                fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
            }
        }
        fs::remove_all(root, ignored);
    }

    fs::path work() const { return root / "work"; }
    fs::path at(const std::string& name) const { return work() / name; }

    void putFiles(const Files& files) const {
        for (const auto& [name, bytes] : files) {
            fs::create_directories(at(name).parent_path());
            writeText(at(name), bytes);
        }
    }

    // Every file and link under `directory` (the working directory unless
    // given), by relative path, with its bytes; a link's are "->" and its
    // target, a FIFO's "|", a device's "c" or "b" and its numbers ("c1,3").
    // Directories show only through their files.
    Files filesLeft(const fs::path& directory = {}) const {
        const fs::path top = directory.empty() ? work() : directory;
        Files files;
        for (const auto& entry : fs::recursive_directory_iterator(top)) {
            const std::string name = entry.path().lexically_relative(top).string();
            struct stat status {};
            if (entry.is_symlink()) {
                files[name] = "->" + fs::read_symlink(entry.path()).string();
            } else if (entry.is_fifo()) {
                files[name] = "|";  // reading it would take what the run is fed
            } else if ((entry.is_character_file() || entry.is_block_file()) &&
                       lstat(entry.path().c_str(), &status) == 0) {
                files[name] = (S_ISCHR(status.st_mode) ? "c" : "b") +
                              std::to_string(major(status.st_rdev)) + "," +
                              std::to_string(minor(status.st_rdev));
            } else if (!entry.is_directory()) {
                files[name] = readText(entry.path());
            }
        }
        return files;
    }

    // The compressed form of `bytes` that vemoz writes by default: a frame,
    // as the library writes it.
    static std::string packed(const std::string& bytes) {
        const Bytes frame = framedBy(Bytes(bytes.begin(), bytes.end()));
        return {frame.begin(), frame.end()};
    }

    // The plain stream of `bytes`, as the vemo program writes it (and vemoz
    // with --raw).
    std::string plain(const std::string& bytes) {
        const fs::path scratch = root / "console" / "vemo";
        fs::create_directories(scratch);
        writeText(scratch / "in", bytes);
        Launch launch;
        launch.program = VEMO_CLI_PATH;
        launch.argv = {"vemo", "e", "in", "in.vemo"};
        launch.workDir = scratch;
        launch.console = scratch;
        const RunResult r = runProcess(launch);
        EXPECT_EQ(r.status, 0) << "vemo e failed: " << r.err;
        return readText(scratch / "in.vemo");
    }

    // Runs `program` with `args` in the working directory. Standard output
    // and error go to files read back afterwards.
    RunResult runProgram(const char* program, const std::vector<std::string>& args,
                         const RunSetup& setup = {}) {
        const pid_t pid = start(program, args, setup);
        return finish(pid);
    }

    RunResult run(const std::vector<std::string>& args, const RunSetup& setup = {}) {
        return runProgram(VEMOZ_PATH, args, setup);
    }

    pid_t start(const char* program, const std::vector<std::string>& args, const RunSetup& setup) {
        Launch launch;
        launch.program = program;
        launch.argv = {setup.argv0};
        launch.argv.insert(launch.argv.end(), args.begin(), args.end());
        launch.workDir = work();
        launch.console = root / "console";
        launch.stdinPath = setup.inputPath.empty() ? nullInput() : setup.inputPath;
        launch.stdoutPath = setup.outputPath;
        launch.umask = setup.umask;
        launch.fileSizeLimit = setup.fileSizeLimit;
        launch.unprivileged = setup.unprivileged;
        launch.closed = setup.closed;
        if (setup.input && setup.inputThroughPipe) {
            launch.stdinBytes = setup.input;
        } else if (setup.input) {
            launch.stdinPath = (root / "console" / "in").string();
            writeText(launch.stdinPath, *setup.input);
        }
        return startProcess(launch);
    }

    // Standard input when a case gives none: a null device of the case's
    // own, or an empty file where this process may not make one.
    std::string nullInput() const {
        const fs::path path = root / "console" / "null";
        if (!fs::exists(fs::symlink_status(path)) && !makeNode(path, Node::kNullDevice)) {
            writeText(path, "");
        }
        return path.string();
    }

    RunResult finish(pid_t pid) { return finishProcess(pid, root / "console"); }

    // Opens the FIFO `feed` that a started run reads, feeds it part of an
    // input, and waits until the temporary file beside the output shows that
    // the run is writing. Returns the FIFO's write end, open, or -1.
    int feedUntilWriting() {
        const int writer = open(at("feed").c_str(), O_WRONLY);
        const std::string some = mixedText(100000, 50000);
        if (writer < 0 ||
            write(writer, some.data(), some.size()) != static_cast<ssize_t>(some.size())) {
            ADD_FAILURE() << "could not feed the run";
            return writer;
        }
        bool writing = false;
        for (int i = 0; i < 2000 && !writing; ++i) {
            writing = filesLeft().size() > 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(writing);
        return writer;
    }

    fs::path root;
};

// One run of the option and file table. The tables are laid out by hand,
// a case to a line or a few, outside clang-format.
struct Case {
    const char* name;
    std::vector<std::string> args;
    Files before;                      // files in the directory before the run
    std::optional<std::string> input;  // standard input
    int status;
    std::string out;
    std::string err;
    Files after;                               // every file left
    std::string argv0 = "vemoz";               // the name the program is started by
    Files links = {};                          // symbolic links made before, by name and target
    Nodes nodes = {};                          // devices and FIFOs made before
    std::map<std::string, mode_t> modes = {};  // permission bits given to files before
};

class VemozCases : public Vemoz {
protected:
    void check(const Case& c) {
        SCOPED_TRACE(c.name);
        fs::remove_all(work());
        fs::create_directories(work());
        putFiles(c.before);
        for (const auto& [name, target] : c.links) {
            fs::create_symlink(target, at(name));
        }
        for (const auto& [name, node] : c.nodes) {
            if (!makeNode(at(name), node)) {
                GTEST_SKIP() << "cannot make the node " << name << ": " << std::strerror(errno);
            }
        }
        for (const auto& [name, mode] : c.modes) {
            ASSERT_EQ(chmod(at(name).c_str(), mode), 0) << name;
        }
        RunSetup setup;
        setup.input = c.input;
        setup.argv0 = c.argv0;
        const RunResult r = run(c.args, setup);
        EXPECT_EQ(r.status, c.status);
        expectBytes("standard output", r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        expectFiles(filesLeft(), c.after);
    }
};

TEST_F(VemozCases, CompressingNamesKeepsAndRefuses) {
    const std::string a = kTextA;
    const std::string b = kTextB;
    const std::string za = packed(a);
    const std::string zb = packed(b);
    // clang-format off
    const std::vector<Case> cases = {
        {"filter", {}, {}, a, 0, za, "", {}},
        {"dash is the filter", {"-"}, {}, a, 0, za, "", {}},
        {"file beside its input, input kept", {"a"}, {{"a", a}}, {}, 0, "", "",
         {{"a", a}, {"a.vemo", za}}},
        {"many files", {"a", "b"}, {{"a", a}, {"b", b}}, {}, 0, "", "",
         {{"a", a}, {"a.vemo", za}, {"b", b}, {"b.vemo", zb}}},
        {"--rm removes the input", {"--rm", "a"}, {{"a", a}}, {}, 0, "", "", {{"a.vemo", za}}},
        {"-k after --rm keeps it", {"--rm", "-k", "a"}, {{"a", a}}, {}, 0, "", "",
         {{"a", a}, {"a.vemo", za}}},
        {"-c writes every stream to stdout", {"-c", "a", "b"}, {{"a", a}, {"b", b}}, {}, 0,
         za + zb, "", {{"a", a}, {"b", b}}},
        {"-c keeps the input despite --rm", {"-c", "--rm", "a"}, {{"a", a}}, {}, 0, za, "",
         {{"a", a}}},
        {"options after names", {"a", "-c"}, {{"a", a}}, {}, 0, za, "", {{"a", a}}},
        {"-- ends the options", {"--", "-c"}, {{"-c", a}}, {}, 0, "", "",
         {{"-c", a}, {"-c.vemo", za}}},
        {"existing output refused", {"a", "b"}, {{"a", a}, {"a.vemo", "old"}, {"b", b}}, {}, 1,
         "", "vemoz: a.vemo: already exists; use -f to overwrite it\n",
         {{"a", a}, {"a.vemo", "old"}, {"b", b}, {"b.vemo", zb}}},
        {"existing output replaced with -f", {"-f", "a"}, {{"a", a}, {"a.vemo", "old"}}, {}, 0,
         "", "", {{"a", a}, {"a.vemo", za}}},
        {"a compressed name is refused", {"a.vemo"}, {{"a.vemo", za}}, {}, 1, "",
         "vemoz: a.vemo: already has the suffix .vemo; use -f to compress it again\n",
         {{"a.vemo", za}}},
        {"and compressed again with -f", {"-f", "a.vemo"}, {{"a.vemo", za}}, {}, 0, "", "",
         {{"a.vemo", za}, {"a.vemo.vemo", packed(za)}}},
        {"-S names the suffix", {"-S", ".vz", "a"}, {{"a", a}}, {}, 0, "", "",
         {{"a", a}, {"a.vz", za}}},
        {"--suffix=", {"--suffix=_z", "a"}, {{"a", a}}, {}, 0, "", "", {{"a", a}, {"a_z", za}}},
        {"-o names the output", {"-o", "out", "a"}, {{"a", a}}, {}, 0, "", "",
         {{"a", a}, {"out", za}}},
        {"-o with the filter", {"-o", "out"}, {}, a, 0, "", "", {{"out", za}}},
        {"-o - is stdout", {"-o", "-", "a"}, {{"a", a}}, {}, 0, za, "", {{"a", a}}},
        {"-o --rm removes the input", {"--rm", "-oout", "a"}, {{"a", a}}, {}, 0, "", "",
         {{"out", za}}},
        {"-o the input itself", {"-f", "-o", "a", "a"}, {{"a", a}}, {}, 1, "",
         "vemoz: a: input and output are the same file\n", {{"a", a}}},
        {"a missing file, the next goes on", {"missing", "a"}, {{"a", a}}, {}, 1, "",
         "vemoz: missing: No such file or directory\n", {{"a", a}, {"a.vemo", za}}},
        {"a directory", {"d"}, {{"d/x", a}}, {}, 1, "", "vemoz: d: Is a directory\n",
         {{"d/x", a}}},
        {"verbose", {"-v", "b"}, {{"b", b}}, {}, 0, "",
         "b -> b.vemo: 3000 => " + std::to_string(zb.size()) + " bytes " + percent(zb.size(), 3000) + "\n",
         {{"b", b}, {"b.vemo", zb}}},
        {"verbose, empty input", {"-v"}, {}, "", 0, packed(""), "stdin -> stdout: 0 => 8 bytes\n",
         {}},
        {"--raw writes the plain stream of vemo e", {"--raw", "a", "b"}, {{"a", a}, {"b", b}}, {},
         0, "", "", {{"a", a}, {"a.vemo", plain(a)}, {"b", b}, {"b.vemo", plain(b)}}},
        {"--raw to stdout", {"--raw", "-c"}, {}, b, 0, plain(b), "", {}},
        {"-q after -v", {"-vq", "a"}, {{"a", a}}, {}, 0, "", "", {{"a", a}, {"a.vemo", za}}},
    };
    // clang-format on
    for (const Case& c : cases) {
        check(c);
    }
}

TEST_F(VemozCases, RestoringNamesKeepsAndRefuses) {
    const std::string a = kTextA;
    const std::string b = kTextB;
    const std::string za = packed(a);
    const std::string zb = packed(b);
    // clang-format off
    const std::vector<Case> cases = {
        {"filter", {"-d"}, {}, za, 0, a, "", {}},
        {"long option", {"--decompress"}, {}, za, 0, a, "", {}},
        {"file beside its input", {"-d", "a.vemo"}, {{"a.vemo", za}}, {}, 0, "", "",
         {{"a", a}, {"a.vemo", za}}},
        {"--rm", {"-d", "--rm", "a.vemo"}, {{"a.vemo", za}}, {}, 0, "", "", {{"a", a}}},
        {"-c", {"-dc", "a.vemo", "b.vemo"}, {{"a.vemo", za}, {"b.vemo", zb}}, {}, 0, a + b, "",
         {{"a.vemo", za}, {"b.vemo", zb}}},
        {"-c reads any name", {"-dc", "packed"}, {{"packed", za}}, {}, 0, a, "",
         {{"packed", za}}},
        {"as unvemoz", {"a.vemo"}, {{"a.vemo", za}}, {}, 0, "", "", {{"a", a}, {"a.vemo", za}},
         "unvemoz"},
        {"as vemozcat", {"a.vemo"}, {{"a.vemo", za}}, {}, 0, a, "", {{"a.vemo", za}},
         "vemozcat"},
        {"as vemozcat from stdin", {}, {}, za, 0, a, "", {}, "vemozcat"},
        {"no suffix", {"-d", "a", "b.vemo"}, {{"a", za}, {"b.vemo", zb}}, {}, 1, "",
         "vemoz: a: does not end in .vemo; use -c or -o\n",
         {{"a", za}, {"b", b}, {"b.vemo", zb}}},
        {"only the suffix", {"-d", ".vemo"}, {{".vemo", za}}, {}, 1, "",
         "vemoz: .vemo: does not end in .vemo; use -c or -o\n", {{".vemo", za}}},
        {"only the suffix in a directory", {"-d", "d/.vemo"}, {{"d/.vemo", za}}, {}, 1, "",
         "vemoz: d/.vemo: does not end in .vemo; use -c or -o\n", {{"d/.vemo", za}}},
        {"in a directory", {"-d", "d/a.vemo"}, {{"d/a.vemo", za}}, {}, 0, "", "",
         {{"d/a", a}, {"d/a.vemo", za}}},
        {"-S", {"-d", "-S", ".vz", "a.vz"}, {{"a.vz", za}}, {}, 0, "", "",
         {{"a", a}, {"a.vz", za}}},
        {"-o", {"-d", "-o", "out", "packed"}, {{"packed", za}}, {}, 0, "", "",
         {{"out", a}, {"packed", za}}},
        {"-o a device", {"-d", "-o", "nulldev", "packed"}, {{"packed", za}}, {}, 0, "", "",
         {{"packed", za}, {"nulldev", "c1,3"}}, "vemoz", {}, {{"nulldev", Node::kNullDevice}}},
        {"existing output refused", {"-d", "a.vemo"}, {{"a", "old"}, {"a.vemo", za}}, {}, 1, "",
         "vemoz: a: already exists; use -f to overwrite it\n", {{"a", "old"}, {"a.vemo", za}}},
        {"existing output replaced with -f", {"-df", "a.vemo"}, {{"a", "old"}, {"a.vemo", za}},
         {}, 0, "", "", {{"a", a}, {"a.vemo", za}}},
        {"-t", {"-t", "a.vemo", "b.vemo"}, {{"a.vemo", za}, {"b.vemo", zb}}, {}, 0, "", "",
         {{"a.vemo", za}, {"b.vemo", zb}}},
        {"-t ignores --rm", {"-t", "--rm", "a.vemo"}, {{"a.vemo", za}}, {}, 0, "", "",
         {{"a.vemo", za}}},
        {"-t of stdin, verbose", {"-tv"}, {}, za, 0, "",
         "stdin: ok, " + std::to_string(za.size()) + " => 13 bytes " + percent(za.size(), 13) + "\n",
         {}},
        {"verbose", {"-dv", "a.vemo"}, {{"a.vemo", za}}, {}, 0, "",
         "a.vemo -> a: " + std::to_string(za.size()) + " => 13 bytes " + percent(za.size(), 13) + "\n",
         {{"a", a}, {"a.vemo", za}}},
    };
    // clang-format on
    for (const Case& c : cases) {
        check(c);
    }
}

// What users of gzip and zstd type out of habit: levels and names are
// accepted and change nothing (there is one method, and no name is stored),
// and -r goes through folders as gzip -r does.
TEST_F(VemozCases, HabitsOfGzipAndZstd) {
    const std::string a = kTextA;
    const std::string b = kTextB;
    const std::string za = packed(a);
    const std::string zb = packed(b);
    const Files tree = {{"d/a", a}, {"d/s/b", b}, {"d/s/old.vemo", "old"}};
    const Files packedTree = {{"d/a.vemo", za}, {"d/s/b.vemo", zb}, {"d/s/plain", "plain"}};
    auto with = [&](Files files, const Files& more) {
        files.insert(more.begin(), more.end());
        return files;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"-9", {"-9", "a"}, {{"a", a}}, {}, 0, "", "", {{"a", a}, {"a.vemo", za}}},
        {"-19 and -1", {"-19", "-1", "a"}, {{"a", a}}, {}, 0, "", "", {{"a", a}, {"a.vemo", za}}},
        {"a level among other options", {"-9c", "a"}, {{"a", a}}, {}, 0, za, "", {{"a", a}}},
        {"--fast, --fast=3 and --best", {"--fast", "--fast=3", "--best"}, {}, a, 0, za, "", {}},
        {"-n, -N, --no-name, --name", {"-n", "-N", "--no-name", "--name", "-c", "a"}, {{"a", a}},
         {}, 0, za, "", {{"a", a}}},
        {"a level when restoring", {"-d9", "a.vemo"}, {{"a.vemo", za}}, {}, 0, "", "",
         {{"a", a}, {"a.vemo", za}}},
        {"--best takes no value", {"--best=3"}, {}, a, 1, "",
         "vemoz: option '--best' doesn't allow an argument\nTry 'vemoz --help' for more information.\n",
         {}},
        {"-r compresses every file under the folder, .vemo files skipped", {"-r", "d"}, tree, {},
         0, "", "", with(tree, {{"d/a.vemo", za}, {"d/s/b.vemo", zb}})},
        {"--recursive, with a file named too", {"--recursive", "--rm", "d", "c"},
         {{"d/a", a}, {"c", b}}, {}, 0, "", "", {{"d/a.vemo", za}, {"c.vemo", zb}}},
        {"-r restores files with the suffix, others skipped", {"-dr", "--rm", "d"}, packedTree,
         {}, 0, "", "", {{"d/a", a}, {"d/s/b", b}, {"d/s/plain", "plain"}}},
        {"-r with -t tests only those", {"-rt", "d"}, packedTree, {}, 0, "", "", packedTree},
        {"-r with -dc writes them in order", {"-rdc", "d/"}, packedTree, {}, 0, a + b, "",
         packedTree},
        {"-r with -S skips that suffix", {"-r", "-S", ".vz", "d"}, {{"d/a", a}, {"d/b.vz", "x"}},
         {}, 0, "", "", {{"d/a", a}, {"d/a.vz", za}, {"d/b.vz", "x"}}},
        {"a link to a folder is not followed", {"-r", "d"}, {{"d/a", a}, {"e/x", b}}, {}, 0, "",
         "", {{"d/a", a}, {"d/a.vemo", za}, {"d/e", "->../e"}, {"e/x", b}}, "vemoz",
         {{"d/e", "../e"}}},
        {"a link to a file is refused without -f", {"-r", "d"}, {{"d/a", a}, {"x", b}}, {}, 1, "",
         "vemoz: d/x: is a symbolic link; use -f to follow it\n",
         {{"d/a", a}, {"d/a.vemo", za}, {"d/x", "->../x"}, {"x", b}}, "vemoz",
         {{"d/x", "../x"}}},
        {"devices and FIFOs are left alone", {"-rf", "d"}, {{"d/a", a}}, {}, 0, "", "",
         {{"d/a", a}, {"d/a.vemo", za}, {"d/null", "c1,3"}, {"d/fifo", "|"}}, "vemoz", {},
         {{"d/null", Node::kNullDevice}, {"d/fifo", Node::kFifo}}},
        {"a failed file, the others go on", {"-r", "d"},
         {{"d/a", a}, {"d/b", b}, {"d/b.vemo", "old"}}, {}, 1, "",
         "vemoz: d/b.vemo: already exists; use -f to overwrite it\n",
         {{"d/a", a}, {"d/a.vemo", za}, {"d/b", b}, {"d/b.vemo", "old"}}},
        {"a folder without -r", {"d"}, {{"d/a", a}}, {}, 1, "", "vemoz: d: Is a directory\n",
         {{"d/a", a}}},
        {"-T and --threads", {"-T1", "-T", "2", "--threads=0", "-c", "a"}, {{"a", a}}, {}, 0, za,
         "", {{"a", a}}},
        {"-T with --raw", {"-T2", "--raw", "-c", "a"}, {{"a", a}}, {}, 0, plain(a), "",
         {{"a", a}}},
        {"-T takes digits alone", {"-T-1", "a"}, {{"a", a}}, {}, 1, "",
         "vemoz: invalid thread count '-1'\nTry 'vemoz --help' for more information.\n",
         {{"a", a}}},
        {"and some", {"--threads="}, {}, a, 1, "",
         "vemoz: invalid thread count ''\nTry 'vemoz --help' for more information.\n", {}},
        {"a named link to a folder with -r is not followed", {"-r", "l"}, {{"d/a", a}}, {}, 1,
         "", "vemoz: l: Is a directory\n", {{"d/a", a}, {"l", "->d"}},
         "vemoz", {{"l", "d"}}},
        {"nor with -f and --rm", {"-rf", "--rm", "d"}, {{"d/a", a}, {"e/x", b}}, {}, 0, "", "",
         {{"d/a.vemo", za}, {"d/e", "->../e"}, {"e/x", b}}, "vemoz", {{"d/e", "../e"}}},
        {"links on the way to a named folder are followed, not those in it", {"-r", "l/s"},
         {{"d/s/b", b}, {"e/x", b}}, {}, 0, "", "",
         {{"d/s/b", b}, {"d/s/b.vemo", zb}, {"d/s/e", "->../../e"}, {"e/x", b}, {"l", "->d"}},
         "vemoz", {{"l", "d"}, {"d/s/e", "../../e"}}},
    };
    // clang-format on
    for (const Case& c : cases) {
        check(c);
    }
}

// Restoring as gunzip does: a name without the suffix that names nothing
// stands for the one with it; with -dcf what is not vemo's passes through.
TEST_F(VemozCases, MissingSuffixAndPlainData) {
    const std::string a = kTextA;
    const std::string b = kTextB;
    const std::string za = packed(a);
    const std::string zb = packed(b);
    const std::string damaged = "compressed data is corrupt or truncated\n";
    // clang-format off
    const std::vector<Case> cases = {
        {"unvemoz NAME restores NAME.vemo", {"a"}, {{"a.vemo", za}}, {}, 0, "", "",
         {{"a", a}, {"a.vemo", za}}, "unvemoz"},
        {"so does -d, with --rm", {"-d", "--rm", "d/a"}, {{"d/a.vemo", za}}, {}, 0, "", "",
         {{"d/a", a}}},
        {"vemozcat NAME", {"a"}, {{"a.vemo", za}}, {}, 0, a, "", {{"a.vemo", za}}, "vemozcat"},
        {"-t NAME", {"-tv", "a"}, {{"a.vemo", za}}, {}, 0, "",
         "a.vemo: ok, " + std::to_string(za.size()) + " => 13 bytes " + percent(za.size(), 13) + "\n",
         {{"a.vemo", za}}},
        {"with -S", {"-d", "-S", ".vz", "a"}, {{"a.vz", za}}, {}, 0, "", "",
         {{"a", a}, {"a.vz", za}}},
        {"neither name exists", {"-d", "a"}, {}, {}, 1, "", "vemoz: a: No such file or directory\n",
         {}},
        {"never when compressing", {"a"}, {{"a.vemo", za}}, {}, 1, "",
         "vemoz: a: No such file or directory\n", {{"a.vemo", za}}},
        {"-dcf passes plain data through", {"-dcf"}, {}, "plain text\n", 0, "plain text\n", "",
         {}},
        {"vemozcat -f over a mix of files", {"-f", "a.vemo", "t", "b"},
         {{"a.vemo", za}, {"t", "text"}, {"b.vemo", zb}}, {}, 0, a + "text" + b, "",
         {{"a.vemo", za}, {"t", "text"}, {"b.vemo", zb}}, "vemozcat"},
        {"an empty input passes", {"-dcf"}, {}, "", 0, "", "", {}},
        {"a frame is restored", {"-dcf"}, {}, za + "x", 1, a, "vemoz: stdin: block 2: " + damaged,
         {}},
        {"data beginning with 0xB5 is restored, and fails", {"-dcf"}, {}, "\xB5" "abc", 1, "",
         "vemoz: stdin: block 1: " + damaged, {}},
        {"data beginning with 0x00 is restored, and fails", {"-dcf"}, {},
         std::string("\0abc", 4), 1, "", "vemoz: stdin: " + damaged, {}},
        {"without -f plain data is damage", {"-dc", "t"}, {{"t", "text"}}, {}, 1, "",
         "vemoz: t: " + damaged, {{"t", "text"}}},
        {"nor without -c", {"-df", "t.vemo"}, {{"t.vemo", "text"}}, {}, 1, "",
         "vemoz: t.vemo: " + damaged, {{"t.vemo", "text"}}},
    };
    // clang-format on
    for (const Case& c : cases) {
        check(c);
    }
}

// -l lists each stream of a file from what the frame says of its blocks,
// without decoding them; a plain stream, which records no size, is decoded
// and its line says so. Damage anywhere in a frame's heads or end fails the
// file, and nothing of it is listed.
TEST_F(VemozCases, ListShowsSizesBlocksAndChecks) {
    const std::string a = kTextA;
    const std::string b = kTextB;
    const std::string za = packed(a);
    const std::string zb = packed(b);
    const std::string pb = plain(b);
    // More than the decoder's first write of a block holds: still one block.
    std::string big;
    while (big.size() < (std::size_t{3} << 20)) {
        const std::string mark = std::to_string(big.size());
        big += a;
        big += mark;
        big += b;
    }
    const std::string pbig = plain(big);
    const auto line = [](std::uint64_t compressed, std::uint64_t size, const std::string& blocks,
                         const std::string& check, const std::string& name) {
        char ratio[32] = "-";
        if (size > 0) {
            std::snprintf(ratio, sizeof ratio, "%.1f%%",
                          static_cast<double>(compressed) * 100.0 / static_cast<double>(size));
        }
        char text[256];
        std::snprintf(text, sizeof text, "%14llu %14llu %7s %7s  %-8s  %s\n",
                      static_cast<unsigned long long>(compressed),
                      static_cast<unsigned long long>(size), ratio, blocks.c_str(), check.c_str(),
                      name.c_str());
        return std::string(text);
    };
    const std::string head = line(0, 0, "blocks", "check", "name")
                                 .replace(0, 29, "    compressed   uncompressed")
                                 .replace(30, 7, "  ratio");
    // The check of a stored block is the low 32 bits of the XXH64 of its
    // bytes, which the frame holds after the block's tag.
    const auto checkOf = [](const std::string& frame) {
        char text[16];
        std::uint32_t check = 0;
        for (int i = 3; i >= 0; --i) {
            check = check << 8 | static_cast<unsigned char>(frame[7 + static_cast<std::size_t>(i)]);
        }
        std::snprintf(text, sizeof text, "%08x", check);
        return std::string(text);
    };
    const std::size_t blockA = za.size() - 6 - 4;  // less the header and an end of 4 bytes
    std::string badIndex = za;
    badIndex[za.size() - 2] = static_cast<char>(badIndex[za.size() - 2] + 1);  // a's length
    const std::string damaged = "compressed data is corrupt or truncated\n";
    // clang-format off
    const std::vector<Case> cases = {
        {"a frame", {"-l", "a.vemo"}, {{"a.vemo", za}}, {}, 0,
         head + line(za.size(), a.size(), "1", "XXH64", "a.vemo"), "", {{"a.vemo", za}}},
        {"-v adds its blocks", {"-lv", "a.vemo"}, {{"a.vemo", za}}, {}, 0,
         head + line(za.size(), a.size(), "1", "XXH64", "a.vemo") +
             line(blockA, a.size(), "stored", checkOf(za), "  block 1"),
         "", {{"a.vemo", za}}},
        {"a plain stream is decoded", {"-l", "p.vemo"}, {{"p.vemo", pb}}, {}, 0,
         head + line(pb.size(), b.size(), "1", "none", "p.vemo (plain, decoded to list it)"), "",
         {{"p.vemo", pb}}},
        {"a plain stream of megabytes", {"-l", "p.vemo"}, {{"p.vemo", pbig}}, {}, 0,
         head + line(pbig.size(), big.size(), "1", "none", "p.vemo (plain, decoded to list it)"),
         "", {{"p.vemo", pbig}}},
        {"a damaged plain stream", {"-l", "p.vemo"}, {{"p.vemo", pb + "x"}}, {}, 1, "",
         "vemoz: p.vemo: " + damaged, {{"p.vemo", pb + "x"}}},
        {"an empty frame", {"-l"}, {}, packed(""), 0,
         head + line(8, 0, "0", "XXH64", "stdin"), "", {}},
        {"streams back to back, and the files' totals", {"--list", "x.vemo", "a.vemo"},
         {{"x.vemo", za + zb + pb}, {"a.vemo", za}}, {}, 0,
         head + line(za.size(), a.size(), "1", "XXH64", "x.vemo, stream 1") +
             line(zb.size(), b.size(), "1", "XXH64", "x.vemo, stream 2") +
             line(pb.size(), b.size(), "1", "none", "x.vemo, from stream 3 (plain, decoded to list it)") +
             line(za.size() + zb.size() + pb.size(), a.size() + 2 * b.size(), "3", "", "x.vemo, 3 streams") +
             line(za.size(), a.size(), "1", "XXH64", "a.vemo") +
             line(2 * za.size() + zb.size() + pb.size(), 2 * a.size() + 2 * b.size(), "4", "", "2 files"),
         "", {{"x.vemo", za + zb + pb}, {"a.vemo", za}}},
        {"from a pipe", {"-l"}, {}, zb + za, 0,
         head + line(zb.size(), b.size(), "1", "XXH64", "stdin, stream 1") +
             line(za.size(), a.size(), "1", "XXH64", "stdin, stream 2") +
             line(za.size() + zb.size(), a.size() + b.size(), "2", "", "stdin, 2 streams"),
         "", {}},
        {"-r lists the files with the suffix", {"-lr", "d"}, {{"d/a.vemo", za}, {"d/a", a}}, {}, 0,
         head + line(za.size(), a.size(), "1", "XXH64", "d/a.vemo"), "",
         {{"d/a.vemo", za}, {"d/a", a}}},
        {"an index that disagrees", {"-l", "x.vemo", "a.vemo"}, {{"x.vemo", badIndex}, {"a.vemo", za}},
         {}, 1, head + line(za.size(), a.size(), "1", "XXH64", "a.vemo"), "vemoz: x.vemo: " + damaged,
         {{"x.vemo", badIndex}, {"a.vemo", za}}},
        {"a cut frame", {"-l", "x.vemo"}, {{"x.vemo", zb.substr(0, zb.size() - 1)}}, {}, 1, "",
         "vemoz: x.vemo: " + damaged, {{"x.vemo", zb.substr(0, zb.size() - 1)}}},
        {"a payload cut short", {"-l", "x.vemo"}, {{"x.vemo", zb.substr(0, 20)}}, {}, 1, "",
         "vemoz: x.vemo: " + damaged, {{"x.vemo", zb.substr(0, 20)}}},
        {"a byte after a frame", {"-l", "x.vemo"}, {{"x.vemo", za + "x"}}, {}, 1, "",
         "vemoz: x.vemo: " + damaged, {{"x.vemo", za + "x"}}},
        {"-o is refused", {"-l", "-o", "out", "a.vemo"}, {{"a.vemo", za}}, {}, 1, "",
         "vemoz: -o cannot be used with -l\nTry 'vemoz --help' for more information.\n",
         {{"a.vemo", za}}},
    };
    // clang-format on
    for (const Case& c : cases) {
        check(c);
    }
}

// Restored to a file, whole aligned blocks of zeros become holes; the bytes
// and the size are those of the data, however the zeros fall.
TEST_F(Vemoz, RestoredZerosBecomeHoles) {
    constexpr std::size_t kBlock = 4096;
    const std::string zeros(std::size_t{1} << 20, '\0');
    const std::string data = mixedText(10000, 3000);
    struct HoleCase {
        const char* name;
        std::string bytes;
        bool holes;  // most of the file is expected to be a hole
    };
    // clang-format off
    const std::vector<HoleCase> cases = {
        {"only zeros", zeros, true},
        {"zeros between data", data + zeros + data, true},
        {"ending in zeros", data + zeros, true},
        {"ending in zeros short of a block", data + zeros + data + std::string(kBlock - 1, '\0'), true},
        {"zeros shorter than a block", data + std::string(kBlock - 1, '\0') + data, false},
        {"no zeros", data, false},
        {"empty", "", false},
    };
    // clang-format on
    fs::create_directories(work());
    for (const HoleCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(work());
        fs::create_directories(work());
        writeText(at("f.vemo"), packed(c.bytes));
        RunSetup toFile;
        toFile.outputPath = at("stdout").string();
        const RunResult restored = run({"-d", "f.vemo"});
        ASSERT_EQ(restored.status, 0) << restored.err;
        const RunResult printed = run({"-dc", "f.vemo"}, toFile);
        ASSERT_EQ(printed.status, 0) << printed.err;
        struct stat made {};
        struct stat written {};
        ASSERT_EQ(stat(at("f").c_str(), &made), 0);
        ASSERT_EQ(stat(at("stdout").c_str(), &written), 0);
        expectBytes("restored", readText(at("f")), c.bytes);
        expectBytes("written to stdout", readText(at("stdout")), c.bytes);
        EXPECT_EQ(static_cast<std::size_t>(made.st_size), c.bytes.size());
        const auto used = static_cast<std::size_t>(made.st_blocks) * 512;
        if (c.holes) {
            EXPECT_LT(used, c.bytes.size() / 2);
            // Standard output is written whole, even when it is a file.
            EXPECT_GE(static_cast<std::size_t>(written.st_blocks) * 512, zeros.size());
        }
    }
}

// As root, the output belongs to the input's owner and group, as with gzip.
TEST_F(Vemoz, OutputKeepsTheOwner) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root may give a file to another user";
    }
    fs::create_directories(work());
    writeText(at("a"), kTextA);
    writeText(at("z.vemo"), packed(kTextA));
    for (const char* name : {"a", "z.vemo"}) {
        ASSERT_EQ(chown(at(name).c_str(), 1234, 5678), 0);
        ASSERT_EQ(chmod(at(name).c_str(), 0640), 0);
    }
    for (const auto& [args, output] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"a"}, "a.vemo"}, {{"-d", "z.vemo"}, "z"}, {{"-o", "out", "a"}, "out"}}) {
        SCOPED_TRACE(output);
        const RunResult r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        struct stat made {};
        ASSERT_EQ(stat(at(output).c_str(), &made), 0);
        EXPECT_EQ(made.st_uid, 1234u);
        EXPECT_EQ(made.st_gid, 5678u);
        EXPECT_EQ(made.st_mode & 07777, 0640u);
    }
}

// --progress draws the line on standard error even when it is no terminal
// and without -v; --no-progress, or the default off a terminal, draws
// nothing. The line is erased at the end, and the output is the same.
TEST_F(Vemoz, ProgressWhenAskedFor) {
    fs::create_directories(work());
    const std::string zeros(std::size_t{70} << 20, '\0');
    writeText(at("big"), zeros);
    const RunResult plain = run({"-c", "big"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    struct ProgressCase {
        std::vector<std::string> args;
        bool drawn;
    };
    const std::vector<ProgressCase> cases = {
        {{"--progress", "-c", "big"}, true},
        {{"--no-progress", "--progress", "-c", "big"}, true},
        {{"--progress", "--no-progress", "-v", "-c", "big"}, false},
        {{"-v", "-c", "big"}, false},
    };
    for (const ProgressCase& c : cases) {
        const RunResult r = run(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        expectBytes("standard output", r.out, plain.out);
        EXPECT_EQ(r.err.rfind("\rvemoz: ", 0) == 0, c.drawn) << shown(r.err);
        if (c.drawn) {
            EXPECT_EQ(r.err.back(), '\r');  // erased, the cursor at the start
        }
    }
}

// Wrong command lines: one line saying what is wrong, a pointer to --help,
// status 1, and nothing done.
TEST_F(VemozCases, UsageErrorsDoNothing) {
    const std::string a = kTextA;
    const std::string tryHelp = "Try 'vemoz --help' for more information.\n";
    // clang-format off
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-x", "a"}, "vemoz: invalid option -- 'x'\n"},
        {{"--nope", "a"}, "vemoz: unrecognized option '--nope'\n"},
        {{"--rm=yes", "a"}, "vemoz: option '--rm' doesn't allow an argument\n"},
        {{"a", "-o"}, "vemoz: option requires an argument -- 'o'\n"},
        {{"-S", "", "a"}, "vemoz: invalid suffix ''\n"},
        {{"-S", "x/y", "a"}, "vemoz: invalid suffix 'x/y'\n"},
        {{"-o", "out", "a", "a"}, "vemoz: -o takes at most one input\n"},
        {{"-o", "out", "-c", "a"}, "vemoz: -o cannot be used with -c or -t\n"},
        {{"-t", "-o", "out", "a"}, "vemoz: -o cannot be used with -c or -t\n"},
        {{"-r", "-o", "out", "a"}, "vemoz: -o cannot be used with -r\n"},
    };
    // clang-format on
    for (const auto& [args, message] : cases) {
        check({"usage", args, {{"a", a}}, {}, 1, "", message + tryHelp, {{"a", a}}});
    }
}

TEST_F(Vemoz, HelpAndVersionGoToStandardOutput) {
    for (const char* option : {"-h", "--help"}) {
        const RunResult r = run({option, "missing"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("Usage: vemoz [OPTION]... [FILE]...\n", 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
    for (const char* option : {"-V", "--version"}) {
        const RunResult r = run({option});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "vemoz " VEMO_VERSION "\n");
        EXPECT_EQ(r.err, "");
    }
}

// Symbolic links and files that are not regular: refused without -f where
// the output is made beside them, read as they are where it is not. --rm
// removes a link (never its target), and never a device or a FIFO, even
// with -f: what they gave cannot be had again.
TEST_F(VemozCases, LinksAndDevices) {
    const std::string a = kTextA;
    const std::string za = packed(a);
    const Files links = {{"lnk", "a"}, {"gone", "nowhere"}};
    const Files both = {{"a", a}, {"lnk", "->a"}, {"gone", "->nowhere"}};
    const Nodes null = {{"nulldev", Node::kNullDevice}};
    const Nodes fifo = {{"fifo", Node::kFifo}};
    const std::string notRemoved = "is not a regular file; --rm removes only regular files\n";
    auto with = [&](Files files, const Files& more) {
        files.insert(more.begin(), more.end());
        return files;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"link refused", {"lnk"}, {{"a", a}}, {}, 1, "",
         "vemoz: lnk: is a symbolic link; use -f to follow it\n", both, "vemoz", links},
        {"link followed with -f", {"-f", "lnk"}, {{"a", a}}, {}, 0, "", "",
         with(both, {{"lnk.vemo", za}}), "vemoz", links},
        {"--rm removes the link, not what it leads to", {"-f", "--rm", "lnk"}, {{"a", a}}, {}, 0,
         "", "", {{"a", a}, {"gone", "->nowhere"}, {"lnk.vemo", za}}, "vemoz", links},
        {"link read to stdout", {"-c", "lnk"}, {{"a", a}}, {}, 0, za, "", both, "vemoz", links},
        {"link refused with -o", {"-o", "out", "lnk"}, {{"a", a}}, {}, 1, "",
         "vemoz: lnk: is a symbolic link; use -f to follow it\n", both, "vemoz", links},
        {"dangling link", {"-f", "gone"}, {{"a", a}}, {}, 1, "",
         "vemoz: gone: No such file or directory\n", both, "vemoz", links},
        {"a device refused", {"nulldev"}, {}, {}, 1, "",
         "vemoz: nulldev: is not a regular file; use -f to read it\n", {{"nulldev", "c1,3"}},
         "vemoz", {}, null},
        {"a device read to stdout", {"-c", "nulldev"}, {}, {}, 0, packed(""), "",
         {{"nulldev", "c1,3"}}, "vemoz", {}, null},
        {"a device read with -f", {"-f", "-o", "out", "nulldev"}, {}, {}, 0, "", "",
         {{"out", packed("")}, {"nulldev", "c1,3"}}, "vemoz", {}, null},
        {"a device tested", {"-t", "nulldev"}, {}, {}, 1, "",
         "vemoz: nulldev: compressed data is corrupt or truncated\n", {{"nulldev", "c1,3"}},
         "vemoz", {}, null},
        {"a device never removed", {"-f", "--rm", "nulldev"}, {}, {}, 1, "",
         "vemoz: nulldev: " + notRemoved, {{"nulldev", "c1,3"}}, "vemoz", {}, null},
        {"nor with -o", {"-f", "--rm", "-o", "out", "nulldev"}, {}, {}, 1, "",
         "vemoz: nulldev: " + notRemoved, {{"nulldev", "c1,3"}}, "vemoz", {}, null},
        {"nor restored", {"-df", "--rm", "z.vemo"}, {}, {}, 1, "",
         "vemoz: z.vemo: " + notRemoved, {{"z.vemo", "c1,3"}}, "vemoz", {},
         {{"z.vemo", Node::kNullDevice}}},
        {"nor through a link", {"-f", "--rm", "lnk"}, {}, {}, 1, "", "vemoz: lnk: " + notRemoved,
         {{"nulldev", "c1,3"}, {"lnk", "->nulldev"}}, "vemoz", {{"lnk", "nulldev"}}, null},
        {"--rm with -c reads and keeps it", {"-c", "--rm", "nulldev"}, {}, {}, 0, packed(""), "",
         {{"nulldev", "c1,3"}}, "vemoz", {}, null},
        // Refused before it is opened, which would wait for a writer.
        {"a FIFO never removed", {"-f", "--rm", "fifo"}, {}, {}, 1, "", "vemoz: fifo: " + notRemoved,
         {{"fifo", "|"}}, "vemoz", {}, fifo},
    };
    // clang-format on
    for (const Case& c : cases) {
        check(c);
    }
}

// Whatever is at an output's name and was not made by the run: without -f
// it is refused, whatever it is; with -f a link, a FIFO or a device there
// is replaced by the new file, and never opened or followed, so no data
// goes through it to another folder, a device or a pipe, and a link that
// another user planted cannot steer a run as root onto a file of its
// choice. Only -o may name a device or a pipe, which is then written to.
TEST_F(VemozCases, AnOutputNameTakenByWhatTheRunDidNotMake) {
    const std::string a = kTextA;
    const std::string za = packed(a);
    const std::string exists = ": already exists; use -f to overwrite it\n";
    const Files before = {{"a", a}, {"v/kept", "kept"}};
    const Nodes null = {{"nulldev", Node::kNullDevice}};
    auto with = [&](Files files, const Files& more) {
        files.insert(more.begin(), more.end());
        return files;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"a link to a file elsewhere", {"a"}, before, {}, 1, "", "vemoz: a.vemo" + exists,
         with(before, {{"a.vemo", "->v/kept"}}), "vemoz", {{"a.vemo", "v/kept"}}},
        {"replaced itself with -f", {"-f", "a"}, before, {}, 0, "", "",
         with(before, {{"a.vemo", za}}), "vemoz", {{"a.vemo", "v/kept"}}},
        {"a dangling link into another folder", {"a"}, before, {}, 1, "",
         "vemoz: a.vemo" + exists, with(before, {{"a.vemo", "->v/created.vemo"}}), "vemoz",
         {{"a.vemo", "v/created.vemo"}}},
        {"replaced with -f, nothing made there", {"-f", "a"}, before, {}, 0, "", "",
         with(before, {{"a.vemo", za}}), "vemoz", {{"a.vemo", "v/created.vemo"}}},
        {"a link to a device, with --rm", {"--rm", "a"}, before, {}, 1, "",
         "vemoz: a.vemo" + exists, with(before, {{"a.vemo", "->nulldev"}, {"nulldev", "c1,3"}}),
         "vemoz", {{"a.vemo", "nulldev"}}, null},
        {"with -f the data is not lost in it", {"-f", "--rm", "a"}, before, {}, 0, "", "",
         {{"v/kept", "kept"}, {"a.vemo", za}, {"nulldev", "c1,3"}}, "vemoz",
         {{"a.vemo", "nulldev"}}, null},
        {"a FIFO, refused at once", {"a"}, before, {}, 1, "", "vemoz: a.vemo" + exists,
         with(before, {{"a.vemo", "|"}}), "vemoz", {}, {{"a.vemo", Node::kFifo}}},
        {"replaced with -f, never opened", {"-f", "a"}, before, {}, 0, "", "",
         with(before, {{"a.vemo", za}}), "vemoz", {}, {{"a.vemo", Node::kFifo}}},
        {"a device", {"a"}, before, {}, 1, "", "vemoz: a.vemo" + exists,
         with(before, {{"a.vemo", "c1,3"}}), "vemoz", {}, {{"a.vemo", Node::kNullDevice}}},
        {"replaced with -f", {"-f", "a"}, before, {}, 0, "", "", with(before, {{"a.vemo", za}}),
         "vemoz", {}, {{"a.vemo", Node::kNullDevice}}},
        {"restoring onto a planted link", {"-d", "notes.vemo"}, {{"notes.vemo", za}, {"etc/config", "secret"}},
         {}, 1, "", "vemoz: notes" + exists,
         {{"notes.vemo", za}, {"etc/config", "secret"}, {"notes", "->etc/config"}}, "vemoz",
         {{"notes", "etc/config"}}},
        {"with -f the link goes, its target stays", {"-df", "notes.vemo"},
         {{"notes.vemo", za}, {"etc/config", "secret"}}, {}, 0, "", "",
         {{"notes.vemo", za}, {"etc/config", "secret"}, {"notes", a}}, "vemoz",
         {{"notes", "etc/config"}}},
        {"a folder", {"a"}, {{"a", a}, {"a.vemo/x", "x"}}, {}, 1, "",
         "vemoz: a.vemo: Is a directory\n", {{"a", a}, {"a.vemo/x", "x"}}},
        {"a folder, with -f", {"-f", "a"}, {{"a", a}, {"a.vemo/x", "x"}}, {}, 1, "",
         "vemoz: a.vemo: Is a directory\n", {{"a", a}, {"a.vemo/x", "x"}}},
        {"-o naming a folder", {"-o", "d", "a"}, {{"a", a}, {"d/x", "x"}}, {}, 1, "",
         "vemoz: d: Is a directory\n", {{"a", a}, {"d/x", "x"}}},
        {"-o naming a link", {"-o", "out", "a"}, before, {}, 1, "", "vemoz: out" + exists,
         with(before, {{"out", "->v/kept"}}), "vemoz", {{"out", "v/kept"}}},
        {"replaced with -f", {"-f", "-o", "out", "a"}, before, {}, 0, "", "",
         with(before, {{"out", za}}), "vemoz", {{"out", "v/kept"}}},
        {"-o naming a link to a device, with -f", {"-f", "-o", "out", "a"}, before, {}, 0, "", "",
         with(before, {{"out", za}, {"nulldev", "c1,3"}}), "vemoz", {{"out", "nulldev"}}, null},
        {"-o naming a device writes to it and --rm keeps the input",
         {"--rm", "-o", "nulldev", "a"}, before, {}, 0, "", "",
         with(before, {{"nulldev", "c1,3"}}), "vemoz", {}, null},
    };
    // clang-format on
    for (const Case& c : cases) {
        check(c);
    }
}

// Files with the setuid, setgid or sticky bit are refused without -f where
// the output is a file, as gzip refuses them: the output cannot carry the
// bits, and such a file is seldom meant to be compressed. With -f the output
// gets the other bits (see OutputTakesTheInputsModeAndTimes).
TEST_F(VemozCases, SetIdAndStickyInputs) {
    const std::string a = kTextA;
    const std::string za = packed(a);
    const std::string refused = ": has the setuid, setgid or sticky bit set; use -f to ";
    // clang-format off
    const std::vector<Case> cases = {
        {"setuid", {"a"}, {{"a", a}}, {}, 1, "", "vemoz: a" + refused + "compress it\n",
         {{"a", a}}, "vemoz", {}, {}, {{"a", 04755}}},
        {"setgid, with --rm", {"--rm", "a"}, {{"a", a}}, {}, 1, "",
         "vemoz: a" + refused + "compress it\n", {{"a", a}}, "vemoz", {}, {}, {{"a", 02750}}},
        {"sticky, with -o", {"-o", "out", "a"}, {{"a", a}}, {}, 1, "",
         "vemoz: a" + refused + "compress it\n", {{"a", a}}, "vemoz", {}, {}, {{"a", 01644}}},
        {"restoring", {"-d", "a.vemo"}, {{"a.vemo", za}}, {}, 1, "",
         "vemoz: a.vemo" + refused + "restore it\n", {{"a.vemo", za}}, "vemoz", {}, {},
         {{"a.vemo", 04644}}},
        {"with -f", {"-f", "--rm", "a"}, {{"a", a}}, {}, 0, "", "", {{"a.vemo", za}}, "vemoz", {},
         {}, {{"a", 04755}}},
        {"to stdout", {"-c", "a"}, {{"a", a}}, {}, 0, za, "", {{"a", a}}, "vemoz", {}, {},
         {{"a", 06755}}},
        {"tested", {"-t", "a.vemo"}, {{"a.vemo", za}}, {}, 0, "", "", {{"a.vemo", za}}, "vemoz",
         {}, {}, {{"a.vemo", 01644}}},
    };
    // clang-format on
    for (const Case& c : cases) {
        check(c);
    }
}

// Damaged input: status 1, the reason, no output left (not even a
// temporary file), the input kept, and an existing output kept as it was.
TEST_F(VemozCases, DamagedInputLeavesNoOutput) {
    const std::string a = kTextA;
    const std::string za = packed(a);
    const std::string zb = packed(kTextB);
    const std::string pa = plain(a);
    const std::string pb = plain(kTextB);
    std::string changed = zb;
    changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x10);
    const std::string damaged = "compressed data is corrupt or truncated\n";
    // A frame's damage names the block: the first not restored.
    struct Damaged {
        const char* what;
        std::string stream;
        std::string reason;
    };
    // clang-format off
    const std::vector<Damaged> streams = {
        {"empty", "", damaged},
        {"not a stream", "not a stream\n", damaged},
        {"a cut plain stream", pb.substr(0, pb.size() / 2), damaged},
        {"a single zero byte", std::string(1, '\0'), damaged},
        {"a byte after a plain stream", pa + "x", damaged},
        {"a cut plain stream after one", pa + pb.substr(0, pb.size() / 2), damaged},
        {"a second stream of another format", pa + "\x1f\x8b\x08", damaged},
        {"a cut frame", zb.substr(0, zb.size() / 2), "block 1: " + damaged},
        {"a frame with a byte changed", changed, "block 1: " + damaged},
        {"a frame's magic alone", za.substr(0, 4), "block 1: " + damaged},
        {"a byte after a frame", za + "x", "block 2: " + damaged},
        {"a cut frame after one", za + zb.substr(0, zb.size() / 2), "block 2: " + damaged},
    };
    // clang-format on
    for (const auto& [what, stream, reason] : streams) {
        const std::string err = "vemoz: x.vemo: " + reason;
        // clang-format off
        const std::vector<Case> runs = {
            {what, {"-d", "x.vemo"}, {{"x.vemo", stream}}, {}, 1, "", err, {{"x.vemo", stream}}},
            {what, {"-df", "x.vemo"}, {{"x", "old"}, {"x.vemo", stream}}, {}, 1, "", err,
             {{"x", "old"}, {"x.vemo", stream}}},
            {what, {"-t", "x.vemo"}, {{"x.vemo", stream}}, {}, 1, "", err, {{"x.vemo", stream}}},
            {what, {"-d", "--rm", "x.vemo", "a.vemo"}, {{"x.vemo", stream}, {"a.vemo", za}}, {}, 1,
             "", err, {{"x.vemo", stream}, {"a", a}}},
            {what, {"-d", "-o", "out"}, {}, stream, 1, "", "vemoz: stdin: " + reason, {}},
        };
        // clang-format on
        for (const Case& c : runs) {
            check(c);
        }
    }
}

// A frame of two blocks, coded and restored on one thread and on two, to
// the same bytes. Its blocks are restored only once their checks match: on
// standard output the data stops before the damaged block, every block
// before it whole, and the message names that block; to a file nothing is
// left.
TEST_F(VemozCases, FramesOfSeveralBlocks) {
    constexpr std::size_t kBlock = std::size_t{1} << 24;
    const std::string big = mixedText(kBlock + 5000, 300000);
    const std::string zBig = packed(big);
    std::string secondChanged = zBig;
    secondChanged[zBig.size() - 40] = static_cast<char>(secondChanged[zBig.size() - 40] ^ 1);
    std::string firstChanged = zBig;
    firstChanged[100] = static_cast<char>(firstChanged[100] ^ 1);
    const std::string damaged = "compressed data is corrupt or truncated\n";
    // clang-format off
    const std::vector<Case> cases = {
        {"-dc stops before block 2", {"-dc", "x.vemo"}, {{"x.vemo", secondChanged}}, {}, 1,
         big.substr(0, kBlock), "vemoz: x.vemo: block 2: " + damaged, {{"x.vemo", secondChanged}}},
        {"and writes nothing before block 1", {"-dc"}, {}, firstChanged, 1, "",
         "vemoz: stdin: block 1: " + damaged, {}},
        {"-d leaves nothing", {"-d", "x.vemo"}, {{"x.vemo", secondChanged}}, {}, 1, "",
         "vemoz: x.vemo: block 2: " + damaged, {{"x.vemo", secondChanged}}},
        {"-t", {"-t", "x.vemo"}, {{"x.vemo", secondChanged}}, {}, 1, "",
         "vemoz: x.vemo: block 2: " + damaged, {{"x.vemo", secondChanged}}},
        {"the intact frame restores", {"-dc", "x.vemo"}, {{"x.vemo", zBig}}, {}, 0, big, "",
         {{"x.vemo", zBig}}},
        {"with two threads", {"-T2", "-dc", "x.vemo"}, {{"x.vemo", zBig}}, {}, 0, big, "",
         {{"x.vemo", zBig}}},
        {"two threads stop before block 2", {"-T2", "-dc", "x.vemo"}, {{"x.vemo", secondChanged}},
         {}, 1, big.substr(0, kBlock), "vemoz: x.vemo: block 2: " + damaged,
         {{"x.vemo", secondChanged}}},
        {"-T1 compresses", {"-T1", "-c"}, {}, big, 0, zBig, "", {}},
        {"-T2 compresses the same bytes", {"--threads=2", "x"}, {{"x", big}}, {}, 0, "", "",
         {{"x", big}, {"x.vemo", zBig}}},
    };
    // clang-format on
    for (const Case& c : cases) {
        check(c);
    }
}

// Streams back to back restore as their data one after the other, as
// gzip's, xz's and zstd's members do; the decoder knows where each ends.
TEST_F(VemozCases, StreamsBackToBack) {
    const std::string a = kTextA;
    const std::string b = kTextB;
    const std::string za = packed(a);
    const std::string zb = packed(b);
    const std::string zEmpty = packed("");
    // Past the 16 MiB block, so that the next stream begins in the middle
    // of what the decoder had read ahead.
    const std::string big = mixedText((std::size_t{16} << 20) + 1000, 300000);
    const std::string zBig = packed(big);
    // clang-format off
    const std::vector<std::pair<const char*, std::pair<std::string, std::string>>> joined = {
        {"two", {za + zb, a + b}},
        {"the same twice", {za + za, a + a}},
        {"empty streams around", {zEmpty + za + zEmpty, a}},
        {"only empty streams", {zEmpty + zEmpty, ""}},
        {"after a whole block", {zBig + za, big + a}},
        {"a frame, then a plain stream", {za + plain(b), a + b}},
        {"a plain stream, then frames", {plain(a) + zb + za, a + b + a}},
        {"plain streams alone", {plain(a) + plain(b), a + b}},
    };
    // clang-format on
    for (const auto& [what, streamAndData] : joined) {
        const auto& [stream, data] = streamAndData;
        // clang-format off
        const std::vector<Case> runs = {
            {what, {"-d"}, {}, stream, 0, data, "", {}},
            {what, {"-d", "x.vemo"}, {{"x.vemo", stream}}, {}, 0, "", "",
             {{"x", data}, {"x.vemo", stream}}},
            {what, {"-t", "x.vemo"}, {{"x.vemo", stream}}, {}, 0, "", "", {{"x.vemo", stream}}},
        };
        // clang-format on
        for (const Case& c : runs) {
            check(c);
        }
    }
    // What -c writes for several files is such a concatenation.
    putFiles({{"a", a}, {"b", b}});
    const RunResult packedBoth = run({"-c", "a", "b"});
    ASSERT_EQ(packedBoth.status, 0);
    RunSetup setup;
    setup.input = packedBoth.out;
    setup.inputThroughPipe = true;
    const RunResult restored = run({"-d"}, setup);
    EXPECT_EQ(restored.status, 0);
    expectBytes("standard output", restored.out, a + b);
}

// A file made beside a named input takes the input's permission bits and
// times exactly, as gzip's does; one made from standard input has the usual
// 0666 less the umask.
TEST_F(Vemoz, OutputTakesTheInputsModeAndTimes) {
    struct ModeCase {
        const char* name;
        std::vector<std::string> args;
        mode_t inputMode;
        mode_t umask;
        const char* output;
        mode_t expected;
        bool timesCopied;
    };
    // clang-format off
    const std::vector<ModeCase> cases = {
        {"copied", {"a"}, 0640, 022, "a.vemo", 0640, true},
        {"copied past the umask", {"a"}, 0664, 077, "a.vemo", 0664, true},
        {"read-only", {"a"}, 0400, 022, "a.vemo", 0400, true},
        {"restored", {"-d", "z.vemo"}, 0604, 022, "z", 0604, true},
        {"with -o", {"-o", "out", "a"}, 0660, 022, "out", 0660, true},
        {"replacing with -f", {"-f", "-o", "old", "a"}, 0640, 022, "old", 0640, true},
        {"from standard input", {"-o", "out"}, 0600, 002, "out", 0664, false},
        {"set-id and sticky bits left behind", {"-f", "a"}, 07755, 022, "a.vemo", 0755, true},
    };
    // clang-format on
    const timespec past[2] = {{1'000'000'000, 123'456'789}, {981'173'106, 987'654'321}};
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(work());
        fs::create_directories(work());
        putFiles({{"a", kTextA}, {"z.vemo", packed(kTextA)}, {"old", "old"}});
        for (const char* name : {"a", "z.vemo"}) {
            ASSERT_EQ(chmod(at(name).c_str(), c.inputMode), 0);
            ASSERT_EQ(utimensat(AT_FDCWD, at(name).c_str(), past, 0), 0);
        }
        ASSERT_EQ(chmod(at("old").c_str(), 0666), 0);
        RunSetup setup;
        setup.umask = c.umask;
        setup.input = kTextA;
        const RunResult r = run(c.args, setup);
        ASSERT_EQ(r.status, 0) << r.err;
        struct stat made {};
        ASSERT_EQ(stat(at(c.output).c_str(), &made), 0);
        EXPECT_EQ(made.st_mode & 07777, c.expected);
        if (c.timesCopied) {
            EXPECT_EQ(made.st_mtim.tv_sec, past[1].tv_sec);
            EXPECT_EQ(made.st_mtim.tv_nsec, past[1].tv_nsec);
            EXPECT_EQ(made.st_atim.tv_sec, past[0].tv_sec);
        } else {
            EXPECT_GT(made.st_mtim.tv_sec, past[1].tv_sec);
        }
    }
}

// A write that fails names the output and the system's reason; a file
// output is removed, an existing one kept. The full device is a node of the
// case's own, outside the working folder.
TEST_F(VemozCases, WriteFailuresNameTheOutput) {
    const std::string b = kTextB;
    const std::string zb = packed(b);
    const fs::path devices = root / "devices";
    fs::create_directories(devices);
    const std::string full = (devices / "full").string();
    const bool haveFull = makeNode(full, Node::kFullDevice);
    struct WriteCase {
        const char* name;
        std::vector<std::string> args;
        Files before;
        std::string outputPath;
        rlim_t fileSizeLimit;
        std::string err;
        Files after;
        bool onTheDevice;
    };
    // clang-format off
    const std::vector<WriteCase> cases = {
        {"stdout full", {"-c", "b"}, {{"b", b}}, full, RLIM_INFINITY,
         "vemoz: stdout: No space left on device\n", {{"b", b}}, true},
        {"restoring to a full stdout", {"-dc", "b.vemo"}, {{"b.vemo", zb}}, full,
         RLIM_INFINITY, "vemoz: stdout: No space left on device\n", {{"b.vemo", zb}}, true},
        {"a full device with -o", {"-o", full, "b"}, {{"b", b}}, "", RLIM_INFINITY,
         "vemoz: " + full + ": No space left on device\n", {{"b", b}}, true},
        {"a file that cannot grow", {"--rm", "b"}, {{"b", b}}, "", 100,
         "vemoz: b.vemo: File too large\n", {{"b", b}}, false},
        {"an existing file kept", {"-f", "b"}, {{"b", b}, {"b.vemo", "old"}}, "", 100,
         "vemoz: b.vemo: File too large\n", {{"b", b}, {"b.vemo", "old"}}, false},
    };
    // clang-format on
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.onTheDevice && !haveFull) {
            continue;  // said below
        }
        fs::remove_all(work());
        fs::create_directories(work());
        putFiles(c.before);
        RunSetup setup;
        setup.outputPath = c.outputPath;
        setup.fileSizeLimit = c.fileSizeLimit;
        const RunResult r = run(c.args, setup);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        expectFiles(filesLeft(), c.after);
    }
    if (!haveFull) {
        GTEST_SKIP() << "cannot make a full device: the cases on it did not run";
    }
    EXPECT_EQ(filesLeft(devices), (Files{{"full", "c1,7"}}));
}

// Where the directory cannot be written, nothing is made and the input
// stays; where the input cannot be removed, --rm says so. Permissions do
// not bind root, so as root the runs are made as the user nobody.
TEST_F(VemozCases, ReadOnlyDirectory) {
    const std::string a = kTextA;
    const std::string za = packed(a);
    putFiles({{"ro/a", a}, {"ro/z.vemo", za}});
    ASSERT_EQ(chmod(at("ro").c_str(), 0555), 0);
    // As nobody the runs start a copy of the program in the scratch folder:
    // the build tree may lie in a folder that only its owner can enter.
    std::string program = VEMOZ_PATH;
    if (geteuid() == 0) {
        const fs::path copy = root / "bin" / "vemoz";
        fs::create_directories(copy.parent_path());
        fs::copy_file(VEMOZ_PATH, copy);
        program = copy.string();
        std::error_code error;
        for (const auto& entry : fs::recursive_directory_iterator(root, error)) {
            if (lchown(entry.path().c_str(), kNobody, kNobody) != 0) {
                GTEST_SKIP() << "as root, cannot hand the scratch files to nobody";
            }
        }
        ASSERT_EQ(chown(root.c_str(), kNobody, kNobody), 0);
    }
    struct RoCase {
        std::vector<std::string> args;
        std::string err;
        Files added;
    };
    // clang-format off
    const std::vector<RoCase> cases = {
        {{"ro/a"}, "vemoz: ro/a.vemo: Permission denied\n", {}},
        {{"-d", "ro/z.vemo"}, "vemoz: ro/z: Permission denied\n", {}},
        {{"--rm", "-o", "out", "ro/a"}, "vemoz: ro/a: Permission denied\n", {{"out", za}}},
    };
    // clang-format on
    for (const RoCase& c : cases) {
        SCOPED_TRACE(c.args[0]);
        RunSetup setup;
        setup.unprivileged = true;
        const RunResult r = runProgram(program.c_str(), c.args, setup);
        ASSERT_NE(r.status, 126) << "cannot run as nobody";
        if (r.status == 127) {
            GTEST_SKIP() << "nobody cannot start a copy of the program (its libraries "
                            "may lie where nobody cannot reach)";
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        Files expected = {{"ro/a", a}, {"ro/z.vemo", za}};
        expected.insert(c.added.begin(), c.added.end());
        expectFiles(filesLeft(), expected);
        fs::remove(at("out"));
    }
}

// A fatal signal in the middle of a run removes the unfinished output and
// the run dies of that signal. The input is a pipe the test feeds, so the
// run is certain to be in progress when the signal comes.
TEST_F(Vemoz, SignalRemovesTheUnfinishedOutput) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        fs::remove_all(work());
        fs::create_directories(work());
        ASSERT_EQ(mkfifo(at("feed").c_str(), 0600), 0);
        const pid_t pid = start(VEMOZ_PATH, {"-f", "feed"}, {});
        const int writer = feedUntilWriting();
        ASSERT_GE(writer, 0);
        kill(pid, signal);
        const RunResult r = finish(pid);
        close(writer);
        EXPECT_EQ(r.signal, signal);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(filesLeft(), (Files{{"feed", "|"}}));
    }
}

// Without -f, an output that someone makes while the run goes on is kept:
// the result does not replace it, and the run fails as if it had been there
// from the start.
TEST_F(Vemoz, AnOutputMadeDuringTheRunIsKept) {
    ASSERT_EQ(mkfifo(at("feed").c_str(), 0600), 0);
    RunSetup setup;
    setup.inputPath = at("feed").string();
    const pid_t pid = start(VEMOZ_PATH, {"-o", "out"}, setup);
    const int writer = feedUntilWriting();
    ASSERT_GE(writer, 0);
    writeText(at("out"), "made meanwhile");
    close(writer);
    const RunResult r = finish(pid);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vemoz: out: already exists; use -f to overwrite it\n");
    EXPECT_EQ(filesLeft(), (Files{{"feed", "|"}, {"out", "made meanwhile"}}));
}

// An input written, cut short, touched or replaced while it is read: the
// run says so and fails, keeps the input whatever --rm says, and keeps the
// output, which holds what was read. The output is a FIFO that the test
// reads: once its first bytes come the run has read its one block whole,
// and it cannot end before the test has read the rest, after the change.
TEST_F(Vemoz, AnInputChangedDuringTheRunIsKept) {
    const std::string big = mixedText(400000, 300000);  // more than a pipe holds
    const std::string zbig = packed(big);
    const std::string changed = ": changed during the run\n";
    const auto append = [this](const char* name) {
        std::ofstream(at(name), std::ios::binary | std::ios::app) << "more";
    };
    const auto touch = [this](const char* name) {
        const timespec past[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, at(name).c_str(), past, 0), 0);
    };
    struct ChangeCase {
        const char* name;
        std::vector<std::string> args;
        const char* input;
        std::string contents;
        std::function<void()> change;  // none: the input stays as it is
        std::string output;
        int status;
        std::string err;
        Files after;  // besides the FIFO
    };
    // clang-format off
    const std::vector<ChangeCase> cases = {
        {"unchanged, kept: a FIFO keeps nothing as a file", {"--rm", "-o", "out", "big"}, "big",
         big, nullptr, zbig, 0, "", {{"big", big}}},
        {"cut short", {"--rm", "-o", "out", "big"}, "big", big,
         [this] { ASSERT_EQ(truncate(at("big").c_str(), 0), 0); }, zbig, 1, "vemoz: big" + changed,
         {{"big", ""}}},
        {"appended to", {"--rm", "-o", "out", "big"}, "big", big, [&] { append("big"); }, zbig, 1,
         "vemoz: big" + changed, {{"big", big + "more"}}},
        {"touched", {"--rm", "-o", "out", "big"}, "big", big, [&] { touch("big"); }, zbig, 1,
         "vemoz: big" + changed, {{"big", big}}},
        {"another file put in its place", {"--rm", "-o", "out", "big"}, "big", big,
         [this] { writeText(at("other"), "other"); fs::rename(at("other"), at("big")); }, zbig, 1,
         "vemoz: big" + changed, {{"big", "other"}}},
        {"without --rm too", {"-o", "out", "big"}, "big", big, [&] { append("big"); }, zbig, 1,
         "vemoz: big" + changed, {{"big", big + "more"}}},
        {"restoring", {"-d", "--rm", "-o", "out", "big.vemo"}, "big.vemo", zbig,
         [&] { touch("big.vemo"); }, big, 1, "vemoz: big.vemo" + changed, {{"big.vemo", zbig}}},
    };
    // clang-format on
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(work());
        fs::create_directories(work());
        putFiles({{c.input, c.contents}});
        ASSERT_EQ(mkfifo(at("out").c_str(), 0600), 0);
        const pid_t pid = start(VEMOZ_PATH, c.args, {});
        // Opened without waiting, so that a run that never opens its output
        // fails the test instead of stalling it.
        const int reader = open(at("out").c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        pollfd ready{reader, POLLIN, 0};
        EXPECT_EQ(poll(&ready, 1, 30000), 1) << "no output came";
        ASSERT_EQ(fcntl(reader, F_SETFL, 0), 0);
        std::string output(1, '\0');
        ASSERT_EQ(read(reader, output.data(), 1), 1);
        if (c.change) {
            c.change();
        }
        char buffer[65536];
        for (ssize_t got = 0; (got = read(reader, buffer, sizeof buffer)) > 0;) {
            output.append(buffer, static_cast<std::size_t>(got));
        }
        close(reader);
        const RunResult r = finish(pid);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        expectBytes("output", output, c.output);
        Files after = c.after;
        after["out"] = "|";
        expectFiles(filesLeft(), after);
    }
}

// The same with the output a file beside the input: it is complete and
// stays. The run is stopped while its temporary file is there, so that the
// change falls within it; should the run end first, there is nothing to
// see and the test skips.
TEST_F(Vemoz, AnInputChangedDuringTheRunKeepsItsOutputFile) {
    const std::string big = mixedText(std::size_t{8} << 20, std::size_t{8} << 20);
    putFiles({{"big", big}});
    const pid_t pid = start(VEMOZ_PATH, {"--rm", "big"}, {});
    // Names only: reading the files at every look would slow the looking.
    const auto temporaryThere = [this] {
        return std::distance(fs::directory_iterator(work()), fs::directory_iterator()) > 1;
    };
    bool stopped = false;
    for (int i = 0; i < 20000 && !stopped; ++i) {
        if (temporaryThere()) {
            stopped = kill(pid, SIGSTOP) == 0;
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    if (!stopped) {
        finish(pid);
        GTEST_SKIP() << "the run ended before it could be stopped in the middle";
    }
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT), 0);
    const bool inTheMiddle =
        info.si_code == CLD_STOPPED && temporaryThere() && !fs::exists(at("big.vemo"));
    std::ofstream(at("big"), std::ios::binary | std::ios::app) << "more";
    kill(pid, SIGCONT);
    const RunResult r = finish(pid);
    if (!inTheMiddle) {
        GTEST_SKIP() << "the run ended before it could be stopped";
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vemoz: big: changed during the run\n");
    EXPECT_EQ(filesLeft().size(), 2u);
    EXPECT_TRUE(readText(at("big")) == big + "more");
    // The run may have read the appended bytes too, if it was stopped
    // before it met the end: then they are in the output.
    const std::string output = readText(at("big.vemo"));
    EXPECT_TRUE(output == packed(big) || output == packed(big + "more"));
}

// A folder that someone swaps for a symbolic link to a folder outside the
// tree while the run is inside it: the run goes on in the folder it opened,
// so the outside folder is never read, written or emptied, and nothing is
// made or removed there, whatever -r, --rm or a fatal signal do. The run is
// held in the folder's first file ("a") while the folder is swapped: by a
// full pipe on its standard output, or stopped while its temporary file is
// there; should it end before it can be stopped, the case skips.
TEST_F(Vemoz, AFolderSwappedForALinkKeepsTheRunInTheTree) {
    const std::string big =
        mixedText(std::size_t{8} << 20, std::size_t{8} << 20);  // more than a pipe holds
    const std::string b = kTextB;
    const fs::path outside = root / "outside";
    const std::string bait = "not the run's";  // planted outside under the temporary's name
    enum class Hold { kFullPipe, kStopped };
    struct SwapCase {
        const char* name;
        std::vector<std::string> args;
        Hold hold;
        int signal;  // sent while stopped, or 0
        std::function<std::string()> out;
        int status;
        std::function<Files()> inside;  // d/s.old: the folder the run opened
    };
    // clang-format off
    const std::vector<SwapCase> cases = {
        {"-rc reads the files of the folder it opened", {"-rc", "d"}, Hold::kFullPipe, 0,
         [&] { return packed(big) + packed(b); }, 0, [&] { return Files{{"a", big}, {"b", b}}; }},
        {"-r --rm makes and removes in it", {"-r", "--rm", "d"}, Hold::kStopped, 0,
         [] { return std::string(); }, 0,
         [&] { return Files{{"a.vemo", packed(big)}, {"b.vemo", packed(b)}}; }},
        {"a signal removes the unfinished output from it", {"-r", "--rm", "d"}, Hold::kStopped,
         SIGTERM, [] { return std::string(); }, -1, [&] { return Files{{"a", big}, {"b", b}}; }},
    };
    // clang-format on
    for (const SwapCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(work());
        fs::remove_all(outside);
        fs::create_directories(work());
        putFiles({{"d/s/a", big}, {"d/s/b", b}});
        const Files outsideBefore = {{"b", "outside"}, {"c", "outside"}};
        fs::create_directories(outside);
        for (const auto& [name, bytes] : outsideBefore) {
            writeText(outside / name, bytes);
        }
        const auto swap = [&] {
            fs::rename(at("d/s"), at("d/s.old"));
            fs::create_directory_symlink(outside, at("d/s"));
        };
        RunSetup setup;
        if (c.hold == Hold::kFullPipe) {
            ASSERT_EQ(mkfifo((root / "console" / "pipe").c_str(), 0600), 0);
            setup.outputPath = (root / "console" / "pipe").string();
        }
        const pid_t pid = start(VEMOZ_PATH, c.args, setup);
        std::string out;
        std::string temporary;
        if (c.hold == Hold::kFullPipe) {
            // Once the first byte comes the run is in d/s/a, and it cannot
            // leave it before the rest of a's output is read.
            const int reader = open(setup.outputPath.c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(reader, 0);
            pollfd ready{reader, POLLIN, 0};
            EXPECT_EQ(poll(&ready, 1, 30000), 1) << "no output came";
            ASSERT_EQ(fcntl(reader, F_SETFL, 0), 0);
            out.resize(1);
            ASSERT_EQ(read(reader, out.data(), 1), 1);
            swap();
            char buffer[65536];
            for (ssize_t got = 0; (got = read(reader, buffer, sizeof buffer)) > 0;) {
                out.append(buffer, static_cast<std::size_t>(got));
            }
            close(reader);
        } else {
            // Names only: reading the files at every look would slow the looking.
            const auto temporaryIn = [](const fs::path& folder) {
                std::error_code ignored;
                for (const auto& entry : fs::directory_iterator(folder, ignored)) {
                    std::string name = entry.path().filename().string();
                    if (name.starts_with(".a.vemo.")) {
                        return name;
                    }
                }
                return std::string();
            };
            bool stopped = false;
            for (int i = 0; i < 20000 && !stopped; ++i) {
                if (!temporaryIn(at("d/s")).empty()) {
                    stopped = kill(pid, SIGSTOP) == 0;
                } else {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }
            siginfo_t info{};
            const bool inTheMiddle =
                stopped &&
                waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT) == 0 &&
                info.si_code == CLD_STOPPED && !fs::exists(at("d/s/a.vemo"));
            temporary = inTheMiddle ? temporaryIn(at("d/s")) : std::string();
            if (temporary.empty()) {
                kill(pid, SIGCONT);
                finish(pid);
                GTEST_SKIP() << "the run ended before it could be stopped in the middle";
            }
            swap();
            writeText(outside / temporary, bait);
            if (c.signal != 0) {
                kill(pid, c.signal);
            }
            kill(pid, SIGCONT);
        }
        const RunResult r = finish(pid);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.signal, c.signal);
        EXPECT_EQ(r.err, "");
        if (c.hold == Hold::kFullPipe) {
            expectBytes("standard output", out, c.out());
        } else {
            expectBytes("standard output", r.out, c.out());
        }
        expectFiles(filesLeft(at("d/s.old")), c.inside());
        Files outsideAfter = outsideBefore;
        if (!temporary.empty()) {
            outsideAfter[temporary] = bait;
        }
        expectFiles(filesLeft(outside), outsideAfter);
    }
}

// The plain stream of the vemo program with --raw, frames by default, and
// both programs restore both, across a block boundary.
TEST_F(Vemoz, RestoresWhatVemoWritesAndTheReverse) {
    const std::string big = mixedText((std::size_t{16} << 20) + 12345, 400000);
    putFiles({{"big", big}});
    ASSERT_EQ(runProgram(VEMO_CLI_PATH, {"e", "big", "by-vemo"}).status, 0);
    RunSetup setup;
    setup.outputPath = at("raw").string();
    ASSERT_EQ(run({"--raw", "-c", "big"}, setup).status, 0);
    expectBytes("vemoz's plain stream", readText(at("raw")), readText(at("by-vemo")));
    ASSERT_EQ(run({"big"}).status, 0);
    expectBytes("vemoz's frame", readText(at("big.vemo")), packed(big));

    fs::rename(at("by-vemo"), at("copy.vemo"));
    const RunResult restored = run({"-d", "copy.vemo"});
    EXPECT_EQ(restored.status, 0) << restored.err;
    expectBytes("restored by vemoz", readText(at("copy")), big);

    const RunResult byVemo = runProgram(VEMO_CLI_PATH, {"d", "big.vemo", "back"});
    EXPECT_EQ(byVemo.status, 0) << byVemo.err;
    expectBytes("restored by vemo", readText(at("back")), big);
}

struct TerminalCase {
    const char* name;
    std::vector<std::string> args;
    bool inputIsTerminal;   // else standard input is the file "in"
    bool outputIsTerminal;  // else standard output is the file "out"
    std::string typed;
    int status;
    std::string screen;
    std::string out;       // what the file "out" holds after the run
    bool ttyNode = false;  // needs "tty", a node of the controlling terminal
};

class VemozTerminal : public VemozCases {
protected:
    // Runs vemoz on a pseudo-terminal: standard error always, standard input
    // and output unless the case sends them to the files "in" and "out".
    // The result's `out` is what the terminal showed, with the terminal's
    // carriage returns taken out.
    RunResult runOnTerminal(const TerminalCase& c) {
        Pty pty;
        RunResult result;
        if (!pty.ok) {
            ADD_FAILURE() << "openpty: " << std::strerror(errno);
            return result;
        }
        Launch launch;
        launch.program = VEMOZ_PATH;
        launch.argv = {"vemoz"};
        launch.argv.insert(launch.argv.end(), c.args.begin(), c.args.end());
        launch.workDir = work();
        launch.console = root / "console";
        launch.stdinPath = c.inputIsTerminal ? "" : "in";
        launch.stdoutPath = c.outputIsTerminal ? "" : "out";
        launch.terminal = pty.slave;
        launch.closed = {pty.master};
        const pid_t pid = startProcess(launch);
        pty.closeSlave();
        if (!c.typed.empty()) {
            EXPECT_EQ(write(pty.master, c.typed.data(), c.typed.size()),
                      static_cast<ssize_t>(c.typed.size()));
        }
        result.out = pty.drain(true);
        waitForChild(pid, result);
        result.out.erase(std::remove(result.out.begin(), result.out.end(), '\r'), result.out.end());
        return result;
    }
};

// Compressed data is neither written to nor read from a terminal unless
// forced; plain data is, both ways.
TEST_F(VemozTerminal, CompressedDataAndTerminals) {
    const std::string a = kTextA;
    const std::string za = packed(a);
    const std::string refusedOutput =
        "vemoz: stdout: will not write compressed data to a terminal; use -f to force it\n";
    const std::string refusedInput =
        "vemoz: stdin: will not read compressed data from a terminal; use -f to force it\n";
    // The terminal echoes what is typed; ^D (end of input) echoes as "^D"
    // with some line disciplines and not at all with others.
    // clang-format off
    const std::vector<TerminalCase> cases = {
        {"the filter refuses a terminal output", {}, true, true, "", 1, refusedOutput, ""},
        {"so does -c", {"-c", "a"}, false, true, "", 1, refusedOutput, ""},
        {"-d refuses a terminal input", {"-d"}, true, false, "", 1, refusedInput, ""},
        {"so does -t", {"-t"}, true, false, "", 1, refusedInput, ""},
        {"restoring to a terminal", {"-dc", "a.vemo"}, false, true, "", 0, a, ""},
        {"restoring the filter to a terminal", {"-d"}, false, true, "", 0, a, ""},
        {"compressing what is typed", {}, true, false, "hello, world\n\x04", 0, "", za},
        // A terminal named by -o is the same terminal.
        {"-o naming a terminal refuses it", {"-o", "tty", "a"}, false, false, "", 1,
         "vemoz: tty: will not write compressed data to a terminal; use -f to force it\n", "",
         true},
        {"restoring to it", {"-d", "-o", "tty", "a.vemo"}, false, false, "", 0, a, "", true},
    };
    // clang-format on
    bool haveTty = true;
    for (const TerminalCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(work());
        fs::create_directories(work());
        putFiles({{"a", a}, {"a.vemo", za}, {"in", za}});
        if (c.ttyNode && !makeNode(at("tty"), Node::kTerminal)) {
            haveTty = false;
            continue;
        }
        const RunResult r = runOnTerminal(c);
        EXPECT_EQ(r.status, c.status);
        if (c.typed.empty()) {
            EXPECT_EQ(r.out, c.screen);
        }
        if (!c.outputIsTerminal) {
            expectBytes("out", readText(at("out")), c.out);
        }
    }
    // With -f the compressed bytes go to the terminal.
    const RunResult forced = runOnTerminal({"forced", {"-fc", "a"}, false, true, "", 0, "", ""});
    EXPECT_EQ(forced.status, 0);
    EXPECT_FALSE(forced.out.empty());
    if (!haveTty) {
        GTEST_SKIP() << "cannot make a terminal node: the cases of -o on a terminal did not run";
    }
    fs::remove(at("tty"));
    ASSERT_TRUE(makeNode(at("tty"), Node::kTerminal));
    const RunResult forcedByName =
        runOnTerminal({"forced by -o", {"-f", "-o", "tty", "a"}, false, false, "", 0, "", ""});
    EXPECT_EQ(forcedByName.status, 0);
    EXPECT_FALSE(forcedByName.out.empty());
}

// vemozgrep and vemozless, the shell scripts over vemoz -dcf, run from the
// source tree with VEMOZ naming the program under test.
class VemozScripts : public Vemoz {
protected:
    void SetUp() override {
        Vemoz::SetUp();
        if (std::string(VEMO_SH).empty()) {
            GTEST_SKIP() << "no sh to run the scripts with";
        }
        fs::create_directories(work());
        putFiles({{"f.vemo", packed("one apple\ntwo pears\n")},
                  {"g", "it's an apple\n"},
                  {"bad.vemo", std::string("\0garbage", 8)}});
    }

    RunResult runScript(const std::string& script, const std::vector<std::string>& args,
                        const std::optional<std::string>& input = {}) {
        std::vector<std::string> words = {
            "-c",
            "VEMOZ=$1 PAGER_LESS=$2; export VEMOZ PAGER_LESS; shift 2; exec \"$@\"",
            "sh",
            VEMOZ_PATH,
            VEMO_LESS,
            VEMO_SH,
            std::string(VEMO_SHELL_DIR) + "/" + script};
        words.insert(words.end(), args.begin(), args.end());
        RunSetup setup;
        setup.argv0 = "sh";
        setup.input = input;
        return runProgram(VEMO_SH, words, setup);
    }
};

// Its status is grep's: 0 when a line matched, 1 when none did, 2 when a
// file could not be read or restored, or the command line is wrong.
TEST_F(VemozScripts, VemozgrepSearchesCompressedAndPlainFiles) {
    const std::string f = packed("one apple\ntwo pears\n");
    struct GrepCase {
        std::vector<std::string> args;
        std::optional<std::string> input;
        int status;
        std::string out;
        std::string err;
    };
    const std::string damaged = "vemoz: bad.vemo: compressed data is corrupt or truncated\n";
    // clang-format off
    const std::vector<GrepCase> cases = {
        {{"apple", "f.vemo"}, {}, 0, "one apple\n", ""},
        {{"-n", "apple", "f.vemo", "g"}, {}, 0, "f.vemo:1:one apple\ng:1:it's an apple\n", ""},
        {{"-h", "apple", "f.vemo", "g"}, {}, 0, "one apple\nit's an apple\n", ""},
        {{"-l", "apple", "g", "f.vemo"}, {}, 0, "g\nf.vemo\n", ""},
        {{"-e", "it's", "-e", "two", "f.vemo", "g"}, {}, 0, "f.vemo:two pears\ng:it's an apple\n", ""},
        {{"-ie", "PEAR", "f.vemo"}, {}, 0, "two pears\n", ""},
        {{"-i", "APPLE", "--", "g"}, {}, 0, "it's an apple\n", ""},
        {{"-c", "apple"}, f, 0, "1\n", ""},
        {{"-q", "one", "f.vemo", "g"}, {}, 0, "", ""},
        {{"kiwi", "f.vemo", "g"}, {}, 1, "", ""},
        {{"apple", "missing", "f.vemo"}, {}, 2, "f.vemo:one apple\n",
         "vemoz: missing: No such file or directory\n"},
        {{"apple", "bad.vemo"}, {}, 2, "", damaged},
        {{"-r", "apple", "."}, {}, 2, "", "vemozgrep: -r is not supported; name the files\n"},
        {{}, {}, 2, "", "usage: vemozgrep [GREP OPTION]... PATTERN [FILE]...\n"},
    };
    // clang-format on
    for (const GrepCase& c : cases) {
        std::string shownArgs;
        for (const std::string& arg : c.args) {
            shownArgs += " " + arg;
        }
        SCOPED_TRACE("vemozgrep" + shownArgs);
        const RunResult r = runScript("vemozgrep", c.args, c.input);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// Off a terminal less copies what it reads: each file as vemoz -dcf gives it.
TEST_F(VemozScripts, VemozlessShowsCompressedAndPlainFiles) {
    if (std::string(VEMO_LESS).empty()) {
        GTEST_SKIP() << "no less to run";
    }
    const RunResult files = runScript("vemozless", {"f.vemo", "g"});
    EXPECT_EQ(files.status, 0) << files.err;
    EXPECT_EQ(files.out, "one apple\ntwo pears\nit's an apple\n");
    const RunResult input = runScript("vemozless", {}, packed("from a pipe\n"));
    EXPECT_EQ(input.status, 0) << input.err;
    EXPECT_EQ(input.out, "from a pipe\n");
}

// The bash completion offers the files each command would take: compressed
// ones to restore, the others to compress, folders always.
TEST_F(Vemoz, BashCompletionOffersTheFilesOfTheMode) {
    if (std::string(VEMO_BASH).empty()) {
        GTEST_SKIP() << "no bash to complete with";
    }
    fs::create_directories(work());
    putFiles({{"a", "a"}, {"a.vemo", "z"}, {"b.txt", "b"}, {"d/x", "x"}});
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"vemoz", ""}, "a\nb.txt\nd\n"},
        {{"vemoz", "-d", ""}, "a.vemo\nd\n"},
        {{"vemoz", "-kt", "a.vemo", ""}, "a.vemo\nd\n"},
        {{"vemoz", "--decompress", "a"}, "a.vemo\n"},
        {{"unvemoz", ""}, "a.vemo\nd\n"},
        {{"vemozcat", "a"}, "a.vemo\n"},
        {{"vemoz", "-S", ".txt", "-d", ""}, "b.txt\nd\n"},
        {{"vemoz", "--suffix=.txt", ""}, "a\na.vemo\nd\n"},
        {{"vemoz", "-o", ""}, "a\na.vemo\nb.txt\nd\n"},
        {{"vemoz", "--rec"}, "--recursive\n"},
        {{"vemoz", "--no-p"}, "--no-progress\n"},
    };
    for (const auto& [words, expected] : cases) {
        std::vector<std::string> args = {
            "-c",
            "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _vemoz; "
            "printf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort",
            "bash", std::string(VEMO_SHELL_DIR) + "/vemoz.bash"};
        args.insert(args.end(), words.begin(), words.end());
        RunSetup setup;
        setup.argv0 = "bash";
        const RunResult r = runProgram(VEMO_BASH, args, setup);
        SCOPED_TRACE(words.front() + " ... " + words.back());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, expected);
    }
}

// The permission bits of every entry under `directory`, by relative path.
std::map<std::string, fs::perms> modesOf(const fs::path& directory) {
    std::map<std::string, fs::perms> modes;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        if (!entry.is_symlink()) {
            modes[entry.path().lexically_relative(directory).string()] =
                entry.status().permissions();
        }
    }
    return modes;
}

// GNU tar runs its compressor as a filter, with -d to restore: a tree goes
// through `tar -I vemoz` and comes back whole.
TEST_F(Vemoz, TarRoundTrip) {
    const std::string tar = VEMO_TAR;
    if (tar.empty()) {
        GTEST_SKIP() << "no tar program was found when configuring";
    }
    const fs::path tree = at("tree");
    putFiles({{"tree/text", kTextB},
              {"tree/empty", ""},
              {"tree/sub/mixed", mixedText(700000, 200000)},
              {"tree/sub/with space", kTextA}});
    fs::create_symlink("../text", tree / "sub" / "link");
    fs::permissions(tree / "sub" / "mixed", fs::perms(0750));
    RunSetup asTar;
    asTar.argv0 = "tar";

    const RunResult created = runProgram(
        tar.c_str(), {"-I", VEMOZ_PATH, "-cf", "tree.tar.vemo", "-C", "tree", "."}, asTar);
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(created.err, "");
    const RunResult tested = run({"-t", "tree.tar.vemo"});
    EXPECT_EQ(tested.status, 0) << tested.err;

    fs::create_directories(at("back"));
    const RunResult extracted =
        runProgram(tar.c_str(), {"-I", VEMOZ_PATH, "-xf", "tree.tar.vemo", "-C", "back"}, asTar);
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_EQ(extracted.err, "");
    expectFiles(filesLeft(at("back")), filesLeft(tree));
    EXPECT_EQ(modesOf(at("back")), modesOf(tree));

    // The archive is a frame of the tar: vemo restores it too.
    ASSERT_EQ(runProgram(VEMO_CLI_PATH, {"d", "tree.tar.vemo", "tree.tar"}).status, 0);
    const RunResult listed = runProgram(tar.c_str(), {"-tf", "tree.tar"}, asTar);
    EXPECT_EQ(listed.status, 0);
    EXPECT_NE(listed.out.find("./sub/with space\n"), std::string::npos) << listed.out;
}

// Standard input or output closed when the program starts: data that would
// go through it fails, as with gzip and zstd, instead of vanishing into the
// null device put there; named files are not affected.
TEST_F(VemozCases, ClosedStandardStreams) {
    const std::string a = kTextA;
    const std::string za = packed(a);
    struct ClosedCase {
        const char* name;
        std::vector<std::string> args;
        std::vector<int> closed;
        int status;
        std::string err;
        Files after;
    };
    // clang-format off
    const std::vector<ClosedCase> cases = {
        {"-c to a closed output", {"-c", "a"}, {1}, 1, "vemoz: stdout: Bad file descriptor\n",
         {{"a", a}}},
        {"the filter from a closed input", {"-o", "out"}, {0}, 1,
         "vemoz: stdin: Bad file descriptor\n", {{"a", a}}},
        {"restoring from a closed input", {"-d"}, {0}, 1, "vemoz: stdin: Bad file descriptor\n",
         {{"a", a}}},
        {"files need neither", {"a"}, {0, 1}, 0, "", {{"a", a}, {"a.vemo", za}}},
    };
    // clang-format on
    for (const ClosedCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(work());
        fs::create_directories(work());
        putFiles({{"a", a}});
        RunSetup setup;
        setup.closed = c.closed;
        const RunResult r = run(c.args, setup);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        expectFiles(filesLeft(), c.after);
    }
}

}  // namespace
