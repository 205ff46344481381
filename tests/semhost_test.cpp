// semhost driven in-process as its command line drives it: what info and
// render print and write, and that every bad input ends with a message that
// names the file and the reason, a non-zero exit, and no file written but
// the named output.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "plugins.h"
#include "semhost.h"
#include "render/wav.h"

namespace fs = std::filesystem;

namespace {

// The exit code and everything the command wrote to the output and error streams.
struct Outcome {
  int code;
  std::string out, err;
};

// Runs semhost's entry point in-process, with string streams standing in for standard output and
// standard error. Tests that need standard input call the overload with an input stream directly.
Outcome invoke(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int code = semhost::run_semhost(args, out, err);
  return {code, out.str(), err.str()};
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Comparing two snapshots catches any file created, removed or changed in the scratch directory.
typedef std::map<std::string, std::string> Snapshot;  // file name -> contents

// Each instance owns a new directory under the system temp directory and deletes it with its
// contents on destruction. The error_code form of remove_all keeps the destructor from throwing.
class ScratchDir {
 public:
  ScratchDir() {
    std::random_device random;
    // A number from random_device in the name keeps directories of separate tests apart.
    m_path = fs::temp_directory_path() / ("semhost_test_" + std::to_string(random()));
    fs::create_directories(m_path);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
  }
  // Only forms the path; no file is created.
  std::string file(const std::string& name) const { return (m_path / name).string(); }
  // directory_iterator is not recursive, so only top-level entries are read and compared.
  Snapshot snapshot() const {
    Snapshot files;
    for (const auto& entry : fs::directory_iterator(m_path)) {
      std::ifstream in(entry.path(), std::ios::binary);
      files[entry.path().filename().string()] =
          std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return files;
  }

 private:
  fs::path m_path;
};

void write_text(const std::string& path, const std::string& text) {
  // Binary mode writes the bytes as given. The temporary stream is flushed and closed at the end
  // of the statement.
  std::ofstream(path, std::ios::binary) << text;
}

void write_wav(const std::string& path, uint32_t rate, int channels, std::vector<float> samples) {
  wav::Audio audio;
  audio.sample_rate = rate;
  audio.channels = channels;
  audio.samples = std::move(samples);
  std::string error;
  // A fatal assertion in a void helper only returns from the helper. The calling test keeps
  // running, but it is marked failed.
  ASSERT_TRUE(wav::write_float_file(path, audio, &error)) << error;
}

wav::Audio read_wav(const std::string& path) {
  wav::Audio audio;
  std::string error;
  // On failure this records the error and returns whatever was read, so callers still get a value
  // to compare.
  EXPECT_TRUE(wav::read_file(path, &audio, &error)) << error;
  return audio;
}

// Path of the ring-modulator build with the given number of inputs.
std::string plugin(int inputs) { return ringtest::plugin_path(inputs); }

// The rows of info's pin table, split into their columns.
std::vector<std::vector<std::string>> pin_rows(const std::string& out) {
  // Rows are collected only after the line whose first word is "index", so the header itself is
  // left out. Every non-blank line after it counts as a row.
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(out);
  std::string line;
  bool in_table = false;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> row;
    for (std::string word; words >> word;) row.push_back(word);
    if (in_table && !row.empty()) rows.push_back(row);
    if (!row.empty() && row[0] == "index") in_table = true;
  }
  return rows;
}

// Each test gets its own scratch directory, and out.wav inside it is the render target.
class SemhostRender : public testing::Test {
 protected:
  std::string out_path() const { return dir.file("out.wav"); }
  ScratchDir dir;
};

}  // namespace

// ---- info ---------------------------------------------------------------------

TEST(SemhostInfo, PrintsTheTextsAndThePinTable) {
  // The info text lines are matched with their exact column padding.
  const Outcome run = invoke({"info", plugin(3)});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(has(run.out, "name:        KVD Ring 03\n")) << run.out;
  EXPECT_TRUE(has(run.out, "unique id:   KVD Tripple ring modulator\n")) << run.out;
  EXPECT_TRUE(has(run.out, "about:       by Tarnwick\n")) << run.out;
  // The columns are index, name, direction, type, and the default, quoted or "(none)"; the output
  // pin has no default.
  const std::vector<std::vector<std::string>> expected = {
      {"0", "A", "in", "audio", "\"0\""},
      {"1", "B", "in", "audio", "\"5\""},
      {"2", "C", "in", "audio", "\"5\""},
      {"3", "Out", "out", "audio", "(none)"},
  };
  EXPECT_EQ(pin_rows(run.out), expected);
  EXPECT_EQ(run.err, "");
}

TEST(SemhostInfo, ShowsEachBuildsDefaultOfG) {
  // The larger builds differ in pin G's default. Row count is inputs + 1, with the output pin last
  // at index inputs.
  for (const auto& [inputs, g_default] : std::vector<std::pair<int, std::string>>{
           {8, "\"5\""}, {12, "\"0\""}, {16, "\"0\""}}) {
    const Outcome run = invoke({"info", plugin(inputs)});
    ASSERT_EQ(run.code, 0) << run.err;
    const auto rows = pin_rows(run.out);
    ASSERT_EQ(rows.size(), size_t(inputs + 1));
    EXPECT_EQ(rows[6], (std::vector<std::string>{"6", "G", "in", "audio", g_default})) << inputs;
    EXPECT_EQ(rows[inputs][1], "Out");
  }
}

// ---- render -------------------------------------------------------------------

TEST_F(SemhostRender, ConstantsGiveTheProductInEveryBlock) {
  // 0.5 · 0.25 · 2 = 0.25 in every sample. Block 7 splits 100 samples into 14 blocks of 7 and a
  // final block of 2, so a short last block is covered. Both --input and -i are used.
  const Outcome run = invoke({"render", plugin(3), "-o", out_path(), "--input", "A=const:0.5",
                           "--input", "B=const:0.25", "-i", "C=const:2", "--rate", "48000",
                           "--block", "7", "--samples", "100"});
  ASSERT_EQ(run.code, 0) << run.err;
  const wav::Audio audio = read_wav(out_path());
  EXPECT_EQ(audio.sample_rate, 48000u);
  EXPECT_EQ(audio.channels, 1);
  EXPECT_EQ(audio.samples, std::vector<float>(100, 0.25f));
  EXPECT_TRUE(has(run.out, "Out stream state: static\n")) << run.out;
  EXPECT_TRUE(has(run.out, "100 samples at 48000 Hz")) << run.out;
}

TEST_F(SemhostRender, SineThroughTheTwoInputBuild) {
  // The NAME=VALUE forms of options. 0.01 s at 8000 Hz is 80 samples.
  const Outcome run = invoke({"render", plugin(2), "-o", out_path(), "--input=A=sine:1000:0.5",
                           "--input=B=const:0.25", "--rate=8000", "--seconds=0.01"});
  ASSERT_EQ(run.code, 0) << run.err;
  const wav::Audio audio = read_wav(out_path());
  ASSERT_EQ(audio.samples.size(), 80u);
  for (size_t n = 0; n < audio.samples.size(); ++n) {
    // 1000 Hz at 8000 Hz is one cycle per 8 samples. The expected output is that sine scaled by
    // 0.75, within 1e-6.
    const float a = float(0.5 * std::sin(6.283185307179586 * 1000.0 * double(n) / 8000.0));
    EXPECT_NEAR(audio.samples[n], a * 0.75, 1e-6) << n;
  }
  EXPECT_TRUE(has(run.out, "Out stream state: running\n")) << run.out;
}

// The stream state printed is what the module announced for its output.
TEST_F(SemhostRender, PrintsTheAnnouncedOutputState) {
  struct Case {
    std::vector<std::string> inputs;
    const char* state;
  };
  // The cases fix the announced state for a sine on A with constant B, with silence on B, and with
  // constants only.
  const std::vector<Case> cases = {
      {{"A=sine:440", "B=const:0.5", "C=const:0.5"}, "running"},
      {{"A=sine:440", "B=silence", "C=const:0.5"}, "one-shot"},
      {{"A=const:0.2", "B=const:0.5", "C=const:-1"}, "static"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"render", plugin(3), "-o", out_path(), "--samples", "64"};
    for (const std::string& input : c.inputs) args.insert(args.end(), {"--input", input});
    const Outcome run = invoke(args);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(has(run.out, std::string("Out stream state: ") + c.state + "\n"))
        << c.inputs[1] << "\n" << run.out;
  }
}

// An input nobody names holds its pin's default value, unless --others says.
TEST_F(SemhostRender, UnnamedInputsHoldTheirDefaultOrTheOthersSource) {
  // B and C are left unnamed and hold their default 5, so 0.5 · 5 · 5 = 12.5. The render's input
  // list marks that value as a default.
  Outcome run = invoke({"render", plugin(3), "-o", out_path(), "--input", "A=const:0.5",
                     "--samples", "10"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(read_wav(out_path()).samples, std::vector<float>(10, 12.5f));
  EXPECT_TRUE(has(run.out, "B  constant 5 (default), static")) << run.out;

  // On the 16-input build every other pin is set to 1 by --others, overriding defaults such as G's
  // 0, so the output equals A.
  run = invoke({"render", plugin(16), "-o", out_path(), "--input", "A=const:0.5", "--others",
                 "const:1", "--samples", "10"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(read_wav(out_path()).samples, std::vector<float>(10, 0.5f));
}

TEST_F(SemhostRender, FileInputSetsRateAndLengthAndEndsInSilence) {
  const std::string input = dir.file("in.wav");
  write_wav(input, 8000, 1, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f});
  // No --rate and no length are given: both come from the file, here 8000 Hz and 5 samples.
  Outcome run = invoke({"render", plugin(2), "-o", out_path(), "--input", "A=" + input,
                     "--input", "B=const:0"});
  ASSERT_EQ(run.code, 0) << run.err;
  wav::Audio audio = read_wav(out_path());
  EXPECT_EQ(audio.sample_rate, 8000u);
  EXPECT_EQ(audio.samples, (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, 0.5f}));

  // Past its end the file is silence, and the host says so: A holds at 0.
  run = invoke({"render", plugin(3), "-o", out_path(), "--input", "A=" + input, "--others",
                 "const:1", "--samples", "8", "--block", "3"});
  ASSERT_EQ(run.code, 0) << run.err;
  audio = read_wav(out_path());
  EXPECT_EQ(audio.samples, (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0, 0, 0}));
  EXPECT_TRUE(has(run.out, "Out stream state: running from sample 0, one-shot from sample 5\n"))
      << run.out;
}

TEST_F(SemhostRender, ReplacesAnEarlierOutputAndWritesNothingElse) {
  const std::string input = dir.file("in.wav");
  write_wav(input, 44100, 1, {0.5f, 0.5f});
  // An older out.wav is already present and must be replaced.
  write_text(out_path(), "an older render");
  const Snapshot before = dir.snapshot();
  const Outcome run = invoke({"render", plugin(2), "-o", out_path(), "--input", "A=" + input});
  ASSERT_EQ(run.code, 0) << run.err;
  Snapshot after = dir.snapshot();
  EXPECT_NE(after["out.wav"], before.at("out.wav"));
  // Restoring the old contents before comparing shows that no other file was added, removed or
  // changed.
  after["out.wav"] = before.at("out.wav");
  EXPECT_EQ(after, before);
}

// With - as the output the WAV file goes to the output stream and the
// lines about the render to the error stream; - as a source reads the
// input stream. Both carry the render bit for bit.
TEST_F(SemhostRender, StandardOutputAndInputCarryTheRenderBitForBit) {
  // The inputs are shared by all three runs. Block 33 does not divide 1000, so the last block is
  // short.
  const std::vector<std::string> inputs = {"-i", "A=sine:440:0.5", "-i", "B=sine:3", "-i",
                                           "C=const:1", "--samples", "1000", "--block", "33"};
  std::vector<std::string> to_file = {"render", plugin(3), "-o", out_path()};
  to_file.insert(to_file.end(), inputs.begin(), inputs.end());
  ASSERT_EQ(invoke(to_file).code, 0);
  std::ifstream in(out_path(), std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  std::vector<std::string> to_stdout = {"render", plugin(3), "-o", "-"};
  to_stdout.insert(to_stdout.end(), inputs.begin(), inputs.end());
  Outcome run = invoke(to_stdout);
  ASSERT_EQ(run.code, 0) << run.err;
  // The WAV bytes on standard output must equal the file written by the first run.
  EXPECT_EQ(run.out, file);
  EXPECT_TRUE(has(run.err, "module: KVD Ring 03")) << run.err;
  EXPECT_TRUE(has(run.err, "wrote standard output: 1000 samples")) << run.err;

  // The WAV is fed back through the overload with an input stream. The two-input build with B at 0
  // must give A back unchanged, and -q must leave the error stream empty.
  std::istringstream stdin_wav(file);
  std::ostringstream out, err;
  const int code = semhost::run_semhost(
      {"render", plugin(2), "-o", "-", "-q", "-i", "A=-", "-i", "B=const:0"}, stdin_wav, out, err);
  ASSERT_EQ(code, 0) << err.str();
  EXPECT_EQ(out.str(), file);
  EXPECT_EQ(err.str(), "");
}

TEST_F(SemhostRender, LengthsAndRatesInTheirShortForms) {
  // 0.1k is 100 Hz, and 1:30 at 100 Hz is 9000 samples. -q leaves standard output empty.
  const Outcome run = invoke({"render", plugin(3), "-o", out_path(), "--rate", "0.1k",
                              "--seconds", "1:30", "-q"});
  ASSERT_EQ(run.code, 0) << run.err;
  const wav::Audio audio = read_wav(out_path());
  EXPECT_EQ(audio.sample_rate, 100u);
  EXPECT_EQ(audio.samples.size(), 9000u);
  EXPECT_EQ(run.out, "");
}

// ---- errors -------------------------------------------------------------------

TEST(SemhostErrors, EveryBadInputNamesFileAndReasonAndWritesNothing) {
  // All cases share one directory. It is snapshotted after the fixtures are written and must be
  // unchanged after every case.
  ScratchDir dir;
  const std::string out = dir.file("out.wav");
  const std::string text = dir.file("notes.txt");
  write_text(text, "not a library, not a WAV file");
  const std::string bad_wav = dir.file("bad.wav");
  write_text(bad_wav, "RIFF....WAVEjunk");
  const std::string deep_wav = dir.file("deep.wav");
  {
    // 24-bit PCM: a WAV file, but not one that is read.
    const unsigned char header[] = {'R', 'I', 'F', 'F', 39, 0, 0, 0, 'W', 'A', 'V', 'E',
                                    'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
                                    0x40, 0x1F, 0, 0, 0xC0, 0x5D, 0, 0, 3, 0, 24, 0,
                                    'd', 'a', 't', 'a', 3, 0, 0, 0, 1, 2, 3};
    // The byte table is written as it stands; the expected message names it as 24-bit PCM.
    std::ofstream(deep_wav, std::ios::binary)
        .write(reinterpret_cast<const char*>(header), sizeof header);
  }
  const std::string stereo = dir.file("stereo.wav");
  write_wav(stereo, 44100, 2, {0, 0, 0, 0});
  const std::string at_8k = dir.file("at8k.wav");
  write_wav(at_8k, 8000, 1, {0.5f});
  // A chunk whose id holds control bytes, cut short: its id is quoted.
  const std::string bell_wav = dir.file("bell.wav");
  // The length is passed because the literal holds zero bytes, which would end it early as a C
  // string.
  write_text(bell_wav, std::string("RIFF\x24\0\0\0WAVEdata\0\0\0\0\x07\0ab\xff\xff\xff\x0f", 28));
  const std::string empty = dir.file("empty.wav");
  write_wav(empty, 44100, 1, {});
  const std::string module_copy = dir.file("copy.sem");
  // The copy sits in the scratch directory, so the case that names it as output also falls under
  // the snapshot check.
  fs::copy_file(plugin(3), module_copy);
  // The same library, marked as built for x86-64.
  const std::string wide = dir.file("wide.sem");
  {
    // Reads the whole build and rewrites the byte field that the comment above describes. On
    // Windows the field's place is a two-byte little-endian offset read at 0x3C, plus 4; elsewhere
    // a fixed byte is patched.
    std::ifstream in(plugin(3), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
#if defined(_WIN32)
    const size_t machine = size_t(uint8_t(bytes[0x3C]) | uint8_t(bytes[0x3D]) << 8) + 4;
    bytes[machine] = char(0x64);
    bytes[machine + 1] = char(0x86);
#else
    bytes[18] = 62;
#endif
    write_text(wide, bytes);
  }
  const std::string missing = dir.file("missing.sem");
  const std::string missing_wav = dir.file("missing.wav");
  // Its parent directory does not exist, so the output cannot be created.
  const std::string nowhere = dir.file("no-such-dir/out.wav");
  // The path comes from a compile-time definition.
  const std::string not_a_module = SEMHOST_NOT_A_MODULE;
  const std::string ring3 = plugin(3);

  // In these cases exit code 2 marks mistakes in the command line, source texts included. Exit
  // code 1 marks failures with files, inputs or the render.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> message;  // every part must appear in the error output
    int code;
  };
  const std::vector<Case> cases = {
      // command line
      {{}, {"no command given"}, 2},
      {{"play", ring3}, {"unknown command 'play'"}, 2},
      {{"info"}, {"info needs a module file"}, 2},
      {{"info", ring3, "extra"}, {"unexpected argument 'extra'"}, 2},
      {{"render", ring3, "-o", out, "--volume", "3"}, {"unknown option '--volume'"}, 2},
      {{"render", ring3, "-o", out, "--rate"}, {"option --rate needs a value"}, 2},
      {{"render", ring3, "--input", "A=silence"}, {"render needs an output file"}, 2},
      {{"render", ring3, "-o", out, "--rate", "0"}, {"--rate '0' is not a sample rate"}, 2},
      {{"render", ring3, "-o", out, "--rate", "44.1q"}, {"--rate '44.1q'"}, 2},
      {{"render", ring3, "-o", out, "--rate", "44.1001k"}, {"--rate '44.1001k'"}, 2},
      {{"render", ring3, "-o", out, "--block", "0"}, {"--block '0' is not a block size"}, 2},
      {{"render", ring3, "-o", out, "--block", "99999999"}, {"--block '99999999'"}, 2},
      {{"render", ring3, "-o", out, "--seconds", "-1"}, {"--seconds '-1' is not a length"}, 2},
      {{"render", ring3, "-o", out, "--samples", "1.5"}, {"--samples '1.5' is not a length"}, 2},
      {{"render", ring3, "-o", out, "--seconds", "1", "--samples", "5"}, {"not both"}, 2},
      {{"render", ring3, "-o", out, "--rate", "8000", "--rate", "8000"},
       {"option --rate is given twice"}, 2},
      {{"render", ring3, "-o", out, "--input", "A"}, {"write --input PIN=SOURCE"}, 2},
      {{"render", ring3, "-o", out, "--input", "A=sine:fast"}, {"'sine:fast' is not a sine"}, 2},
      {{"render", ring3, "-o", out, "--input", "A=sine:-5"}, {"'sine:-5' is not a sine"}, 2},
      {{"render", ring3, "-o", out, "--input", "A=const:"}, {"'const:' is not a constant"}, 2},
      {{"render", ring3, "-o", out, "--input", "A=const:1e99"}, {"is not a constant"}, 2},
      {{"render", ring3, "-o", out, "-i", "A=silence", "-i", "A=silence"},
       {"input A is given twice"}, 2},
      // the module file
      {{"info", missing}, {missing + ": no such file"}, 1},
      {{"render", missing, "-o", out}, {missing + ": no such file"}, 1},
      {{"info", dir.file("")}, {"is a directory"}, 1},
      {{"info", text}, {text + ": cannot load: not a"}, 1},
      {{"info", wide}, {wide + ": cannot load: not a 32-bit x86 library"}, 1},
      {{"render", not_a_module, "-o", out}, {not_a_module + ": not a module"}, 1},
      // inputs
      {{"render", ring3, "-o", out, "--input", "Z=silence"},
       {"unknown input 'Z'", ring3, "A, B, C"}, 1},
      {{"render", ring3, "-o", out, "--input", "Out=silence"}, {"unknown input 'Out'"}, 1},
      {{"render", ring3, "-o", out, "--input", "a=silence"}, {"unknown input 'a'"}, 1},
      {{"render", ring3, "-o", out, "--input", "A=" + missing_wav},
       {missing_wav + ": cannot open"}, 1},
      {{"render", ring3, "-o", out, "--input", "A=" + bad_wav},
       {bad_wav + ": malformed WAV: no fmt chunk"}, 1},
      {{"render", ring3, "-o", out, "--input", "A=" + deep_wav},
       {deep_wav + ": unsupported WAV: 24-bit PCM"}, 1},
      {{"render", ring3, "-o", out, "--input", "A=" + stereo},
       {stereo + ": has 2 channels; an input takes a mono file"}, 1},
      {{"render", ring3, "-o", out, "--rate", "48000", "--input", "A=" + at_8k},
       {at_8k + ": its sample rate of 8000 Hz differs from the render's 48000 Hz"}, 1},
      {{"render", ring3, "-o", out, "--input", "A=" + at_8k, "--input", "B=" + stereo},
       {stereo + ": has 2 channels"}, 1},
      {{"render", ring3, "-o", out, "--input", "A=" + empty}, {"nothing to render"}, 1},
      {{"render", ring3, "-o", out, "--input", "A=" + bell_wav},
       {bell_wav + ": malformed WAV: chunk '\\x07\\x00ab' runs past the end"}, 1},
      {{"render", ring3, "-o", out, "--input", "A=square:440"},
       {"unknown source kind 'square'", "sine:FREQ[:LEVEL]"}, 2},
      {{"render", ring3, "-o", out, "--input", "A=noise"}, {"unknown source kind 'noise'"}, 2},
      {{"render", ring3, "-o", out, "-q=1"}, {"unknown option '-q=1'"}, 2},
      {{"render", ring3, "-o", out, "--quiet=yes"}, {"option --quiet takes no value"}, 2},
      {{"render", ring3, "-o", out, "--seconds", "1:75"}, {"--seconds '1:75' is not a length"}, 2},
      {{"render", ring3, "-o", "-", "--input", "A=" + missing_wav},
       {missing_wav + ": cannot open"}, 1},
      {{"render", ring3, "-o", out, "--seconds", "100000000"}, {"too long"}, 1},
      // the output
      {{"render", ring3, "-o", at_8k, "--input", "A=" + at_8k},
       {at_8k + ": is also an input file"}, 1},
      {{"render", module_copy, "-o", module_copy}, {module_copy + ": is the module file itself"}, 1},
      {{"render", ring3, "-o", nowhere}, {nowhere + ": cannot write"}, 1},
      {{"render", ring3, "-o", dir.file("")}, {"is a directory"}, 1},
  };

  // The snapshot is taken once, after every fixture file exists and before any case runs.
  const Snapshot before = dir.snapshot();
  for (const Case& c : cases) {
    std::string command;
    for (const std::string& arg : c.args) command += " " + arg;
    // SCOPED_TRACE adds the full command line to every failure in this iteration.
    SCOPED_TRACE("semhost" + command);
    const Outcome run = invoke(c.args);
    EXPECT_EQ(run.code, c.code) << run.err;
    // rfind with position 0 is a starts-with test: every message begins with "semhost: ".
    EXPECT_EQ(run.err.rfind("semhost: ", 0), 0u) << run.err;
    for (const std::string& part : c.message) EXPECT_TRUE(has(run.err, part)) << run.err;
    // Only printable bytes and newlines may reach the error stream. File names and chunk ids with
    // control bytes must therefore arrive escaped, as in the bell.wav case.
    for (char ch : run.err)
      EXPECT_TRUE(ch == '\n' || (static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7F))
          << "a raw byte in: " << run.err;
    // A failed command writes nothing to standard output, even with -o -.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(dir.snapshot(), before);
  }
}

// Help for every command, the version, and usage mistakes, in every form.
TEST(SemhostHelp, EveryFormOfHelpAndVersion) {
  // out_starts is a required prefix of standard output, and an empty one always matches. An empty
  // err_has matches any error output.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out_starts, err_has;
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, "semhost " SEMHOST_VERSION "\n", ""},
      {{"render", "--help"}, 0, "usage: semhost render FILE.sem -o OUT.wav", ""},
      {{"render", "-h"}, 0, "usage: semhost render", ""},
      {{"render", "x.sem", "-o", "out.wav", "--help"}, 0, "usage: semhost render", ""},
      {{"help", "render"}, 0, "usage: semhost render", ""},
      {{"info", "--help"}, 0, "usage: semhost info FILE.sem", ""},
      {{"help", "info"}, 0, "usage: semhost info FILE.sem", ""},
      {{"help"}, 0, "usage: semhost COMMAND", ""},
      {{"--help"}, 0, "usage: semhost COMMAND", ""},
      {{"help", "play"}, 2, "", "unknown command 'play'"},
      {{"help", "render", "info"}, 2, "", "help takes one command name"},
      {{"--version", "x"}, 2, "", "--version takes no arguments"},
      {{"render", "--bogus"}, 2, "", "see 'semhost help render'"},
      {{"bogus"}, 2, "", "see 'semhost help'"},
  };
  for (const Case& c : cases) {
    std::string command;
    for (const std::string& arg : c.args) command += " " + arg;
    SCOPED_TRACE("semhost" + command);
    const Outcome run = invoke(c.args);
    EXPECT_EQ(run.code, c.code) << run.err;
    EXPECT_EQ(run.out.rfind(c.out_starts, 0), 0u) << run.out;
    EXPECT_TRUE(has(run.err, c.err_has)) << run.err;
    // Successful help and version runs must leave the error stream empty.
    if (c.code == 0) {
      EXPECT_EQ(run.err, "");
    }
  }
}

TEST(SemhostHelp, PrintsUsageAndSucceeds) {
  const Outcome run = invoke({"help"});
  EXPECT_EQ(run.code, 0);
  // The general help must show render's usage and the source forms.
  EXPECT_TRUE(has(run.out, "semhost render FILE.sem -o OUT.wav")) << run.out;
  EXPECT_TRUE(has(run.out, "sine:FREQ[:LEVEL]")) << run.out;
}
