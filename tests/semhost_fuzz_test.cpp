// semhost fuzz: its cases as replay text and as numbered steps, the
// sequences it draws and how it shrinks them, its options and exit codes;
// then the program itself, as users run it: our seven libraries (nothing
// found), a file that is no module, and in the Windows build the zoo's
// fuzz rows, each found, shrunk to its steps and replayed as its row says.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "fuzz/fuzz_case.h"
#include "fuzz/fuzz_generator.h"
#include "fuzz/fuzz_shrink.h"
#include "plugins.h"
#include "program_run.h"
#include "semhost.h"
#include "xml_reader.h"
#if defined(ZOO_DIR)
#include "zoo_modules.h"
#endif

namespace fs = std::filesystem;
using namespace semhost;

namespace {

using Ran = ringtest::ProgramRun;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs the semhost program with `args`.
Ran run_program(const std::vector<std::string>& args) { return ringtest::run_program(SEMHOST_PROGRAM, args); }

ModuleShape shape(const std::string& word) { return shape_from_word(word); }

// ---- Cases as text -------------------------------------------------------------

TEST(CaseText, ReadsBackAsWritten) {
  for (const char* text :
       {"C0,0,4294967290.O0.S0,1,2,17,99.P0,3,16,21,7.M0,144,-1,0,5.R0,48000.B0,64.U0,1.I0.X0",
        "C3,1,0.O3.P3,0,-2147483648,0,0", "C1,0,0.O1.P1,5,64,63,123,aesm0o1n3o0p16"}) {
    SCOPED_TRACE(text);
    Case steps;
    std::string error;
    ASSERT_TRUE(decode_case(text, &steps, &error)) << error;
    EXPECT_EQ(encode_case(steps), text);
  }
  // Placements all apart are left out of the text.
  Case steps;
  std::string error;
  ASSERT_TRUE(decode_case("C0,0,0.O0.P0,0,16,0,0,aaa", &steps, &error)) << error;
  EXPECT_EQ(encode_case(steps), "C0,0,0.O0.P0,0,16,0,0");
}

TEST(CaseText, RefusesWhatIsNoCase) {
  struct Bad {
    const char* text;
    const char* why;
  };
  for (const Bad& bad : {Bad{"", "empty"}, Bad{"Z0", "does not begin with an action"},
                         Bad{"C4,0,0", "does not begin with an action letter and an instance from 0 to 3"},
                         Bad{"C0,0", "has 1 values, not 2"}, Bad{"O0,5", "has 1 values, not 0"},
                         Bad{"C0,0,0.P0,1,2,3", "step 2"}, Bad{"P0,1,2,3,4,q", "no list of buffer placements"},
                         Bad{"S0,a,1,2,3", "'a' is not a number"}, Bad{"C0,0,0..O0", "step 2"}}) {
    SCOPED_TRACE(bad.text);
    Case steps;
    std::string error;
    EXPECT_FALSE(decode_case(bad.text, &steps, &error));
    EXPECT_TRUE(has(error, bad.why)) << error;
  }
}

// The steps read as the host runs them: clocks follow the processing (and
// wrap), pins are named by their direction, buffers and modes in words.
TEST(CaseText, StepsReadAsTheHostRunsThem) {
  Case steps;
  std::string error;
  ASSERT_TRUE(decode_case("C0,0,4294967290.O0.P0,0,10,0,1.S0,0,1,3,2.S0,1,2,0,2.P0,2,5,37,4,am0.X0", &steps, &error))
      << error;
  const std::vector<std::string> lines = describe_case(steps, {shape("IO")});
  ASSERT_EQ(lines.size(), 7u);
  const char* const expected[] = {
      "1. create instance 0 of module 0 (and its twin), its sample clock at 4294967290",
      "2. open instance 0",
      "3. instance 0: process 10 samples from element 0 at clock 4294967290; buffers apart; round to nearest",
      "4. instance 0: pin 0 (input) becomes one-shot at clock 4 (element 3 of its buffers)",
      "5. instance 0: pin 1 (output) becomes running at clock 4 (element 0 of its buffers)",
      "6. instance 0: process 5 samples from element 2 at clock 4; pin 1 the buffer of pin 0; round down, "
      "flush to zero; the stack 8 bytes past 16",
      "7. close instance 0"};
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], expected[i]);
}

// ---- Drawing cases ------------------------------------------------------------------

// Every case keeps the contract: an instance is created before anything
// else, opened once before it processes or hears events, and left alone
// once closed; runs stay inside the host's buffers; states are the three;
// pins exist. And the cases use everything a host may do.
TEST(Generator, DrawsTheSameCaseFromASeedAndOnlyWhatTheContractAllows) {
  const std::vector<ModuleShape> shapes = {shape("IO"), shape("IIIIIIIIIIIIIIIIO"), shape("iIOo")};
  std::set<char> actions;
  std::set<int64_t> states, counts;
  std::set<int> kinds;
  for (uint32_t seed = 1; seed <= 400; ++seed) {
    const Case steps = generate_case(case_seed(7, seed), shapes);
    ASSERT_EQ(encode_case(steps), encode_case(generate_case(case_seed(7, seed), shapes)));
    enum Life { none, created, opened } life[kSlots] = {none, none, none, none};
    int module[kSlots] = {};
    for (const Step& step : steps) {
      SCOPED_TRACE(encode_case(steps));
      actions.insert(char(step.action));
      Life& now = life[step.slot];
      switch (step.action) {
        case Action::create:
          ASSERT_EQ(now, none);
          ASSERT_LT(step.number(0), int64_t(shapes.size()));
          module[step.slot] = int(step.number(0));
          now = created;
          break;
        case Action::open:
          ASSERT_EQ(now, created);
          now = opened;
          break;
        case Action::close:
          ASSERT_NE(now, none);
          now = none;
          break;
        case Action::rate: case Action::block:
          ASSERT_NE(now, none);
          ASSERT_GT(step.number(0), 0);
          break;
        case Action::process:
          ASSERT_EQ(now, opened);
          ASSERT_GE(step.number(0), 0);
          ASSERT_LE(step.number(0) + std::max<int64_t>(step.number(1), 0), kMostSamples);
          counts.insert(step.number(1));
          for (size_t p = 0; p < step.placements.size(); ++p) {
            kinds.insert(int(step.placements[p].kind));
            if (step.placements[p].kind == sehost::Placement::same_as ||
                step.placements[p].kind == sehost::Placement::shifted_from) {
              ASSERT_LT(size_t(step.placements[p].other), p);
            }
          }
          break;
        case Action::state:
          ASSERT_EQ(now, opened);
          ASSERT_LT(step.number(0), shapes[size_t(module[step.slot])].pins);
          ASSERT_GE(step.number(1), 0);
          ASSERT_LE(step.number(1), 2);
          states.insert(step.number(1));
          break;
        case Action::midi: case Action::resume: case Action::info:
          ASSERT_EQ(now, opened);
          break;
      }
    }
  }
  EXPECT_EQ(actions.size(), 10u) << "every action";
  EXPECT_EQ(states.size(), 3u);
  EXPECT_EQ(kinds.size(), 5u) << "every placement";
  for (int64_t count : {0, -1, 1, 16, 17, 4096})
    EXPECT_EQ(counts.count(count), 1u) << "count " << count;
}

// ---- Shrinking --------------------------------------------------------------------------

Case case_of(const std::string& text) {
  Case steps;
  std::string error;
  EXPECT_TRUE(decode_case(text, &steps, &error)) << error;
  return steps;
}

TEST(Shrink, TriesHalvesThenQuartersThenSingleStepsThenPlainerValues) {
  const Case eight = case_of("C0,0,9.O0.R0,1.R0,2.R0,3.R0,4.R0,5.P0,2,16,3,7,e");
  std::vector<std::string> tried;
  Case candidate;
  for (size_t i = 0; shrink_candidate(eight, i, &candidate); ++i) tried.push_back(encode_case(candidate));
  ASSERT_EQ(tried.size(), 2u + 4u + 8u + 5u);
  EXPECT_EQ(tried[0], "R0,3.R0,4.R0,5.P0,2,16,3,7,e");
  EXPECT_EQ(tried[1], "C0,0,9.O0.R0,1.R0,2");
  EXPECT_EQ(tried[2], "R0,1.R0,2.R0,3.R0,4.R0,5.P0,2,16,3,7,e");
  EXPECT_EQ(tried[6], "O0.R0,1.R0,2.R0,3.R0,4.R0,5.P0,2,16,3,7,e");
  // Plainer values, one at a time: the clock, then the buffers apart, the
  // usual MXCSR, start 0 and seed 0.
  EXPECT_EQ(tried[14], "C0,0,0.O0.R0,1.R0,2.R0,3.R0,4.R0,5.P0,2,16,3,7,e");
  EXPECT_EQ(tried[15], "C0,0,9.O0.R0,1.R0,2.R0,3.R0,4.R0,5.P0,2,16,3,7");
  EXPECT_EQ(tried[18], "C0,0,9.O0.R0,1.R0,2.R0,3.R0,4.R0,5.P0,2,16,3,0,e");

  // Instances numbered in the order they appear, after the removals.
  const Case two = case_of("C2,0,0.C1,0,0.O2.X1");
  std::vector<std::string> renumbered;
  for (size_t i = 0; shrink_candidate(two, i, &candidate); ++i) renumbered.push_back(encode_case(candidate));
  ASSERT_EQ(renumbered.size(), 2u + 4u + 1u);
  EXPECT_EQ(renumbered[6], "C0,0,0.C1,0,0.O0.X1");
}

// Shrinking as the worker does it, first success first, keeps exactly the
// steps a finding needs.
TEST(Shrink, EndsWithTheStepsTheFindingNeeds) {
  // A stand-in finding: state 1 then state 2 on instance 0, then a run of 16.
  auto finds = [](const Case& steps) {
    int seen = 0;
    for (const Step& step : steps) {
      if (step.slot != 0) continue;
      if (step.action == Action::state && seen == 0 && step.number(1) == 1) seen = 1;
      else if (step.action == Action::state && seen == 1 && step.number(1) == 2) seen = 2;
      else if (step.action == Action::state) seen = step.number(1) == 1 ? 1 : 0;
      else if (step.action == Action::process && seen == 2 && step.number(1) == 16) return true;
    }
    return false;
  };
  Case best = case_of(
      "C0,0,5.C1,0,0.O0.O1.P0,0,64,0,1.S0,0,0,0,1.S1,0,1,0,1.S0,0,1,4,8.P1,0,16,0,1.S0,0,2,9,1."
      "R0,48000.P0,3,8,5,2,ae.P0,7,16,2,3,ea.S1,0,2,0,1.X1.P0,0,3,0,0");
  ASSERT_TRUE(finds(best));
  for (bool smaller = true; smaller;) {
    smaller = false;
    Case candidate;
    for (size_t i = 0; shrink_candidate(best, i, &candidate); ++i) {
      if (!finds(candidate)) continue;
      best = candidate;
      smaller = true;
      break;
    }
  }
  EXPECT_EQ(encode_case(best), "S0,0,1,0,0.S0,0,2,0,0.P0,0,16,0,0");
}

// ---- Options and exit codes ----------------------------------------------------

struct OptionCase {
  const char* what;
  std::vector<std::string> args;
  int code;
  std::vector<const char*> shown;
};

class Options : public testing::TestWithParam<OptionCase> {};

TEST_P(Options, AnswerAsDocumented) {
  const OptionCase& c = GetParam();
  std::vector<std::string> args = {"fuzz"};
  for (const std::string& arg : c.args) args.push_back(arg == "@" ? ringtest::plugin_path(3) : arg);
  std::ostringstream out, err;
  const int code = run_semhost(args, out, err);
  const std::string all = out.str() + err.str();
  EXPECT_EQ(code, c.code) << all;
  for (const char* text : c.shown) EXPECT_TRUE(has(all, text)) << "missing \"" << text << "\" in\n" << all;
}

const OptionCase kOptionCases[] = {
    {"help", {"--help"}, 0, {"usage: semhost fuzz FILE.sem", "--replay CASE", "--seconds S", "--junit FILE"}},
    {"no_file", {}, 2, {"fuzz needs a module file", "semhost help fuzz"}},
    {"unknown_option", {"@", "--bogus"}, 2, {"unknown option --bogus"}},
    {"value_missing", {"@", "--seconds"}, 2, {"--seconds needs a value"}},
    {"zero_seconds", {"@", "--seconds", "0"}, 2, {"is not a time"}},
    {"bad_seconds", {"@", "--seconds=soon"}, 2, {"is not a time"}},
    {"bad_seed", {"@", "--seed", "-3"}, 2, {"is not a seed"}},
    {"seed_too_big", {"@", "--seed", "4294967296"}, 2, {"is not a seed"}},
    {"bad_replay", {"@", "--replay", "C0,0.O0"}, 2, {"--replay: not a case that semhost fuzz printed: step 1"}},
    {"replay_two_files", {"@", "@", "--replay", "C0,0,0.O0"}, 2, {"one module file, not 2"}},
    // Module code runs in children of the semhost program only.
    {"not_semhost", {"@", "--seconds", "1"}, 1, {"run it from the semhost program"}},
};

INSTANTIATE_TEST_SUITE_P(Fuzz, Options, testing::ValuesIn(kOptionCases),
                         [](const testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.what); });

// ---- The program -------------------------------------------------------------------

TEST(Program, OurSevenLibrariesGiveNoFinding) {
  std::vector<std::string> args = {"fuzz", "--seconds", "2", "--seed", "7"};
  for (int inputs : ringtest::all_input_counts()) args.push_back(ringtest::plugin_path(inputs));
  const Ran run = run_program(args);
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_TRUE(has(run.out, "7 libraries: nothing found")) << run.out;
  const std::regex nothing("nothing found: (\\d+) cases, (\\d+) calls into the module in ([0-9.]+) s");
  int libraries = 0;
  for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), nothing); it != std::sregex_iterator(); ++it) {
    ++libraries;
    EXPECT_GT(std::stoul((*it)[1]), 0ul);
  }
  EXPECT_EQ(libraries, 7) << run.out;
  std::printf("%s", run.out.c_str());
}

#if defined(EXAMPLE_GAIN) && defined(EXAMPLE_GATE)
// The kit's examples, the gate with the events and delayed calls it
// schedules through the host among them, keep the contract too; the replay
// is the case that once found the gate reporting an event asked for just
// after the sample clock wraps as one in the past.
TEST(Program, TheExamplesGiveNoFinding) {
  const Ran run = run_program({"fuzz", "--seconds", "3", "--seed", "7", EXAMPLE_GAIN, EXAMPLE_GATE});
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_TRUE(has(run.out, "2 libraries: nothing found")) << run.out;

  const Ran wrap = run_program({"fuzz", EXAMPLE_GATE, "--replay",
                                "C0,0,4294966324.O0.S0,2,0,0,1264147678.P0,0,1626,0,0"});
  EXPECT_EQ(wrap.code, 0) << wrap.out;
  EXPECT_FALSE(has(wrap.out, "finding:")) << wrap.out;
}
#endif

TEST(Program, LibrariesThatCannotBeFuzzedSayWhy) {
  struct Case {
    const char* file;
    const char* why;
  };
  for (const Case& c : {Case{SEMHOST_NOT_A_MODULE, "does not export getModuleProperties"},
                        Case{SEMHOST_CRASHING_MODULE, "while its modules were listed: crashed: "}}) {
    SCOPED_TRACE(c.file);
    const Ran run = run_program({"fuzz", c.file, "--seconds", "1", "--seed", "1"});
    EXPECT_EQ(run.code, 1) << run.out;
    EXPECT_TRUE(has(run.out, std::string("cannot fuzz: ")) && has(run.out, c.why)) << run.out;
    EXPECT_TRUE(has(run.out, "1 could not be fuzzed")) << run.out;
  }
}

#if defined(ZOO_DIR)

std::string zoo_file(const char* file) { return std::string(ZOO_DIR) + "/" + file; }

std::string temporary_file(const std::string& name) {
  return (fs::temp_directory_path() / (std::to_string(std::random_device{}()) + name)).string();
}

// Each fuzz row of the zoo: what the run must find (or that it finds
// nothing), a shrunk sequence with a replay argument that finds it again.
TEST(Program, EachZooFuzzRowFindsWhatItsRowNames) {
  for (const zoo::ZooFuzzRow& row : zoo::zoo_fuzz_rows()) {
    SCOPED_TRACE(row.file);
    const bool finds = row.finding[0] != '\0';
    const Ran run = run_program({"fuzz", zoo_file(row.file), "--seed", "1", "--seconds", finds ? "30" : "3"});
    if (!finds) {
      EXPECT_EQ(run.code, 0) << run.out;
      EXPECT_TRUE(has(run.out, "nothing found")) << run.out;
      continue;
    }
    EXPECT_EQ(run.code, 1) << run.out;
    std::smatch found;
    ASSERT_TRUE(std::regex_search(run.out, found, std::regex("\\nfinding: ([^\\n]*)\\n"))) << run.out;
    EXPECT_TRUE(std::regex_search(found[1].str(), std::regex(row.finding))) << found[1];
    EXPECT_TRUE(std::regex_search(run.out, std::regex("shrunk from \\d+ steps to \\d+ in"))) << run.out;
    std::smatch replay;
    ASSERT_TRUE(std::regex_search(run.out, replay, std::regex("replay: semhost fuzz \\S+ --replay (\\S+)\\n")))
        << run.out;

    const Ran again = run_program({"fuzz", zoo_file(row.file), "--replay", replay[1]});
    EXPECT_EQ(again.code, 1) << again.out;
    EXPECT_TRUE(has(again.out, "finding: " + found[1].str())) << again.out;
  }
}

// The fault that needs three steps in one order comes out as exactly those
// steps, after the instance is made and opened.
TEST(Program, LateOverrunShrinksToItsThreeSteps) {
  const std::string report = temporary_file("_fuzz.xml");
  const Ran run = run_program({"fuzz", zoo_file("zoo_late_overrun.sem"), "--seed", "3", "--junit", report});
  EXPECT_EQ(run.code, 1) << run.out;
  EXPECT_TRUE(std::regex_search(run.out, std::regex("shrunk from \\d+ steps to 5 in"))) << run.out;
  EXPECT_TRUE(std::regex_search(run.out, std::regex("3\\. instance \\d: pin 0 \\(input\\) becomes one-shot"))) << run.out;
  EXPECT_TRUE(std::regex_search(run.out, std::regex("4\\. instance \\d: pin 0 \\(input\\) becomes running"))) << run.out;
  EXPECT_TRUE(std::regex_search(run.out, std::regex("5\\. instance \\d: process 16 samples"))) << run.out;

  std::ifstream in(report, std::ios::binary);
  const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::error_code ec;
  fs::remove(report, ec);
  ringtest::Element root;
  std::string error;
  ASSERT_TRUE(ringtest::XmlReader(xml).document(&root, &error)) << error << "\n" << xml;
  EXPECT_EQ(root.name, "testsuites");
  EXPECT_EQ(root.attributes["failures"], "1");
  ASSERT_EQ(root.children.size(), 1u);
  const ringtest::Element& suite = root.children.front();
  EXPECT_EQ(suite.attributes.at("failures"), "1");
  ASSERT_EQ(ringtest::count_children(suite, "testcase"), 1);
  EXPECT_TRUE(has(xml, "written outside the run") || has(xml, "access violation writing")) << xml;
  EXPECT_TRUE(has(xml, "--replay ")) << xml;
  // The details keep their lines: one numbered step a line.
  EXPECT_TRUE(has(xml, "\n  1. create instance")) << xml;
  EXPECT_FALSE(has(xml, "\\x0A")) << xml;
}

#endif

}  // namespace
