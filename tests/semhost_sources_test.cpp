// The pieces of semhost's command line that turn text into numbers and
// samples: sources, rates, lengths, printable messages, the level meter
// and the progress line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "arguments.h"
#include "render/input_source.h"
#include "render/peak_meter.h"
#include "printable.h"
#include "render/progress.h"

using semhost::InputSource;

namespace {

// Reads the float's four bytes into an integer. memcpy keeps this defined, where casting the
// pointer would break the aliasing rules.
uint32_t float_bits(float x) {
  uint32_t bits;
  std::memcpy(&bits, &x, 4);
  return bits;
}

// Distance in representable floats (same sign assumed near each other).
int64_t ulps_apart(float a, float b) {
  // Equal values return 0 at once. This also makes 0.0f and -0.0f count as equal, though their bit
  // patterns differ.
  if (a == b) return 0;
  // Turns the sign-and-magnitude bits into one signed scale, so that neighbouring floats differ by
  // 1 there. A negative float becomes minus its magnitude bits, so -0.0f maps to 0 like +0.0f.
  const int64_t ia = int32_t(float_bits(a)) < 0 ? -int64_t(float_bits(a) & 0x7FFFFFFF) : float_bits(a);
  const int64_t ib = int32_t(float_bits(b)) < 0 ? -int64_t(float_bits(b) & 0x7FFFFFFF) : float_bits(b);
  // Each side lies within ±2^31, so the absolute difference fits in int64_t without overflow.
  return ia > ib ? ia - ib : ib - ia;
}

// The sine of sample n in extended precision, one call per sample: what
// the fast generator is measured against.
double true_sine(double frequency, uint32_t rate, uint64_t n) {
  const long double pi2 = 6.283185307179586476925286766559L;
  // Reduces frequency·n modulo the rate before scaling, so the angle stays below one turn and sin
  // keeps its precision late in a render. For example, 440 Hz at 96000 Hz with n = 1000 gives
  // 440000 mod 96000 = 56000, an angle of 2π·56000/96000.
  const long double cycles = std::fmod((long double)frequency * (long double)n, (long double)rate);
  return double(std::sin(pi2 * cycles / (long double)rate));
}

}  // namespace

// The fast sine is the exact one rounded to float: at most one float apart
// anywhere (near a zero crossing, where floats are dense, within a
// trillionth of the level), also late in a long render and across block
// edges of any size.
TEST(SineSource, MatchesTheExactSineToFloatPrecision) {
  // first is the absolute sample index where the checked stretch starts. block is the chunk size
  // that fill is called with.
  struct Case {
    double frequency, level;
    uint32_t rate;
    uint64_t first;  // where the checked stretch starts
    size_t block;
  };
  const Case cases[] = {
      {440, 1, 96000, 0, 64},
      {440, 0.5, 44100, 0, 1},
      {440, 0.5, 44100, 0, 3},
      {997, 1, 44100, 10, 1021},                    // blocks across the lanes' restarts
      {1000.5, 1, 48000, 96000ull * 59, 4096},      // the last second of a minute
      {12345.678, 1, 96000, 0xFFFFFFFFull - 5000, 333},  // the end of the 32-bit clock
      {20000, 3, 44100, 1234567, 2000},             // near Nyquist, level above 1
      {0, 1, 8000, 0, 64},                          // constant zero
      {8000, 1, 8000, 17, 64},                      // one cycle per sample
  };
  // Each case renders 5000 samples twice: once in order in its block size, then once out of order.
  // Both must agree with the exact sine.
  for (const Case& c : cases) {
    InputSource sine;
    std::string reason;
    // std::to_string prints six decimals, so 1000.5 becomes "sine:1000.500000:1.000000". The
    // parser must accept that form.
    ASSERT_TRUE(semhost::parse_source("sine:" + std::to_string(c.frequency) + ":" +
                                          std::to_string(c.level),
                                      &sine, &reason))
        << reason;
    const size_t total = 5000;
    std::vector<float> got(total);
    // fill gets the absolute index c.first + done, so each call must derive its phase from the
    // position alone. The last call shrinks to what is left: with block 333, fifteen calls reach
    // 4995 and the sixteenth covers 5 samples.
    for (size_t done = 0; done < total; done += c.block)
      sine.fill(&got[done], c.first + done, std::min(c.block, total - done), c.rate);
    // Out of order too: the middle again, then a stretch from the start.
    std::vector<float> again(total);
    // Fills 1000..2499, then 0..999, then 2500..4999. A generator that carried its phase from one
    // call to the next would drift here.
    sine.fill(&again[1000], c.first + 1000, 1500, c.rate);
    sine.fill(&again[0], c.first, 1000, c.rate);
    sine.fill(&again[2500], c.first + 2500, 2500, c.rate);
    for (size_t i = 0; i < total; ++i) {
      // The reference is rounded to float exactly once, after scaling by the level.
      const float exact = float(c.level * true_sine(c.frequency, c.rate, c.first + i));
      // One float apart passes. So does an absolute error under 1e-12 times the level, which
      // covers zero crossings where adjacent floats are far closer than that.
      const bool close = ulps_apart(got[i], exact) <= 1 ||
                         std::fabs(double(got[i]) - double(exact)) <= 1e-12 * c.level;
      ASSERT_TRUE(close) << c.frequency << " Hz at sample " << c.first + i << ": " << got[i]
                         << " vs " << exact;
      const bool close_again = ulps_apart(again[i], exact) <= 1 ||
                               std::fabs(double(again[i]) - double(exact)) <= 1e-12 * c.level;
      ASSERT_TRUE(close_again) << "out of order, " << c.frequency << " Hz at sample "
                               << c.first + i;
    }
  }
}

// The cases fix which texts count as files. These are "-", names with a dot, anything with a slash
// or backslash, and a drive-letter prefix such as "C:". A bare word or a "word:" prefix that names
// no known kind is refused, and kinds are case-sensitive.
TEST(SourceParsing, NamesUnknownKindsAndKeepsPaths) {
  struct Case {
    const char* text;
    bool ok;
    InputSource::Kind kind;
    const char* in_reason;  // for refusals
  };
  const Case cases[] = {
      {"sine:440", true, InputSource::Kind::sine, ""},
      {"const:0.5", true, InputSource::Kind::constant, ""},
      {"silence", true, InputSource::Kind::silence, ""},
      {"-", true, InputSource::Kind::file, ""},
      {"voice.wav", true, InputSource::Kind::file, ""},
      {"./silence", true, InputSource::Kind::file, ""},
      {"./noise", true, InputSource::Kind::file, ""},
      {"C:\\audio\\in.wav", true, InputSource::Kind::file, ""},
      {"C:in.wav", true, InputSource::Kind::file, ""},
      {"dir/square:440", true, InputSource::Kind::file, ""},
      {"square:440", false, InputSource::Kind::file, "unknown source kind 'square'"},
      {"noise", false, InputSource::Kind::file, "unknown source kind 'noise'"},
      {"white-noise:0.5", false, InputSource::Kind::file, "unknown source kind 'white-noise'"},
      {"Sine:440", false, InputSource::Kind::file, "unknown source kind 'Sine'"},
      {"sine:x", false, InputSource::Kind::file, "is not a sine"},
      {"", false, InputSource::Kind::file, "no source given"},
  };
  for (const Case& c : cases) {
    InputSource source;
    std::string reason;
    // The return value alone decides the accepted or refused outcome. The text and the reason are
    // printed only to explain a mismatch.
    EXPECT_EQ(semhost::parse_source(c.text, &source, &reason), c.ok) << c.text << ": " << reason;
    if (c.ok) {
      EXPECT_EQ(source.kind, c.kind) << c.text;
    } else {
      EXPECT_NE(reason.find(c.in_reason), std::string::npos) << c.text << ": " << reason;
      // Refusals for an unknown kind must also list the accepted source forms.
      if (std::strstr(c.in_reason, "unknown") != nullptr) {
        EXPECT_NE(reason.find("sine:FREQ[:LEVEL], const:VALUE, silence"), std::string::npos) << reason;
      }
    }
  }
}

TEST(NumberForms, RatesAndLengthsAsUsersWriteThem) {
  struct RateCase {
    const char* text;
    uint32_t hz;  // 0: refused
  };
  // A "k" suffix multiplies by 1000, so "0.001k" gives 1. A result that is not a whole number of
  // hertz is refused, such as "44.1" or "44.1001k" (44100.1). "2147483.648k" would be 2147483648,
  // one past the largest int32, and is refused too.
  const RateCase rates[] = {
      {"48000", 48000}, {"48k", 48000}, {"44.1k", 44100}, {"96kHz", 96000}, {"8000Hz", 8000},
      {"0.001k", 1},    {"0", 0},       {"44.1", 0},      {"44.1001k", 0},  {"k", 0},
      {"-48k", 0},      {"1e3k", 0},    {"48 k", 0},      {"2147483.648k", 0},
  };
  for (const RateCase& c : rates) {
    uint32_t hz = 0;
    EXPECT_EQ(semhost::parse_sample_rate(c.text, &hz), c.hz != 0) << c.text;
    if (c.hz != 0) {
      EXPECT_EQ(hz, c.hz) << c.text;
    }
  }
  struct LengthCase {
    const char* text;
    double seconds;  // 0: refused
  };
  // m:ss and h:mm:ss are accepted, with each field after the first below 60. Only the last field
  // may have a fraction: "0:02.5" passes but "1.5:00" does not. A zero length, as in "0" or
  // "0:00", is refused.
  const LengthCase lengths[] = {
      {"2.5", 2.5},  {"1:30", 90},    {"0:02.5", 2.5}, {"1:00:00", 3600}, {"10:00", 600},
      {"0", 0},      {"-1", 0},       {"1:60", 0},     {"1:2:3:4", 0},    {":30", 0},
      {"1:", 0},     {"1.5:00", 0},   {"1:-5", 0},     {"0:00", 0},       {"abc", 0},
  };
  for (const LengthCase& c : lengths) {
    double seconds = 0;
    // The parse must succeed exactly when the case lists a non-zero length.
    EXPECT_EQ(semhost::parse_length(c.text, &seconds), c.seconds != 0) << c.text;
    if (c.seconds != 0) {
      EXPECT_DOUBLE_EQ(seconds, c.seconds) << c.text;
    }
  }
}

// Control bytes, DEL and any byte that is not part of well-formed UTF-8 become \xHH in upper-case
// hex. Valid multi-byte UTF-8 passes through unchanged.
TEST(Printable, EscapesControlsAndStrayBytesOnly) {
  struct Case {
    std::string raw, shown;
  };
  const Case cases[] = {
      {"plain text.wav", "plain text.wav"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"bell\a", "bell\\x07"},
      {"esc\x1b[2J", "esc\\x1B[2J"},
      {"del\x7f", "del\\x7F"},
      {"caf\xc3\xa9.wav", "caf\xc3\xa9.wav"},     // UTF-8 stays readable
      {"\xff\xfe", "\\xFF\\xFE"},                   // not UTF-8
      {"\xc3", "\\xC3"},                             // cut short
      {"\xc0\xaf", "\\xC0\\xAF"},                   // overlong
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},          // surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(semhost::printable(c.raw), c.shown);
}

TEST(PeakMeter, CountsAboveFullScaleNanAndInfinityApart) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> samples;
    double peak;
    uint64_t above, nans, infinities;
    const char* summary;
  };
  // The dBFS figure is 20·log10(peak): 0.5 gives -6.02, 25 gives +27.96 and 2 gives +6.02. NaN and
  // infinities leave the peak alone and are counted apart. A sample counts as above full scale
  // only when its magnitude exceeds 1, so ±1.0 is not counted.
  const Case cases[] = {
      {{0.0f, -0.5f, 0.25f}, 0.5, 0, 0, 0, "peak 0.5 (-6.02 dBFS), 0 samples above full scale"},
      {{1.0f, -1.0f}, 1.0, 0, 0, 0, "peak 1 (+0.00 dBFS), 0 samples above full scale"},
      {{25.0f, -25.0f, 1.5f, 0.1f}, 25.0, 3, 0, 0,
       "peak 25 (+27.96 dBFS), 3 samples above full scale"},
      {{nan, inf, -inf, 2.0f}, 2.0, 1, 1, 2,
       "peak 2 (+6.02 dBFS), 1 sample above full scale, 1 NaN sample, 2 infinite samples"},
      {{0.0f, -0.0f}, 0.0, 0, 0, 0, "peak 0 (-inf dBFS), 0 samples above full scale"},
      // Within rounding of full scale, from either side: no "-0.00".
      {{0.9995f, 0.5f}, double(0.9995f), 0, 0, 0,
       "peak 0.9995 (+0.00 dBFS), 0 samples above full scale"},
      {{-1.0001f, 0.5f}, double(1.0001f), 1, 0, 0,
       "peak 1.0001 (+0.00 dBFS), 1 sample above full scale"},
  };
  for (const Case& c : cases) {
    semhost::PeakMeter meter;
    // Each vector goes in as two calls split at half its size, for example 3 samples as 1 + 2. The
    // counts and the peak must therefore carry across calls to add.
    meter.add(c.samples.data(), c.samples.size() / 2);
    meter.add(c.samples.data() + c.samples.size() / 2, c.samples.size() - c.samples.size() / 2);
    // Exact equality works because the peak is the largest magnitude seen, kept unchanged from the
    // sample.
    EXPECT_EQ(meter.peak(), c.peak);
    EXPECT_EQ(meter.aboveFullScale(), c.above);
    EXPECT_EQ(meter.nans(), c.nans);
    EXPECT_EQ(meter.infinities(), c.infinities);
    EXPECT_EQ(meter.summary(), c.summary);
    // A clip warning appears exactly when some sample is above full scale. It never shows "-0.00",
    // even for a peak just under 1 whose dB rounds to zero.
    EXPECT_EQ(meter.clipWarning().empty(), c.above == 0);
    EXPECT_EQ(meter.clipWarning().find("-0.00"), std::string::npos) << meter.clipWarning();
    EXPECT_EQ(meter.nonFiniteWarning().empty(), c.nans + c.infinities == 0);
  }
}

// text takes samples done, samples in total and seconds elapsed. 25 of 100 after 10 s leaves 30 s.
// 1 of 1000 after 10 s leaves 9990 s, shown as 2:46:30, with the percentage rounded down to 0%. At
// 100% no time left is shown.
TEST(Progress, ShowsPercentAndTimeLeftOnceSettled) {
  EXPECT_EQ(semhost::Progress::text(0, 100, 0.0), "rendering: 0%");
  EXPECT_EQ(semhost::Progress::text(25, 100, 0.1), "rendering: 25%");  // too early to tell
  EXPECT_EQ(semhost::Progress::text(25, 100, 10.0), "rendering: 25% (0:30 left)");
  EXPECT_EQ(semhost::Progress::text(1, 1000, 10.0), "rendering: 0% (2:46:30 left)");
  EXPECT_EQ(semhost::Progress::text(100, 100, 10.0), "rendering: 100%");
}
