// semhost check: its options, its answers for files that are no module,
// isolation of a crashing module in a child process, a JUnit report that
// parses, and every real library passing every test with --strict.
//
// Option and file cases run in-process (--in-process); isolation and the
// real libraries run the semhost program itself, as users and CI run it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "check/check.h"
#include "check/check_static.h"
#include "plugins.h"
#include "program_run.h"
#include "xml_reader.h"
#if defined(ZOO_DIR)
#include "cpu_features.h"
#include "zoo_modules.h"
#endif

namespace fs = std::filesystem;

namespace {

using ringtest::Element;
using ringtest::XmlReader;
using ringtest::count_children;

// Result of one check run. For runs of the real program, `err` stays empty and both streams arrive
// in `out`.
struct Ran {
  int code;
  std::string out, err;
};

// Runs check in this process through `semhost::run_check` and collects both streams as strings.
// Unlike `run_program`, the args here leave out the leading "check" word.
Ran check_here(std::vector<std::string> args) {
  std::ostringstream out, err;
  const int code = semhost::run_check(args, out, err);
  return {code, out.str(), err.str()};
}

// Substring test used by every expectation on output text.
bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A temporary directory for one test, made on construction and removed with everything in it on
// destruction. Files are only created when `write` is called.
class Scratch {
 public:
  Scratch() {
    // The random number in the name keeps two test processes running at once from sharing a
    // directory.
    m_path = fs::temp_directory_path() / ("semhost_check_test_" + std::to_string(std::random_device{}()));
    fs::create_directories(m_path);
  }
  ~Scratch() {
    std::error_code ec;
    // The `error_code` overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(m_path, ec);
  }
  // Only builds a path and creates nothing, so the "missing" bad-file case can name a file that
  // does not exist.
  std::string file(const std::string& name) const { return (m_path / name).string(); }
  std::string write(const std::string& name, const std::string& bytes) const {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is handed to check.
    std::ofstream(file(name), std::ios::binary) << bytes;
    return file(name);
  }

 private:
  fs::path m_path;
};

// The headers of a 64-bit (x64) DLL: enough for a loader, or a checker, to
// tell what it is.
std::string x64_dll_bytes() {
  // 1024 zero bytes with a few header fields written at fixed offsets; everything else stays zero.
  std::string bytes(1024, '\0');
  // Stores the low byte first, as the PE format is little-endian. For example, put16(0x84, 0x8664)
  // writes 0x64 at 0x84 and 0x86 at 0x85.
  auto put16 = [&](size_t at, unsigned v) { bytes[at] = char(v & 0xFF); bytes[at + 1] = char(v >> 8); };
  auto put32 = [&](size_t at, unsigned v) { put16(at, v & 0xFFFF); put16(at + 2, v >> 16); };
  bytes[0] = 'M';
  bytes[1] = 'Z';
  // Offset 0x3C of the DOS header holds the file offset of the PE signature, here 0x80. The COFF
  // header therefore starts right after the 4-byte signature, at 0x84.
  put32(0x3C, 0x80);
  // The explicit length 4 is needed because the literal contains NULs; without it the string would
  // stop after "PE".
  bytes.replace(0x80, 4, std::string("PE\0\0", 4));
  put16(0x84, 0x8664);    // machine: x64
  put16(0x86, 0);         // no sections
  put16(0x94, 240);       // optional header size of PE32+
  put16(0x96, 0x2022);    // a DLL, executable, large-address aware
  // The COFF header is 20 bytes long starting at 0x84, so the optional header, and its magic
  // number, begins at 0x98.
  put16(0x98, 0x20B);     // PE32+
  return bytes;
}

// Runs the semhost program with `args`; its output (both streams) is returned.
Ran run_program(const std::vector<std::string>& args) {
  // Runs the built semhost binary, so child processes can be started as they are for users.
  const ringtest::ProgramRun run = ringtest::run_program(SEMHOST_PROGRAM, args);
  return {run.code, run.out, ""};
}

// ---- Options ----------------------------------------------------------------

struct OptionCase {
  // Label that also names the generated test.
  const char* what;
  std::vector<std::string> args;  // "@" stands for kvd_ring3
  int code;
  // The `shown` and `not_shown` texts are searched in out and err joined together.
  std::vector<const char*> shown;      // in the output (out and err)
  std::vector<const char*> not_shown;
};

class Options : public testing::TestWithParam<OptionCase> {};

// Replaces each "@" with the path of the three-input library, runs check in-process, and checks
// the exit code and the texts that must or must not appear.
TEST_P(Options, AnswerAsDocumented) {
  const OptionCase& c = GetParam();
  std::vector<std::string> args;
  for (const std::string& arg : c.args) args.push_back(arg == "@" ? ringtest::plugin_path(3) : arg);
  const Ran run = check_here(args);
  // Usage errors and results may go to different streams, so both are searched as one text.
  const std::string all = run.out + run.err;
  EXPECT_EQ(run.code, c.code) << all;
  for (const char* text : c.shown) EXPECT_TRUE(has(all, text)) << "missing \"" << text << "\" in\n" << all;
  for (const char* text : c.not_shown) EXPECT_FALSE(has(all, text)) << "unexpected \"" << text << "\" in\n" << all;
}

// In these cases exit code 2 marks a command line that check refuses, including filters that
// select no test, and 0 marks a run or listing that succeeded. The list names carry a trailing
// space, so a longer test name that shares the prefix does not count. 4294967296 is one past the
// largest 32-bit unsigned value. With --only-failed the summary still counts six passes, but no
// "pass " line is printed.
const OptionCase kOptionCases[] = {
    {"list", {"--list"}, 0, {"static.imports ", "process.outside_untouched ", "robust.null_event "}, {"seed"}},
    {"list_filtered", {"--list", "--include", "^robust\\.", "--exclude", "null"}, 0,
     {"robust.pin_count_zero"}, {"robust.null_event", "process."}},
    {"help", {"--help"}, 0, {"--junit FILE", "--strict"}, {}},
    {"no_file", {}, 2, {"at least one module file", "semhost help check"}, {}},
    {"unknown_option", {"@", "--bogus"}, 2, {"unknown option --bogus"}, {}},
    {"value_missing", {"@", "--seed"}, 2, {"--seed needs a value"}, {}},
    {"bad_seed", {"@", "--seed", "x7"}, 2, {"is not a seed"}, {}},
    {"seed_too_big", {"@", "--seed=4294967296"}, 2, {"is not a seed"}, {}},
    {"zero_repeat", {"@", "--repeat", "0"}, 2, {"is not a count"}, {}},
    {"bad_regex", {"@", "--include", "(process"}, 2, {"not a regular expression"}, {}},
    {"zero_timeout", {"@", "--timeout", "0"}, 2, {"is not a time"}, {}},
    {"seed_printed", {"@", "--in-process", "--seed", "42", "--include", "^texts\\."}, 0,
     {"seed 42 (replay with --seed 42)", "pass texts.present", "pass texts.stable", "pass texts.lasting",
      "3 passed, 0 failed"},
     {"static.", "process."}},
    {"repeat", {"@", "--in-process", "--seed=1", "--include=^texts\\.present$", "--repeat=3"}, 0,
     {"3 passed, 0 failed"}, {}},
    {"only_failed", {"@", "--in-process", "--include", "^(texts|descriptions)\\.", "--only-failed"}, 0,
     {"6 passed, 0 failed"}, {"pass "}},
    {"exclude", {"@", "--in-process", "--include", "^descriptions\\.", "--exclude", "stable"}, 0,
     {"pass descriptions.end", "2 passed, 0 failed"}, {"descriptions.stable"}},
    // A pattern that selects nothing is a typo, not a run that passes.
    {"include_selects_nothing", {"@", "--in-process", "--include", "^procces\\."}, 2,
     {"select no test", "semhost help check"}, {"passed"}},
    {"exclude_selects_everything", {"@", "--exclude", "."}, 2, {"select no test"}, {"passed"}},
    {"list_selects_nothing", {"--list", "--include", "nosuch"}, 2, {"select no test"}, {}},
    // Children are started from semhost only, never from a program that
    // merely calls it (this test program would run its own tests again).
    {"not_semhost_runs_here", {"@", "--include", "^texts\\.present$"}, 0,
     {"every test runs in this process", "1 passed, 0 failed"}, {}},
};

// Each case is named by its `what`, so those labels must be unique and valid test-name characters.
INSTANTIATE_TEST_SUITE_P(Check, Options, testing::ValuesIn(kOptionCases),
                         [](const testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.what); });

// ---- Files that are no module ---------------------------------------------------

struct BadFileCase {
  const char* what;
  // Returns the path to check; it may first create the file inside `scratch`.
  std::string (*make)(const Scratch& scratch);
  const char* failing_test;
  // Matched as a regular expression after the test name on the same "fail" line.
  const char* reason;  // in the failing line
};

class BadFiles : public testing::TestWithParam<BadFileCase> {};

TEST_P(BadFiles, FailTheTestThatNamesWhy) {
  const BadFileCase& c = GetParam();
  Scratch scratch;
  const std::string path = c.make(scratch);
  const Ran run = check_here({path, "--in-process", "--seed", "3"});
  EXPECT_EQ(run.code, 1) << run.out << run.err;
  // The test name goes into the pattern unescaped, so its dot matches any character. "[^\n]*"
  // keeps the reason on the same line as "fail".
  const std::regex line("(^|\\n)fail " + std::string(c.failing_test) + " +[^\\n]*" + c.reason);
  EXPECT_TRUE(std::regex_search(run.out, line)) << run.out;
  EXPECT_TRUE(has(run.out, "no module tests")) << run.out;
  EXPECT_FALSE(has(run.out, "pass load.library")) << run.out;
}

// Only "text" and "x64" write into the scratch directory. "missing" names a path that never
// exists, and "no_exports" uses a real library built without the expected export.
const BadFileCase kBadFiles[] = {
    {"missing", [](const Scratch& s) { return s.file("nothing_here.sem"); }, "static.format", "no such file"},
    {"text", [](const Scratch& s) { return s.write("text.sem", "just some words\n"); },
     "static.format", "not a Windows library"},
    {"x64", [](const Scratch& s) { return s.write("x64.sem", x64_dll_bytes()); }, "static.format", "64-bit"},
    {"no_exports", [](const Scratch&) { return std::string(SEMHOST_NOT_A_MODULE); }, "load.library",
     "does not export getModuleProperties"},
};

INSTANTIATE_TEST_SUITE_P(Check, BadFiles, testing::ValuesIn(kBadFiles),
                         [](const testing::TestParamInfo<BadFileCase>& info) { return std::string(info.param.what); });

#if defined(_WIN32)
TEST(BadFiles, ExportsMissingAreNamedFromTheFileAlone) {
  // The static tests read the export table from the file itself, so the missing export is named
  // without loading the library.
  const Ran run = check_here({SEMHOST_NOT_A_MODULE, "--in-process", "--include", "^static\\."});
  EXPECT_TRUE(std::regex_search(run.out, std::regex("fail static.exports +getModuleProperties is not exported")))
      << run.out;
}
#endif

// Names are matched regardless of letter case, since upper-case and lower-case spellings appear on
// both sides. Debug runtimes (the trailing "d") and the GCC runtimes count as foreign, while the
// release C runtimes and system libraries do not.
TEST(ForeignRuntimes, AreTheCompilersAndDebugRuntimesOnly) {
  for (const char* dll : {"libgcc_s_dw2-1.dll", "LIBSTDC++-6.DLL", "libwinpthread-1.dll",
                          "msvcr120d.dll", "MSVCP140D.dll", "vcruntime140d.dll", "VCRUNTIME140_1D.dll",
                          "ucrtbased.dll"})
    EXPECT_TRUE(semhost::is_foreign_runtime_dll(dll)) << dll;
  for (const char* dll : {"KERNEL32.dll", "msvcrt.dll", "USER32.dll", "msvcr120.dll", "vcruntime140.dll",
                          "ucrtbase.dll", "api-ms-win-crt-runtime-l1-1-0.dll"})
    EXPECT_FALSE(semhost::is_foreign_runtime_dll(dll)) << dll;
}

// ---- Isolation ------------------------------------------------------------------

struct IsolationCase {
  const char* what;
  const char* file;
  std::vector<std::string> options;
  // A regular expression searched anywhere in the output.
  const char* failing_line;  // a pattern for the whole line
};

class Isolation : public testing::TestWithParam<IsolationCase> {};

// The test that met the fault fails with where and how far it got; the
// other tests of the file still run.
TEST_P(Isolation, FailsOnlyTheTestThatMetTheFaultAndSaysWhere) {
  const IsolationCase& c = GetParam();
  // "check" comes first because this goes through the real program. A fixed seed keeps the drawn
  // tests the same on every run.
  std::vector<std::string> args = {"check", c.file, "--seed", "5"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  // Isolation needs the semhost program itself: check starts children only from semhost, and an
  // in-process run of a crashing module would take this test program down with it.
  const Ran run = run_program(args);
  EXPECT_EQ(run.code, 1) << run.out;
  EXPECT_TRUE(std::regex_search(run.out, std::regex(c.failing_line))) << run.out;
  EXPECT_TRUE(has(run.out, "pass load.library")) << run.out;
  EXPECT_TRUE(has(run.out, "pass static.format")) << run.out;
  // Only the single test that met the fault may fail; the earlier tests of the file still pass.
  EXPECT_TRUE(has(run.out, "1 failed")) << run.out;
}

// The crash must be reported with the module file, a hexadecimal offset into it, and the last call
// the host made. The hang case shortens the timeout to 1.5 s, and the message must repeat that
// value.
const IsolationCase kIsolationCases[] = {
    {"crash", SEMHOST_CRASHING_MODULE, {},
     "fail load.modules +crashed: [^\\n]*at crashing_module\\.sem\\+0x[0-9a-f]+[^\\n]*"
     "last step: getModuleProperties\\(0\\)"},
    {"hang", SEMHOST_HANGING_MODULE, {"--timeout", "1.5"},
     "fail load.modules +hung: no end within 1.5 s; last step: getModuleProperties\\(0\\)"},
};

INSTANTIATE_TEST_SUITE_P(Check, Isolation, testing::ValuesIn(kIsolationCases),
                         [](const testing::TestParamInfo<IsolationCase>& info) { return std::string(info.param.what); });

// ---- Failed checks -------------------------------------------------------------

TEST(FailedChecks, FailTheTestTheyHappenInAndShowExpressionSourceAndLine) {
  // The module reports a failed check of its own while being listed. That must fail the test
  // running at the time, with the expression, the source name and the line.
  const Ran run = run_program({"check", SEMHOST_ASSERTING_MODULE, "--seed", "8"});
  EXPECT_EQ(run.code, 1) << run.out;
  EXPECT_TRUE(std::regex_search(
      run.out, std::regex("fail load.modules +the module reported a failed check: texts_ready "
                          "\\(asserting_module, line 42\\)")))
      << run.out;
  EXPECT_TRUE(has(run.out, "pass load.library")) << run.out;
}

// ---- JUnit ------------------------------------------------------------------------

struct JunitCase {
  const char* what;
  // A function rather than a string, so a path computed at run time and a build-time path can both
  // be given.
  std::string (*file)();
  const char* include;
  int code;
};

class Junit : public testing::TestWithParam<JunitCase> {};

// Parses the JUnit report that check wrote next to its text output. It checks that per-suite
// failure and skip counts match the testcase children, that the root totals match the sums, and
// that the text summary reports the same number of failures.
TEST_P(Junit, IsWellFormedAndAgreesWithTheTextReport) {
  const JunitCase& c = GetParam();
  Scratch scratch;
  const std::string report = scratch.file("report.xml");
  const Ran run = check_here({c.file(), "--in-process", "--seed", "9", "--include", c.include,
                              "--junit", report});
  EXPECT_EQ(run.code, c.code) << run.out << run.err;
  std::ifstream in(report, std::ios::binary);
  // Reads the whole report; if the file was never written the string is empty and parsing fails
  // below.
  const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Element root;
  std::string error;
  ASSERT_TRUE(XmlReader(xml).document(&root, &error)) << error << "\n" << xml;
  ASSERT_EQ(root.name, "testsuites");
  int cases = 0, failures = 0, skipped = 0;
  for (const Element& suite : root.children) {
    ASSERT_EQ(suite.name, "testsuite");
    int suite_failures = 0, suite_skipped = 0;
    for (const Element& testcase : suite.children) {
      // Only testcase children are counted; other children of a suite are passed over.
      if (testcase.name != "testcase") continue;
      ++cases;
      EXPECT_FALSE(testcase.attributes.at("name").empty());
      suite_failures += count_children(testcase, "failure");
      suite_skipped += count_children(testcase, "skipped");
    }
    // `at` throws if the attribute is missing, which fails the test as an exception.
    EXPECT_EQ(suite.attributes.at("failures"), std::to_string(suite_failures));
    EXPECT_EQ(suite.attributes.at("skipped"), std::to_string(suite_skipped));
    failures += suite_failures;
    skipped += suite_skipped;
  }
  EXPECT_EQ(root.attributes.at("tests"), std::to_string(cases));
  EXPECT_EQ(root.attributes.at("failures"), std::to_string(failures));
  EXPECT_GT(cases, 0);
  const std::regex summary("(\\d+) passed, (\\d+) failed");
  std::smatch numbers;
  ASSERT_TRUE(std::regex_search(run.out, numbers, summary)) << run.out;
  // Group 2 of the summary is the failed count, compared with the failures summed from the XML.
  EXPECT_EQ(std::stoi(numbers[2]), failures);
}

// The passing case limits the three-input library to five test groups. The failing case selects
// every test with "." on a file that is no module, so it exits with 1.
const JunitCase kJunitCases[] = {
    {"passing", [] { return ringtest::plugin_path(3); }, "^(static|load|texts|descriptions|process)\\.", 0},
    {"failing", [] { return std::string(SEMHOST_NOT_A_MODULE); }, ".", 1},
};

INSTANTIATE_TEST_SUITE_P(Check, Junit, testing::ValuesIn(kJunitCases),
                         [](const testing::TestParamInfo<JunitCase>& info) { return std::string(info.param.what); });

// ---- The zoo of broken modules ---------------------------------------------------

#if defined(ZOO_DIR)

// How each fault must be named in its failing lines.
const std::map<std::string, const char*> kFaultMessages = {
    {"pops_arguments", "popped 12 bytes of its arguments"},
    {"aligned_spill", "crashed: .* at zoo_aligned_spill\\.sem\\+0x[0-9a-f]+; last step: process called with the stack (4|8|12) bytes past 16"},
    {"write_past_run", "written outside the run|crashed: access violation .* writing .* at zoo_write_past_run\\.sem\\+"},
    {"write_input", "input changed: input pin 0"},
    {"read_past_run", "crashed: access violation .* reading .* at zoo_read_past_run\\.sem\\+"},
    {"changes_mxcsr", "left MXCSR 0x9fc0"},
    {"clobbers_ebx", "changed EBX"},
    {"allocates_in_process", "during processing"},
    {"leaks_on_close", "still allocated after"},
    {"state_on_input", "an input pin|no stream state was ever announced on output pin 1"},
    {"static_scratch", "processed on its own thread .* gives other bits than alone: .*output pin 1 \\(\"Out\"\\), element \\d+: 0x[0-9a-f]{8} \\(.*\\) alone, 0x[0-9a-f]{8} \\(.*\\) beside the others"},
    {"stack_text", "the name text at 0x[0-9a-f]+ lies on the stack .* read \"Zoo stack_text\" when handed over, and reads"},
    {"never_announces", "no stream state was ever announced on output pin 1 \\(\"Out\"\\)"},
    {"thiscall_process", "crashed: access violation .* reading 0x[0-9a-f]+ at zoo_thiscall_process\\.sem\\+0x[0-9a-f]+: the entry takes its object from ECX .*declare the processing and event entries caller-cleans"},
    {"endless_descriptions", "never end"},
    {"hangs_in_process", "hung: no end within"},
    {"crashes_in_open", "crashed: access violation .* at zoo_crashes_in_open\\.sem\\+0x[0-9a-f]+; last step: MOD_OPEN"},
    {"imports_gcc_runtime", "libgcc_s_dw2-1\\.dll"},
};

// Where a fault's crash shows its cause, the tests that skip because of it
// say that cause.
const std::map<std::string, const char*> kSkipCauses = {
    {"thiscall_process", "callee-cleans member that takes its object in ECX"},
};

struct CheckLine {
  // One parsed test line: its verdict word, the test name, and the rest of the line as the reason
  // (possibly empty).
  std::string verdict, test, reason;
};

// The lines of each file's section of check's output, by file name.
std::map<std::string, std::vector<CheckLine>> lines_by_file(const std::string& out) {
  // A line "== PATH" opens the section of that file, keyed by file name alone. Test lines before
  // any header are dropped. A repeated file name reopens the same vector, because `operator[]`
  // returns the existing entry.
  std::map<std::string, std::vector<CheckLine>> sections;
  std::vector<CheckLine>* current = nullptr;
  std::istringstream in(out);
  std::string line;
  const std::regex test_line("^(pass|fail|warn|skip) (\\S+) *(.*)$");
  while (std::getline(in, line)) {
    std::smatch m;
    // `compare` with a position and length does not read past a line shorter than three
    // characters.
    if (line.compare(0, 3, "== ") == 0) current = &sections[fs::path(line.substr(3)).filename().string()];
    else if (current && std::regex_match(line, m, test_line)) current->push_back({m[1], m[2], m[3]});
  }
  return sections;
}

// One strict run over every zoo module with speed tests off. For each module's section: every
// failing reason must match the fault's pattern, no line may warn, every skip must give a need the
// fault broke, and the set of failing tests must equal the module's row exactly.
TEST(Zoo, EachBrokenModuleFailsExactlyTheTestsThatNameItsFault) {
  std::vector<std::string> args = {"check", "--strict", "--no-speed", "--seed", "11", "--timeout", "5"};
  for (const zoo::ZooModule& module : zoo::zoo_modules())
    args.push_back(std::string(ZOO_DIR) + "/" + module.file);
  const Ran run = run_program(args);
  EXPECT_EQ(run.code, 1) << run.out;
  const auto sections = lines_by_file(run.out);
  for (const zoo::ZooModule& module : zoo::zoo_modules()) {
    SCOPED_TRACE(std::string(module.file) + ": " + module.broken);
    const auto section = sections.find(module.file);
    ASSERT_NE(section, sections.end()) << run.out;
    std::set<std::string> failed;
    for (const CheckLine& line : section->second) {
      if (line.verdict == "fail") {
        failed.insert(line.test);
        const auto message = kFaultMessages.find(module.fault);
        // This ASSERT ends the whole test at the first fault with no pattern, not just the current
        // module.
        ASSERT_NE(message, kFaultMessages.end()) << "no message pattern for " << module.fault;
        EXPECT_TRUE(std::regex_search(line.reason, std::regex(message->second)))
            << line.test << ": " << line.reason;
      }
      EXPECT_NE(line.verdict, "warn") << line.test << ": " << line.reason;
      // What is not failed passes, or skips for a need the fault broke.
      if (line.verdict == "skip") {
        // A skip is accepted only if it starts with "needs ", says the thing is not observable, or
        // points to static.imports.
        EXPECT_TRUE(std::regex_search(line.reason, std::regex("^needs |not observable|see static\\.imports")))
            << line.test << ": " << line.reason;
        const auto cause = kSkipCauses.find(module.fault);
        if (cause != kSkipCauses.end()) {
          EXPECT_NE(line.reason.find(cause->second), std::string::npos) << line.test << ": " << line.reason;
        }
      }
    }
    // Comparing sets ignores order and repeated failing lines for the same test.
    const std::set<std::string> expected(module.failing.begin(), module.failing.end());
    EXPECT_EQ(failed, expected);
  }
}

// How each fault that only time shows must be named in its warning.
const std::map<std::string, const char*> kWarningMessages = {
    {"masked_read_past_instance",
     "right before a no-access page .* costs [0-9.]+x what it costs on an ordinary heap: likely a "
     "read past the end of the instance under a mask"},
};

TEST(Zoo, EachModuleWarnsInTheTestsItsRowNames) {
  // Skipped rather than failed on processors without AVX2.
  if (!ring::detect_cpu_features().avx2)
    GTEST_SKIP() << "the masked loads of the zoo need AVX2, which this processor lacks";
  for (const zoo::ZooModule& module : zoo::zoo_modules()) {
    if (module.warning.empty()) continue;
    SCOPED_TRACE(std::string(module.file) + ": " + module.broken);
    // Each warning module runs on its own with only the speed tests selected. The run must still
    // exit with 0, since the expected outcome is a warning, not a failure.
    const Ran run = run_program({"check", "--seed", "11", "--include", "^speed\\.",
                                 std::string(ZOO_DIR) + "/" + module.file});
    EXPECT_EQ(run.code, 0) << run.out;
    const auto message = kWarningMessages.find(module.fault);
    ASSERT_NE(message, kWarningMessages.end()) << "no message pattern for " << module.fault;
    for (const std::string& test : module.warning)
      EXPECT_TRUE(std::regex_search(run.out, std::regex("(^|\\n)warn " + test + " +[^\\n]*" +
                                                        message->second)))
          << run.out;
  }
}

#endif

// ---- The real libraries -----------------------------------------------------------

TEST(RealLibraries, PassEveryTestStrictlyEachInItsOwnProcess) {
  // Every library from `all_input_counts` in one strict run with a fixed seed, each checked as the
  // program checks it.
  std::vector<std::string> args = {"check", "--strict", "--seed", "2027"};
  for (int inputs : ringtest::all_input_counts()) args.push_back(ringtest::plugin_path(inputs));
  const Ran run = run_program(args);
  EXPECT_EQ(run.code, 0) << run.out;
  // Requires a summary line with zero failures. The match includes the newline before and after
  // it, which the printout below relies on.
  const std::regex summary("\\n(\\d+) passed, 0 failed[^\\n]*\\n");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(run.out, found, summary)) << run.out;
  EXPECT_FALSE(std::regex_search(run.out, std::regex("(^|\\n)fail "))) << run.out;
  // Speed is reported, never judged here: a warning about denormal cost
  // depends on the machine.
  EXPECT_FALSE(std::regex_search(run.out, std::regex("(^|\\n)warn (?!speed\\.)"))) << run.out;
  // The +1 skips the leading newline captured by the match; the trailing newline ends the printed
  // line.
  std::printf("semhost check --strict, seven libraries: %s", found[0].str().c_str() + 1);
}

}  // namespace
