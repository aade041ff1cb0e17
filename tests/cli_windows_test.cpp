// The vemo command on Windows, as a user there meets it: each case starts
// the real program with CreateProcessW in a scratch folder and compares the
// exit status, the whole of standard output and of standard error, and every
// file left in the folder. The POSIX suite (cli_test.cpp) covers what only
// POSIX has: signals, modes, symbolic links, descriptors. These are the runs
// that Windows has too, with the spellings of a path that only Windows has.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cli_support.h"

namespace {

using namespace vemo::cli_test;

// A file name or argument in UTF-8 as the path Windows takes.
fs::path pathOf(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::wstring widen(const std::string& utf8) { return pathOf(utf8).wstring(); }

// One argument quoted so that the command-line parser gives it back as it
// is: backslashes double only before a quote.
std::wstring quoted(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring text = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        text.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        text.push_back(c);
    }
    text.append(2 * backslashes, L'\\');
    text.push_back(L'"');
    return text;
}

struct RunResult {
    DWORD status = 0;
    std::string out;
    std::string err;
};

// Every file of `folder` (and "<folder>" for a folder) by its UTF-8 name.
using Listing = std::map<std::string, std::string>;

Listing listing(const fs::path& folder) {
    Listing files;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const std::u8string name = entry.path().filename().u8string();
        const Bytes bytes = entry.is_directory() ? Bytes{} : readBytes(entry.path());
        files[std::string(name.begin(), name.end())] =
            entry.is_directory() ? "<folder>" : std::string(bytes.begin(), bytes.end());
    }
    return files;
}

// As the standard output of a run: none of the three standard handles.
const std::string kNoStandardHandles = "<none>";

class WindowsCli : public testing::Test {
protected:
    void SetUp() override { root = makeScratchFolder(GetCurrentProcessId()); }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    fs::path at(const std::string& name) const { return root / "work" / pathOf(name); }

    // Runs `program` (vemo unless named) with `args` in the working folder,
    // standard output to the console file, to the working folder's
    // `stdoutFile`, or with no standard handles at all (kNoStandardHandles).
    RunResult run(const std::vector<std::string>& args, const std::string& stdoutFile = "",
                  const std::string& program = VEMO_CLI_PATH) {
        const fs::path outPath = stdoutFile.empty() || stdoutFile == kNoStandardHandles
                                     ? root / "console" / "out"
                                     : at(stdoutFile);
        const fs::path errPath = root / "console" / "err";
        SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        const auto create = [&](const fs::path& path, DWORD access, DWORD disposition) {
            return CreateFileW(path.wstring().c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &inherited, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        };
        HANDLE in = create("NUL", GENERIC_READ, OPEN_EXISTING);
        HANDLE out = create(outPath, GENERIC_WRITE, CREATE_ALWAYS);
        HANDLE err = create(errPath, GENERIC_WRITE, CREATE_ALWAYS);
        EXPECT_NE(out, INVALID_HANDLE_VALUE);
        EXPECT_NE(err, INVALID_HANDLE_VALUE);

        std::wstring commandLine = quoted(fs::path(program).make_preferred().wstring());
        for (const std::string& arg : args) {
            commandLine += L" " + quoted(widen(arg));
        }
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        const bool none = stdoutFile == kNoStandardHandles;
        startup.hStdInput = none ? nullptr : in;
        startup.hStdOutput = none ? nullptr : out;
        startup.hStdError = none ? nullptr : err;
        PROCESS_INFORMATION process{};
        const std::wstring folder = (root / "work").wstring();
        RunResult result;
        if (CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                           folder.c_str(), &startup, &process) != 0) {
            WaitForSingleObject(process.hProcess, INFINITE);
            GetExitCodeProcess(process.hProcess, &result.status);
            CloseHandle(process.hThread);
            CloseHandle(process.hProcess);
        } else {
            ADD_FAILURE() << "cannot start " << program << ": error " << GetLastError();
        }
        CloseHandle(in);
        CloseHandle(out);
        CloseHandle(err);
        result.out = stdoutFile.empty() || stdoutFile == kNoStandardHandles
                         ? readText(root / "console" / "out")
                         : "";
        result.err = readText(errPath);
        return result;
    }

    fs::path root;
};

struct Case {
    std::string name;
    Listing before;  // the working folder before the run
    std::vector<std::string> args;
    std::string stdoutFile;  // standard output to this file of the folder, if any
    DWORD status;
    std::string out;
    std::string err;
    Listing after;  // the whole working folder after the run
    std::string program = VEMO_CLI_PATH;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::vector<Case> cases() {
    const std::string plain = text(mixedInput(1000, 292));  // 314 bytes compressed, 31.4%
    const std::string packed = text(compressed(mixedInput(1000, 292)));
    const std::string cut = packed.substr(0, 150);  // begins as a stream, ends too early
    const std::string framed = text(framedBy(mixedInput(1000, 292)));  // what vemoz writes
    const std::string old = "old data";
    const std::string encoded = kBanner + "encoding in...\nratio: 31.4%\ndone\n";
    const std::string decoded = kBanner + "decoding packed...\ndone\n";
    const std::string damaged = kBanner + "decoding cut...\n";
    const std::string snowman = "na\xC3\xAFve \xE2\x98\x83";  // "naïve ☃"
    const Listing in = {{"in", plain}};
    std::vector<Case> all;
    const auto add = [&all](std::string name, Listing before, std::vector<std::string> args,
                            DWORD status, std::string out, std::string err, Listing after,
                            std::string stdoutFile = "") {
        all.push_back({std::move(name), std::move(before), std::move(args), std::move(stdoutFile),
                       status, std::move(out), std::move(err), std::move(after)});
    };

    // Status, messages and the output.
    add("Encodes", in, {"e", "in", "out"}, 0, encoded, "", {{"in", plain}, {"out", packed}});
    add("EncodesTheEmptyFile", {{"in", ""}}, {"e", "in", "out"}, 0,
        kBanner + "encoding in...\nratio: 0.0%\ndone\n", "",
        {{"in", ""}, {"out", text(kEmptyStream)}});
    add("Decodes", {{"packed", packed}}, {"d", "packed", "back"}, 0, decoded, "",
        {{"packed", packed}, {"back", plain}});
    add("ReplacesAnOldOutput", {{"in", plain}, {"out", old}}, {"e", "in", "out"}, 0, encoded, "",
        {{"in", plain}, {"out", packed}});
    add("NamesInUtf8", {{snowman + ".txt", plain}}, {"e", snowman + ".txt", snowman + ".vemo"}, 0,
        kBanner + "encoding " + snowman + ".txt...\nratio: 31.4%\ndone\n", "",
        {{snowman + ".txt", plain}, {snowman + ".vemo", packed}});
    add("ToTheNullDevice", in, {"e", "in", "NUL"}, 0, encoded, "", in);
    // The output is the file standard output already is: the data alone goes
    // there, the messages to standard error.
    add("ToTheFileStdoutIs", in, {"e", "in", "f"}, 0, "", encoded, {{"in", plain}, {"f", packed}},
        "f");
    // Without standard handles no file of the run takes their place, and no
    // message lands in the output.
    add("WithoutStandardHandles", in, {"e", "in", "out"}, 0, "", "",
        {{"in", plain}, {"out", packed}}, kNoStandardHandles);
    add("DamagedWithoutStandardHandles", {{"cut", cut}, {"out", old}}, {"d", "cut", "out"}, 1, "",
        "", {{"cut", cut}, {"out", old}}, kNoStandardHandles);
    add("UsageWithoutArguments", {}, {}, 1, kBanner, kUsage, {});
    add("UsageForAnUpperCaseMode", in, {"E", "in", "out"}, 1, kBanner, kUsage, in);
    add("UsageForAnEmptyMode", in, {"", "in", "out"}, 1, kBanner, kUsage, in);
    add("UsageForAFourthArgument", in, {"e", "in", "out", "x"}, 1, kBanner, kUsage, in);

    // Failures: one line on standard error, status 1, no output left and an
    // old output unchanged.
    add("MissingInput", {}, {"e", "missing", "out"}, 1, kBanner, kIoError, {});
    add("OutputInAMissingFolder", in, {"e", "in", "no such\\out"}, 1, kBanner, kIoError, in);
    add("OutputIsAFolder", in, {"e", "in", "."}, 1, kBanner, kIoError, in);
    // Windows cannot open a folder as a file: the failure comes before the
    // mode's line, where POSIX fails on the first read.
    add("InputIsAFolder", {{"dir", "<folder>"}}, {"e", "dir", "out"}, 1, kBanner, kIoError,
        {{"dir", "<folder>"}});
    add("DamagedLeavesNothing", {{"cut", cut}}, {"d", "cut", "out"}, 1, damaged, kDamaged,
        {{"cut", cut}});
    add("DamagedKeepsTheOldOutput", {{"cut", cut}, {"out", old}}, {"d", "cut", "out"}, 1, damaged,
        kDamaged, {{"cut", cut}, {"out", old}});
    add("DamagedToTheNullDevice", {{"cut", cut}}, {"d", "cut", "NUL"}, 1, damaged, kDamaged,
        {{"cut", cut}});
    const Listing notes = {{"notes.txt", "hello\n"}, {"notes.vemo", packed}};
    add("NotAStreamIsRefusedBeforeTheOutput", notes, {"d", "notes.txt", "notes.vemo"}, 1,
        kBanner + "decoding notes.txt...\n", kDamaged, notes);

    // Every spelling of the input as the output is refused before the output
    // is opened.
    add("SameFileByItsName", in, {"e", "in", "in"}, 1, kBanner, kSameFile, in);
    add("SameFileWithBackslashDot", in, {"e", "in", ".\\in"}, 1, kBanner, kSameFile, in);
    add("SameFileInOtherCase", in, {"e", "in", "IN"}, 1, kBanner, kSameFile, in);
    const Listing withFolder = {{"in", plain}, {"sub", "<folder>"}};
    add("SameFileThroughAFolder", withFolder, {"d", "in", "sub\\..\\in"}, 1, kBanner, kSameFile,
        withFolder);

    // vemoz, the gzip-style command: FILE.vemo beside FILE and back, an
    // existing output kept without -f, and -c to standard output.
    const auto addVemoz = [&all](std::string name, Listing before, std::vector<std::string> args,
                                 DWORD status, std::string out, std::string err, Listing after) {
        all.push_back({std::move(name), std::move(before), std::move(args), "", status,
                       std::move(out), std::move(err), std::move(after), VEMOZ_PATH});
    };
    addVemoz("VemozCompressesBesideTheInput", in, {"in"}, 0, "", "",
             {{"in", plain}, {"in.vemo", framed}});
    addVemoz("VemozWritesThePlainStreamWithRaw", in, {"--raw", "in"}, 0, "", "",
             {{"in", plain}, {"in.vemo", packed}});
    addVemoz("VemozRestoresWithD", {{"in.vemo", framed}}, {"-d", "in.vemo"}, 0, "", "",
             {{"in.vemo", framed}, {"in", plain}});
    addVemoz("VemozRestoresThePlainStream", {{"in.vemo", packed}}, {"-d", "in.vemo"}, 0, "", "",
             {{"in.vemo", packed}, {"in", plain}});
    const Listing both = {{"in", plain}, {"in.vemo", old}};
    addVemoz("VemozKeepsAnExistingOutput", both, {"in"}, 1, "",
             "vemoz: in.vemo: already exists; use -f to overwrite it\n", both);
    addVemoz("VemozReplacesItWithF", both, {"-f", "in"}, 0, "", "",
             {{"in", plain}, {"in.vemo", framed}});
    addVemoz("VemozToStandardOutput", in, {"-c", "in"}, 0, framed, "", in);
    addVemoz("VemozRestoresToStandardOutput", {{"in.vemo", framed}}, {"-dc", "in.vemo"}, 0, plain,
             "", {{"in.vemo", framed}});
    return all;
}

class WindowsCliCase : public WindowsCli, public testing::WithParamInterface<Case> {};

TEST_P(WindowsCliCase, LeavesExactlyWhatItShould) {
    const Case& c = GetParam();
    for (const auto& [name, contents] : c.before) {
        if (contents == "<folder>") {
            fs::create_directory(at(name));
        } else {
            writeBytes(at(name), Bytes(contents.begin(), contents.end()));
        }
    }
    const RunResult r = run(c.args, c.stdoutFile, c.program);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(listing(root / "work"), c.after);
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowsCliCase, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& caseInfo) {
                             return caseInfo.param.name;
                         });

// The spellings that need the folder's own path or a second name.
TEST_F(WindowsCli, RefusesTheInputByItsFullPathAndByAHardLink) {
    const Bytes original = mixedInput(3000, 700);
    writeBytes(at("in"), original);
    fs::create_hard_link(at("in"), at("hard"));
    const std::string full = fs::absolute(at("in")).make_preferred().string();
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"e", "in", full}, {"e", full, "in"}, {"e", "in", "hard"}, {"d", "hard", "in"}}) {
        SCOPED_TRACE(args[1] + " " + args[2]);
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 1u);
        EXPECT_EQ(r.out, kBanner);
        EXPECT_EQ(r.err, kSameFile);
        EXPECT_EQ(readBytes(at("in")), original);
    }
}

// When `path` was last written, in Windows' own ticks of 100 ns since 1601
// (std::filesystem here keeps whole seconds only).
std::uint64_t writeTicks(const fs::path& path) {
    HANDLE handle = CreateFileW(path.wstring().c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    FILETIME written{};
    EXPECT_NE(GetFileTime(handle, nullptr, nullptr, &written), 0) << path;
    CloseHandle(handle);
    return (static_cast<std::uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
}

void setWriteTicks(const fs::path& path, std::uint64_t ticks) {
    HANDLE handle = CreateFileW(path.wstring().c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    FILETIME written{static_cast<DWORD>(ticks & 0xFFFF'FFFFu), static_cast<DWORD>(ticks >> 32)};
    EXPECT_NE(SetFileTime(handle, nullptr, nullptr, &written), 0) << path;
    CloseHandle(handle);
}

// vemoz gives FILE.vemo the time FILE was last written, as gzip does: a
// whole second, one with a fraction of a second, and one before 1970.
TEST_F(WindowsCli, VemozKeepsTheTimeOfTheInput) {
    writeBytes(at("in"), mixedInput(1000, 292));
    for (const std::uint64_t ticks :
         {133'000'000'000'000'000ull, 132'000'000'001'234'567ull, 110'000'000'000'000'000ull}) {
        SCOPED_TRACE(ticks);
        setWriteTicks(at("in"), ticks);
        fs::remove(at("in.vemo"));
        const RunResult r = run({"in"}, "", VEMOZ_PATH);
        EXPECT_EQ(r.status, 0u);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(writeTicks(at("in.vemo")), ticks);
    }
}

// Whole blocks were written before the damage: the new file goes all the
// same, and the old output stays.
TEST_F(WindowsCli, DamageAfterAFullBlockKeepsTheOldOutput) {
    const Bytes input = mixedInput(16777216 + 5000, 400000);
    Bytes stream = compressed(input);
    stream.resize(stream.size() - 50);
    writeBytes(at("packed"), stream);
    writeBytes(at("out"), {1, 2, 3});
    const RunResult r = run({"d", "packed", "out"});
    EXPECT_EQ(r.status, 1u);
    EXPECT_EQ(r.out, kBanner + "decoding packed...\n");
    EXPECT_EQ(r.err, kDamaged);
    const Listing after = {{"packed", text(stream)}, {"out", "\x01\x02\x03"}};
    EXPECT_EQ(listing(root / "work"), after);
}

}  // namespace
