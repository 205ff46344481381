// WAV reading (16-bit PCM, 32-bit float, plain and extensible headers) and
// 32-bit float writing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

#include "render/wav.h"

namespace fs = std::filesystem;

namespace {

// ---- Building WAV images by hand --------------------------------------

typedef std::vector<unsigned char> Bytes;

// Little-endian, as every RIFF field is: put16(b, 0x1234) appends 0x34 then 0x12.
void put16(Bytes* b, uint16_t v) {
  b->push_back(uint8_t(v));
  b->push_back(uint8_t(v >> 8));
}
// Little-endian as well: 0x12345678 appends 78 56 34 12.
void put32(Bytes* b, uint32_t v) {
  for (int s = 0; s < 32; s += 8) b->push_back(uint8_t(v >> s));
}
// Appends the characters without the terminating NUL, so put_text(b, "RIFF") adds exactly the four
// bytes of a chunk ID.
void put_text(Bytes* b, const char* text) {
  for (size_t i = 0; i < std::strlen(text); ++i) b->push_back(uint8_t(text[i]));
}

// The size field holds the body's length without the pad byte. With pad true, an odd body gets one
// zero byte after it, so a 3-byte body makes an 8 + 3 + 1 = 12-byte chunk. The id must be four
// characters.
Bytes chunk(const char* id, const Bytes& body, bool pad = true) {
  Bytes c;
  put_text(&c, id);
  put32(&c, uint32_t(body.size()));
  c.insert(c.end(), body.begin(), body.end());
  if (pad && body.size() % 2) c.push_back(0);
  return c;
}

// The 16-byte fmt body. Block align defaults to channels × bits / 8, so 2 channels of 16 bits give
// 4, and the byte rate is rate × align. Passing block_align lets a test write a value that
// disagrees with the other fields.
Bytes fmt_body(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
               int block_align = -1) {
  const uint16_t align = block_align >= 0 ? uint16_t(block_align) : uint16_t(channels * bits / 8);
  Bytes b;
  put16(&b, tag);
  put16(&b, channels);
  put32(&b, rate);
  put32(&b, rate * align);
  put16(&b, align);
  put16(&b, bits);
  return b;
}

// WAVE_FORMAT_EXTENSIBLE with the standard GUID of `sub_format`.
Bytes extensible_fmt_body(uint16_t sub_format, uint16_t channels, uint32_t rate, uint16_t bits) {
  // Starts from a plain body with tag 0xFFFE, then the extension size 22 for the 22 bytes that
  // follow: valid bits, channel mask, and a 16-byte sub-format made of the 2-byte sub_format and
  // 14 fixed bytes.
  Bytes b = fmt_body(0xFFFE, channels, rate, bits);
  put16(&b, 22);
  put16(&b, bits);   // valid bits
  put32(&b, 0x4);    // channel mask
  put16(&b, sub_format);
  const unsigned char tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                  0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  b.insert(b.end(), tail, tail + 14);
  return b;
}

// Each sample goes out as its two's-complement 16-bit pattern, so -1 becomes FF FF.
Bytes pcm16_data(std::initializer_list<int16_t> samples) {
  Bytes b;
  for (int16_t s : samples) put16(&b, uint16_t(s));
  return b;
}

// Copies each float's bit pattern, so signed zeros, denormals and NaN payloads reach the bytes
// unchanged.
Bytes float_data(std::initializer_list<float> samples) {
  Bytes b;
  for (float s : samples) {
    uint32_t bits;
    std::memcpy(&bits, &s, 4);
    put32(&b, bits);
  }
  return b;
}

// RIFF/WAVE around the chunks, with a correct size field unless given.
Bytes riff(const std::vector<Bytes>& chunks, long size_field = -1) {
  // Chunks are laid end to end as given. The default size field counts "WAVE" plus the chunks;
  // size_field lets a test write a wrong one.
  Bytes body;
  for (const Bytes& c : chunks) body.insert(body.end(), c.begin(), c.end());
  Bytes b;
  put_text(&b, "RIFF");
  put32(&b, size_field >= 0 ? uint32_t(size_field) : uint32_t(4 + body.size()));
  put_text(&b, "WAVE");
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// A mono 16-bit PCM file at 8000 Hz holding the given samples.
Bytes mono16(std::initializer_list<int16_t> samples) {
  return riff({chunk("fmt ", fmt_body(1, 1, 8000, 16)), chunk("data", pcm16_data(samples))});
}

// ---- A directory of its own for each test ---------------------------------

class ScratchDir {
 public:
  // Each instance makes a fresh directory under the system temp directory, named with a random
  // number.
  ScratchDir() {
    std::random_device random;
    m_path = fs::temp_directory_path() / ("wav_test_" + std::to_string(random()));
    fs::create_directories(m_path);
  }
  // Removes the directory and all it holds. The error_code overload reports failure through ec
  // instead of throwing, so a failed clean-up does not throw out of the destructor.
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
  }
  std::string file(const std::string& name) const { return (m_path / name).string(); }
  // Counts direct entries only. The writer tests use it to see that no temporary or partial file
  // is left beside the target.
  size_t entries() const {
    return size_t(std::distance(fs::directory_iterator(m_path), fs::directory_iterator()));
  }

 private:
  fs::path m_path;
};

// The stream is a temporary, so it is closed and flushed at the end of the statement, before the
// file is read.
void write_bytes(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              std::streamsize(bytes.size()));
}

// istreambuf_iterator reads raw bytes, whitespace included.
Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The inverse of put32 and put16, used to check header fields of written files.
uint32_t at32(const Bytes& b, size_t offset) {
  return uint32_t(b[offset]) | uint32_t(b[offset + 1]) << 8 | uint32_t(b[offset + 2]) << 16 |
         uint32_t(b[offset + 3]) << 24;
}
uint16_t at16(const Bytes& b, size_t offset) { return uint16_t(b[offset] | b[offset + 1] << 8); }

// Compares representations, because == calls -0.0f equal to 0.0f and a NaN unequal to itself.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, 4) == 0; }

}  // namespace

// ---- Reading ----------------------------------------------------------------

TEST(WavRead, Pcm16ScalesByOneOver32768) {
  wav::Audio audio;
  std::string reason;
  // Samples are divided by 32768: 16384 gives 0.5, -32768 gives exactly -1, and 32767 stays just
  // under 1. Every expected value is exact in float, so EXPECT_EQ can compare them.
  ASSERT_TRUE(wav::parse(mono16({0, 1, -1, 16384, 32767, -32768}), &audio, &reason)) << reason;
  EXPECT_EQ(audio.sample_rate, 8000u);
  EXPECT_EQ(audio.channels, 1);
  const std::vector<float> expected = {0.0f, 1.0f / 32768, -1.0f / 32768, 0.5f,
                                       32767.0f / 32768, -1.0f};
  EXPECT_EQ(audio.samples, expected);
}

TEST(WavRead, FloatSamplesKeepEveryBit) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float denormal = std::numeric_limits<float>::denorm_min();
  // Format tag 3 is IEEE float. The NaN is checked only with isnan; the signed zero and the
  // denormal are checked bit for bit.
  const Bytes file = riff({chunk("fmt ", fmt_body(3, 1, 48000, 32)),
                           chunk("data", float_data({-0.0f, denormal, 1e30f, nan, -2.5f}))});
  wav::Audio audio;
  std::string reason;
  ASSERT_TRUE(wav::parse(file, &audio, &reason)) << reason;
  ASSERT_EQ(audio.samples.size(), 5u);
  EXPECT_TRUE(same_bits(audio.samples[0], -0.0f));
  EXPECT_TRUE(same_bits(audio.samples[1], denormal));
  EXPECT_EQ(audio.samples[2], 1e30f);
  EXPECT_TRUE(std::isnan(audio.samples[3]));
  EXPECT_EQ(audio.samples[4], -2.5f);
}

TEST(WavRead, StereoStaysInterleaved) {
  const Bytes file = riff({chunk("fmt ", fmt_body(1, 2, 44100, 16)),
                           chunk("data", pcm16_data({16384, -16384, 8192, -8192}))});
  wav::Audio audio;
  std::string reason;
  ASSERT_TRUE(wav::parse(file, &audio, &reason)) << reason;
  EXPECT_EQ(audio.channels, 2);
  // frames() counts samples per channel: four interleaved samples over two channels make two
  // frames.
  EXPECT_EQ(audio.frames(), 2u);
  EXPECT_EQ(audio.samples, (std::vector<float>{0.5f, -0.5f, 0.25f, -0.25f}));
}

TEST(WavRead, ExtensibleHeadersOfBothFormats) {
  wav::Audio pcm, floats;
  std::string reason;
  // Sub-format 1 is PCM and 3 is float, as with plain format tags; -16384 scales to -0.5.
  ASSERT_TRUE(wav::parse(riff({chunk("fmt ", extensible_fmt_body(1, 1, 22050, 16)),
                               chunk("data", pcm16_data({-16384}))}),
                         &pcm, &reason))
      << reason;
  EXPECT_EQ(pcm.samples, std::vector<float>{-0.5f});
  EXPECT_EQ(pcm.sample_rate, 22050u);
  ASSERT_TRUE(wav::parse(riff({chunk("fmt ", extensible_fmt_body(3, 1, 22050, 32)),
                               chunk("data", float_data({0.125f}))}),
                         &floats, &reason))
      << reason;
  EXPECT_EQ(floats.samples, std::vector<float>{0.125f});
}

// Real files carry other chunks, odd-sized ones padded, in any order, and
// streaming writers leave the RIFF size wrong.
TEST(WavRead, WalksPastOtherChunksAndTrustsTheFileLength) {
  Bytes odd_body;
  put_text(&odd_body, "abc");  // odd size: one pad byte follows
  // Data comes before fmt, and an odd-sized LIST with its pad byte comes before both, so the
  // parser must walk every chunk header in turn.
  const std::vector<Bytes> chunks = {chunk("LIST", odd_body), chunk("data", pcm16_data({16384})),
                                     chunk("fmt ", fmt_body(1, 1, 8000, 16))};
  // riff(chunks, 0) writes a RIFF size of 0, so only the real length of the bytes can bound the
  // walk; the one trailing byte is too short to be a chunk header.
  Bytes file = riff(chunks, 0);
  file.push_back(0x55);  // trailing bytes too few for a chunk header
  wav::Audio audio;
  std::string reason;
  ASSERT_TRUE(wav::parse(file, &audio, &reason)) << reason;
  EXPECT_EQ(audio.samples, std::vector<float>{0.5f});
}

TEST(WavRead, EmptyDataChunkIsNoSamples) {
  wav::Audio audio;
  std::string reason;
  // A data chunk of zero bytes is a valid file with no samples, not an error.
  ASSERT_TRUE(wav::parse(mono16({}), &audio, &reason)) << reason;
  EXPECT_TRUE(audio.samples.empty());
}

TEST(WavRead, MalformedAndUnsupportedFilesSayWhy) {
  // Twelve bytes is less than the sixteen a fmt body holds.
  Bytes short_fmt = fmt_body(1, 1, 8000, 16);
  short_fmt.resize(12);
  Bytes extensible_unknown = extensible_fmt_body(1, 1, 8000, 16);
  // Flipping the last byte of the sub-format GUID leaves one the parser cannot recognise.
  extensible_unknown.back() ^= 0xFF;
  Bytes not_wave = mono16({1});
  // Bytes 8 to 11 hold "WAVE"; with "AVI " there, the file is still RIFF but not WAVE.
  std::memcpy(not_wave.data() + 8, "AVI ", 4);
  // mono16({1, 2}) ends with a 4-byte data chunk, so after the cut 3 bytes remain, the numbers in
  // the expected reason.
  Bytes long_data = mono16({1, 2});
  long_data.resize(long_data.size() - 1);  // the data chunk loses its last byte
  const Bytes fmt16 = chunk("fmt ", fmt_body(1, 1, 8000, 16));
  Bytes cut_list = riff({fmt16, chunk("data", {}), chunk("LIST", {1, 2, 3, 4})});
  // The 4-byte LIST chunk is last, so cutting 2 bytes leaves its header promising more than the
  // file holds, while fmt and data before it are complete.
  cut_list.resize(cut_list.size() - 2);

  struct Case {
    const char* what;
    Bytes file;
    const char* reason;
  };
  // Each expected reason need only appear inside the full message. ADPCM uses tag 2 with a block
  // align of 256. The block-align case gives 2 where 2 channels of 16 bits need 4. A 3-byte data
  // chunk is not a whole number of 2-byte mono frames.
  const std::vector<Case> cases = {
      {"empty", {}, "not a WAV file"},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!'}, "not a WAV file"},
      {"RIFF of another kind", not_wave, "not a WAV file"},
      {"no fmt", riff({chunk("data", pcm16_data({1}))}), "no fmt chunk"},
      {"no data", riff({fmt16}), "no data chunk"},
      {"short fmt", riff({chunk("fmt ", short_fmt), chunk("data", pcm16_data({1}))}),
       "fmt chunk is too short"},
      {"data cut short", long_data, "data chunk declares 4 bytes but the file holds 3"},
      {"other chunk cut short", cut_list, "chunk 'LIST' runs past the end of the file"},
      {"8-bit PCM", riff({chunk("fmt ", fmt_body(1, 1, 8000, 8)), chunk("data", {1})}),
       "unsupported WAV: 8-bit PCM"},
      {"24-bit PCM", riff({chunk("fmt ", fmt_body(1, 1, 8000, 24)), chunk("data", {1, 2, 3})}),
       "unsupported WAV: 24-bit PCM"},
      {"64-bit float", riff({chunk("fmt ", fmt_body(3, 1, 8000, 64)), chunk("data", Bytes(8))}),
       "unsupported WAV: 64-bit float"},
      {"ADPCM", riff({chunk("fmt ", fmt_body(2, 1, 8000, 4, 256)), chunk("data", Bytes(256))}),
       "unsupported WAV: format tag 2"},
      {"unknown extensible", riff({chunk("fmt ", extensible_unknown), chunk("data", Bytes(2))}),
       "unknown sub-format"},
      {"no channels", riff({chunk("fmt ", fmt_body(1, 0, 8000, 16)), chunk("data", Bytes(2))}),
       "no channels"},
      {"rate 0", riff({chunk("fmt ", fmt_body(1, 1, 0, 16)), chunk("data", Bytes(2))}),
       "sample rate of 0"},
      {"block align", riff({chunk("fmt ", fmt_body(1, 2, 8000, 16, 2)), chunk("data", Bytes(4))}),
       "block align 2 does not fit 2 channels of 16 bits"},
      {"partial frame", riff({fmt16, chunk("data", Bytes(3))}), "ends inside a frame"},
  };
  // Fresh audio and reason for each case, so a message left by an earlier case cannot satisfy the
  // search.
  for (const Case& c : cases) {
    wav::Audio audio;
    std::string reason;
    EXPECT_FALSE(wav::parse(c.file, &audio, &reason)) << c.what;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.what << ": " << reason;
  }
}

TEST(WavRead, FileErrorsNameTheFile) {
  ScratchDir dir;
  wav::Audio audio;
  std::string error;
  const std::string missing = dir.file("missing.wav");
  EXPECT_FALSE(wav::read_file(missing, &audio, &error));
  // Only the prefix is fixed: position 0 means the message starts with the path and "cannot open",
  // whatever system text follows.
  EXPECT_EQ(error.find(missing + ": cannot open: "), 0u) << error;

  const std::string text = dir.file("notes.wav");
  write_bytes(text, Bytes{'n', 'o', 't', 'e', 's', ' ', 'o', 'n', ' ', 'a', ' ', 'w', 'a', 'v'});
  EXPECT_FALSE(wav::read_file(text, &audio, &error));
  // Matched whole: the path, then the parse reason for bytes with no RIFF/WAVE header.
  EXPECT_EQ(error, text + ": not a WAV file: no RIFF/WAVE header");
}

// ---- Reading as the render does: a run at a time -----------------------------

namespace {

// Bytes that can be read once, front to back, as from a pipe: every seek fails.
class PipeBuffer : public std::streambuf {
 public:
  // The buffer owns a copy of the bytes and exposes them as its whole get area. With no seek
  // overrides, std::streambuf's default seekoff and seekpos report failure, and at the end of the
  // area the default underflow reports end of file.
  explicit PipeBuffer(const Bytes& bytes) : m_bytes(bytes) {
    char* begin = reinterpret_cast<char*>(m_bytes.data());
    setg(begin, begin, begin + m_bytes.size());
  }

 private:
  Bytes m_bytes;
};

// Every sample of the reader in runs of `run` samples.
std::vector<float> read_in_runs(wav::Reader* reader, size_t run, std::string* error) {
  // Reads until a call returns fewer than run samples. With 1001 samples and runs of 1000, that is
  // 1000 then 1; with runs of 7, it is 143 full runs and then a read that returns 0. A failed read
  // returns an empty vector, which fails the caller's comparison.
  std::vector<float> all, part(run);
  size_t got = 0;
  do {
    if (!reader->read(part.data(), run, &got, error)) return {};
    all.insert(all.end(), part.begin(), part.begin() + std::ptrdiff_t(got));
  } while (got == run);
  return all;
}

}  // namespace

// Files and streams read once give the same samples, in runs of any size.
TEST(WavReader, FilesAndPipesInRunsGiveEverySample) {
  ScratchDir dir;
  std::vector<int16_t> pcm(1001);
  // Values run from -16000 at i = 0 to 21000 at i = 1000 in steps of 37, all within int16_t.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(i * 37 - 16000);
  Bytes data;
  for (int16_t v : pcm) put16(&data, uint16_t(v));
  Bytes odd_body;
  put_text(&odd_body, "abc");
  // fmt precedes data, as a pipe needs. An odd-sized LIST comes before them and a 5000-byte JUNK
  // chunk between them, which a pipe reader must read past rather than seek over.
  const Bytes file = riff({chunk("LIST", odd_body), chunk("fmt ", fmt_body(1, 1, 8000, 16)),
                           chunk("JUNK", Bytes(5000)), chunk("data", data)});
  const std::string path = dir.file("in.wav");
  write_bytes(path, file);
  std::vector<float> expected;
  for (int16_t v : pcm) expected.push_back(float(v) / 32768.0f);

  // Runs of 1 and 7 cover the data in many reads, 1000 leaves a last run of 1, and 5000 is larger
  // than all 1001 samples.
  for (size_t run : {1, 7, 64, 1000, 5000}) {
    std::string error;
    wav::Reader from_file;
    ASSERT_TRUE(from_file.open(path, &error)) << error;
    EXPECT_EQ(from_file.frames(), pcm.size());
    EXPECT_EQ(from_file.sampleRate(), 8000u);
    EXPECT_EQ(read_in_runs(&from_file, run, &error), expected) << "file, runs of " << run << error;

    // A fresh pipe each round, since each can be read only once.
    PipeBuffer buffer(file);
    std::istream pipe(&buffer);
    wav::Reader from_pipe;
    ASSERT_TRUE(from_pipe.openStream(pipe, "standard input", &error)) << error;
    EXPECT_EQ(from_pipe.frames(), pcm.size());
    EXPECT_EQ(read_in_runs(&from_pipe, run, &error), expected) << "pipe, runs of " << run << error;
  }

  // Seeking: anywhere in a file, forward only in a pipe.
  std::string error;
  wav::Reader from_file;
  ASSERT_TRUE(from_file.open(path, &error)) << error;
  float sample = 0;
  size_t got = 0;
  // Forward and backward seeks in a file: 900, then back to 3, then the last frame, 1000.
  for (uint64_t frame : {900, 3, 1000}) {
    ASSERT_TRUE(from_file.seek(frame, &error)) << error;
    ASSERT_TRUE(from_file.read(&sample, 1, &got, &error)) << error;
    EXPECT_EQ(sample, expected[frame]) << frame;
  }
  PipeBuffer buffer(file);
  std::istream pipe(&buffer);
  wav::Reader from_pipe;
  ASSERT_TRUE(from_pipe.openStream(pipe, "standard input", &error)) << error;
  ASSERT_TRUE(from_pipe.seek(500, &error)) << error;
  ASSERT_TRUE(from_pipe.read(&sample, 1, &got, &error)) << error;
  EXPECT_EQ(sample, expected[500]);
  // After reading frame 500 the pipe stands at 501, so frame 10 lies behind it and the seek must
  // fail.
  EXPECT_FALSE(from_pipe.seek(10, &error));
}

// What a pipe cannot show before its data is read: the chunks must come in
// order, and a data chunk cut short fails the read that reaches its end.
TEST(WavReader, PipesSayWhatIsWrongWhenTheyGetThere) {
  const Bytes fmt16 = chunk("fmt ", fmt_body(1, 1, 8000, 16));
  Bytes cut_data = riff({fmt16, chunk("data", pcm16_data({1, 2, 3, 4}))});
  // The data chunk declares 8 bytes and, as the last chunk, keeps 5 after 3 are cut.
  cut_data.resize(cut_data.size() - 3);
  Bytes cut_list = riff({chunk("LIST", Bytes(100)), fmt16, chunk("data", pcm16_data({1}))});
  // 12 bytes of RIFF header, 8 of LIST header and 50 of its 100-byte body, so the bytes end inside
  // LIST.
  cut_list.resize(12 + 8 + 50);

  struct Case {
    const char* what;
    Bytes file;
    const char* at_open;  // "" when the header reads
    const char* at_read;
  };
  const std::vector<Case> cases = {
      {"data before fmt", riff({chunk("data", pcm16_data({1})), fmt16}),
       "standard input: malformed WAV: no fmt chunk before the data chunk", ""},
      {"no data", riff({fmt16}), "standard input: malformed WAV: no data chunk", ""},
      {"another chunk cut short", cut_list,
       "standard input: malformed WAV: chunk 'LIST' runs past the end of the file", ""},
      {"data cut short", cut_data, "",
       "standard input: malformed WAV: the data chunk declares 8 bytes but the file holds 5"},
  };
  for (const Case& c : cases) {
    PipeBuffer buffer(c.file);
    std::istream pipe(&buffer);
    wav::Reader reader;
    std::string error;
    const bool opened = reader.openStream(pipe, "standard input", &error);
    // An empty at_open means the header must read and the failure must come from read.
    if (*c.at_open != '\0') {
      EXPECT_FALSE(opened) << c.what;
      EXPECT_EQ(error, c.at_open) << c.what;
      continue;
    }
    ASSERT_TRUE(opened) << c.what << ": " << error;
    std::vector<float> samples(10);
    size_t got = 0;
    // Asking for 10 samples reaches past the 5 data bytes present, so this read is the one that
    // fails; each message starts with the name given to openStream.
    EXPECT_FALSE(reader.read(samples.data(), samples.size(), &got, &error)) << c.what;
    EXPECT_EQ(error, c.at_read) << c.what;
  }
}

// The largest data chunk the format allows, nearly 4 GiB, read at its
// start and at its end, past every 32-bit offset. The file is sparse: the
// samples between cost no disk.
TEST(WavReader, FourGibibytesOfDataReadAtBothEnds) {
  ScratchDir dir;
  const std::string path = dir.file("huge.wav");
  // A multiple of 4, so the data holds 0x3FFFFFFE whole mono float frames.
  const uint32_t data_size = 0xFFFFFFF8u;
  // head is 44 bytes: the RIFF header and fmt chunk from riff(), then a bare data header added by
  // hand. Its RIFF size counts only the fmt chunk, since riff() never saw the data.
  Bytes head = riff({chunk("fmt ", fmt_body(3, 1, 48000, 32))});
  put_text(&head, "data");
  put32(&head, data_size);
  const Bytes first = float_data({0.25f, -0.5f}), last = float_data({0.125f, -1.0f});
  {
    std::ofstream out(fs::path(path), std::ios::binary);
    out.write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size()));
    out.write(reinterpret_cast<const char*>(first.data()), std::streamsize(first.size()));
    // Writing at the last 8 bytes of the data extends the file; nothing is written between first
    // and last.
    out.seekp(std::streamoff(head.size()) + std::streamoff(data_size) - 8);
    out.write(reinterpret_cast<const char*>(last.data()), std::streamsize(last.size()));
    ASSERT_TRUE(out.good());
  }
  // The size must be exactly header plus declared data, which shows the last write landed at the
  // very end.
  ASSERT_EQ(fs::file_size(path), uint64_t(head.size()) + data_size);

  wav::Reader reader;
  std::string error;
  ASSERT_TRUE(reader.open(path, &error)) << error;
  EXPECT_EQ(reader.frames(), data_size / 4);
  float samples[2] = {};
  size_t got = 0;
  ASSERT_TRUE(reader.read(samples, 2, &got, &error)) << error;
  EXPECT_EQ(samples[0], 0.25f);
  EXPECT_EQ(samples[1], -0.5f);
  // frames - 2 is the first of the two floats written last.
  ASSERT_TRUE(reader.seek(reader.frames() - 2, &error)) << error;
  ASSERT_TRUE(reader.read(samples, 2, &got, &error)) << error;
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(samples[0], 0.125f);
  EXPECT_EQ(samples[1], -1.0f);
  // A read at the end succeeds with got 0 rather than failing.
  ASSERT_TRUE(reader.read(samples, 2, &got, &error)) << error;
  EXPECT_EQ(got, 0u);  // the end
}

// ---- Writing ----------------------------------------------------------------

TEST(WavWrite, FloatFileReadsBackBitForBit) {
  ScratchDir dir;
  wav::Audio audio;
  audio.sample_rate = 96000;
  audio.channels = 2;
  // Signed zero, the smallest denormal, a value near the float maximum and the inexact 0.1, as two
  // channels of three frames, compared bit for bit after reading back.
  audio.samples = {-0.0f, std::numeric_limits<float>::denorm_min(), 3.0e38f, -1.0f, 0.1f, 7.0f};
  std::string error;
  const std::string path = dir.file("out.wav");
  ASSERT_TRUE(wav::write_float_file(path, audio, &error)) << error;
  wav::Audio back;
  ASSERT_TRUE(wav::read_file(path, &back, &error)) << error;
  EXPECT_EQ(back.sample_rate, 96000u);
  EXPECT_EQ(back.channels, 2);
  ASSERT_EQ(back.samples.size(), audio.samples.size());
  for (size_t i = 0; i < audio.samples.size(); ++i)
    EXPECT_TRUE(same_bits(back.samples[i], audio.samples[i])) << i;
}

// What other readers rely on: the sizes and the format fields.
TEST(WavWrite, HeaderFieldsOfAFloatFile) {
  ScratchDir dir;
  wav::Audio audio;
  audio.sample_rate = 48000;
  audio.channels = 1;
  audio.samples = {0.5f, -0.5f, 0.25f};
  std::string error;
  const std::string path = dir.file("out.wav");
  ASSERT_TRUE(wav::write_float_file(path, audio, &error)) << error;
  const Bytes file = read_bytes(path);
  // 58 header bytes (12 of RIFF/WAVE, 8 + 18 of fmt, 8 + 4 of fact and 8 of the data header), then
  // 3 floats of 4 bytes each.
  ASSERT_EQ(file.size(), 58u + 12u);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "RIFF");
  // The RIFF size excludes its own 8-byte header: 70 - 8 = 62.
  EXPECT_EQ(at32(file, 4), file.size() - 8);
  EXPECT_EQ(std::string(file.begin() + 8, file.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(at32(file, 16), 18u);       // fmt size, with the extension size
  EXPECT_EQ(at16(file, 20), 3);         // IEEE float
  EXPECT_EQ(at16(file, 22), 1);         // channels
  EXPECT_EQ(at32(file, 24), 48000u);    // rate
  EXPECT_EQ(at32(file, 28), 192000u);   // bytes per second
  EXPECT_EQ(at16(file, 32), 4);         // block align
  EXPECT_EQ(at16(file, 34), 32);        // bits
  EXPECT_EQ(at16(file, 36), 0);         // extension size
  // fact starts at byte 38; its size field at 42 is not checked, its frame count at 46 is.
  EXPECT_EQ(std::string(file.begin() + 38, file.begin() + 42), "fact");
  EXPECT_EQ(at32(file, 46), 3u);        // frames
  EXPECT_EQ(std::string(file.begin() + 50, file.begin() + 54), "data");
  EXPECT_EQ(at32(file, 54), 12u);
}

TEST(WavWrite, StreamedBlocksMakeOneFile) {
  ScratchDir dir;
  const std::string path = dir.file("blocks.wav");
  wav::FloatWriter writer;
  std::string error;
  // Declared as mono at 8000 Hz with 5 samples; writes of 3 and 2 fill it exactly, so finish
  // succeeds.
  ASSERT_TRUE(writer.open(path, 1, 8000, 5, &error)) << error;
  const float first[] = {1, 2, 3}, second[] = {4, 5};
  ASSERT_TRUE(writer.write(first, 3, &error)) << error;
  ASSERT_TRUE(writer.write(second, 2, &error)) << error;
  ASSERT_TRUE(writer.finish(&error)) << error;
  wav::Audio back;
  ASSERT_TRUE(wav::read_file(path, &back, &error)) << error;
  EXPECT_EQ(back.samples, (std::vector<float>{1, 2, 3, 4, 5}));
}

// A file whose header promises samples it does not hold is never left behind.
TEST(WavWrite, IncompleteFilesAreRemoved) {
  ScratchDir dir;
  const float samples[] = {1, 2, 3};
  std::string error;
  {
    // Destroyed after 1 of its 3 samples, without finish.
    wav::FloatWriter abandoned;
    ASSERT_TRUE(abandoned.open(dir.file("abandoned.wav"), 1, 8000, 3, &error));
    ASSERT_TRUE(abandoned.write(samples, 1, &error));
  }
  wav::FloatWriter short_one;
  ASSERT_TRUE(short_one.open(dir.file("short.wav"), 1, 8000, 3, &error));
  ASSERT_TRUE(short_one.write(samples, 2, &error));
  // Finishing after 2 of the 3 declared samples fails.
  EXPECT_FALSE(short_one.finish(&error));
  EXPECT_NE(error.find("fewer samples"), std::string::npos) << error;

  wav::FloatWriter long_one;
  ASSERT_TRUE(long_one.open(dir.file("long.wav"), 1, 8000, 2, &error));
  // 3 samples against 2 declared: the write itself fails.
  EXPECT_FALSE(long_one.write(samples, 3, &error));
  EXPECT_NE(error.find("more samples"), std::string::npos) << error;
  // short_one and long_one are still in scope here, so their files are gone after the failing
  // calls, not only when the writers are destroyed; nothing of the abandoned writer remains
  // either.
  EXPECT_EQ(dir.entries(), 0u);
}

TEST(WavWrite, OpenErrorsNameTheFileAndCreateNothing) {
  ScratchDir dir;
  std::string error;
  wav::FloatWriter writer;
  const std::string nowhere = dir.file("no-such-dir/out.wav");
  EXPECT_FALSE(writer.open(nowhere, 1, 8000, 1, &error));
  // A missing parent directory fails at open, and the message starts with the path and "cannot
  // write".
  EXPECT_EQ(error.find(nowhere + ": cannot write: "), 0u) << error;

  wav::FloatWriter too_long;
  const std::string path = dir.file("huge.wav");
  // One frame past the most a mono float file may hold is refused at open, before any file is
  // made.
  EXPECT_FALSE(too_long.open(path, 1, 8000, wav::max_float_frames(1) + 1, &error));
  EXPECT_EQ(error, path + ": cannot write: too long for a WAV file");
  EXPECT_EQ(dir.entries(), 0u);
}

// The file at the path changes only when a writer finishes: an earlier
// file survives a writer that is abandoned or fails, and nothing else is
// left beside it.
TEST(WavWrite, AnEarlierFileSurvivesEveryFailure) {
  ScratchDir dir;
  const std::string path = dir.file("out.wav");
  const std::string earlier = "an earlier render";
  std::ofstream(path, std::ios::binary) << earlier;
  auto contents = [&]() {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const float samples[] = {1, 2, 3};
  struct Case {
    const char* name;
    void (*run)(wav::FloatWriter*, const float*);
  };
  // These runs pass no error string and ignore results; each leaves the writer unfinished or
  // failed.
  const Case cases[] = {
      {"abandoned", [](wav::FloatWriter* w, const float* s) { w->write(s, 1, nullptr); }},
      {"abandoned explicitly",
       [](wav::FloatWriter* w, const float* s) {
         w->write(s, 3, nullptr);
         w->abandon();
       }},
      {"finished short",
       [](wav::FloatWriter* w, const float* s) {
         w->write(s, 2, nullptr);
         w->finish(nullptr);
       }},
      {"written past its length",
       [](wav::FloatWriter* w, const float* s) {
         w->write(s, 3, nullptr);
         w->write(s, 1, nullptr);
       }},
  };
  // The inner scope destroys the writer before the checks, so they see what a destroyed writer
  // leaves.
  for (const Case& c : cases) {
    {
      wav::FloatWriter writer;
      std::string error;
      ASSERT_TRUE(writer.open(path, 1, 8000, 3, &error)) << error;
      c.run(&writer, samples);
    }
    EXPECT_EQ(contents(), earlier) << c.name;
    // One entry: the earlier file, with no temporary left beside it.
    EXPECT_EQ(dir.entries(), 1u) << c.name;
  }
  wav::FloatWriter writer;
  std::string error;
  ASSERT_TRUE(writer.open(path, 1, 8000, 3, &error)) << error;
  ASSERT_TRUE(writer.write(samples, 3, &error)) << error;
  EXPECT_EQ(contents(), earlier);  // not before it finishes
  ASSERT_TRUE(writer.finish(&error)) << error;
  wav::Audio back;
  ASSERT_TRUE(wav::read_file(path, &back, &error)) << error;
  EXPECT_EQ(back.samples, (std::vector<float>{1, 2, 3}));
  // Still one entry after finishing: the new file took the place of the earlier one.
  EXPECT_EQ(dir.entries(), 1u);
}

// A read-only file is not replaced unless asked, also when it turns
// read-only while the new file is being written; when asked, the new file
// is read-only in turn.
TEST(WavWrite, ReadOnlyFilesAreReplacedOnlyWhenAsked) {
  ScratchDir dir;
  const std::string path = dir.file("out.wav");
  const std::string earlier = "an earlier render";
  auto contents = [&]() {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  auto writable = [&]() {
    return (fs::status(path).permissions() & fs::perms::owner_write) != fs::perms::none;
  };
  const float samples[] = {1, 2, 3};
  std::string error;

  std::ofstream(path, std::ios::binary) << earlier;
  // Removing every write bit makes the target read-only for the writer's check.
  fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  wav::FloatWriter refused;
  EXPECT_FALSE(refused.open(path, 1, 8000, 3, &error));
  // Refused at open, before anything is written.
  EXPECT_EQ(error, path + ": is read-only; --force replaces it");

  // Made read-only while the new file is written.
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
  wav::FloatWriter late;
  ASSERT_TRUE(late.open(path, 1, 8000, 3, &error)) << error;
  ASSERT_TRUE(late.write(samples, 3, &error)) << error;
  // Write permission goes away between open and finish, so finish must check again and leave the
  // earlier file untouched.
  fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  EXPECT_FALSE(late.finish(&error));
  EXPECT_EQ(error, path + ": is read-only; --force replaces it");
  EXPECT_EQ(contents(), earlier);
  EXPECT_EQ(dir.entries(), 1u);

  wav::FloatWriter forced;
  // ReadOnlyTarget::replace is what allows a read-only target to be replaced.
  ASSERT_TRUE(forced.open(path, 1, 8000, 3, &error, semhost::ReadOnlyTarget::replace)) << error;
  ASSERT_TRUE(forced.write(samples, 3, &error)) << error;
  ASSERT_TRUE(forced.finish(&error)) << error;
  wav::Audio back;
  ASSERT_TRUE(wav::read_file(path, &back, &error)) << error;
  EXPECT_EQ(back.samples, (std::vector<float>{1, 2, 3}));
  // The replacement is read-only, like the file it replaced.
  EXPECT_FALSE(writable());
  EXPECT_EQ(dir.entries(), 1u);
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);  // for the clean-up
}
