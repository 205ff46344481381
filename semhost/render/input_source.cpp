#include "input_source.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "arguments.h"
#include "wav.h"

namespace semhost {
namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;

// The sine generator restarts from the exact phase this often, so that the
// rounding of its rotations never adds up over more samples than this.
constexpr size_t kSineStretch = 1024;

std::string trimmed_number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

bool starts_with(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

std::vector<std::string> split_colons(const std::string& text) {
  std::vector<std::string> parts;
  size_t begin = 0;
  for (;;) {
    const size_t colon = text.find(':', begin);
    parts.push_back(text.substr(begin, colon - begin));
    if (colon == std::string::npos) return parts;
    begin = colon + 1;
  }
}

// "square:440" or "noise": a word of two or more letters, digits, '_' or
// '-' starting with a letter, alone or before a colon, and nothing that
// makes it a path ('/', '\\', or a '.' in a bare word). A drive letter
// ("C:\\in.wav") is one letter, so stays a path.
bool looks_like_source_kind(const std::string& text, std::string* kind) {
  if (text.find_first_of("/\\") != std::string::npos) return false;
  const size_t colon = text.find(':');
  const std::string word = text.substr(0, colon);
  if (word.size() < 2 || !std::isalpha(static_cast<unsigned char>(word[0]))) return false;
  for (char c : word)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  if (colon == std::string::npos && text.find('.') != std::string::npos) return false;
  *kind = word;
  return true;
}

// a × b without rounding, as the sum hi + lo of two doubles (Dekker's
// product; exact as long as nothing is contracted into a fused multiply-add).
void exact_product(double a, double b, double* hi, double* lo) {
  const double split = 134217729.0;  // 2^27 + 1
  double t = split * a;
  const double a_high = t - (t - a), a_low = a - a_high;
  t = split * b;
  const double b_high = t - (t - b), b_low = b - b_high;
  *hi = a * b;
  *lo = ((a_high * b_high - *hi) + a_high * b_low + a_low * b_high) + a_low * b_low;
}

// The phase of sample n in cycles, in [0, 1). The product frequency × n is
// kept exact and reduced to one period, so that the phase neither drifts
// nor loses precision in long renders (up to the end of the 32-bit clock).
double cycles_at(double frequency, uint32_t sample_rate, uint64_t n) {
  const double rate = double(sample_rate);
  double hi, lo;
  exact_product(frequency, double(n), &hi, &lo);
  double reduced = std::fmod(hi, rate) + lo;
  if (reduced < 0) reduced += rate;
  if (reduced >= rate) reduced -= rate;
  return reduced / rate;
}

// ---- per-sample generators -------------------------------------------------

// A sine by rotating phasors: each sample turns a (cos, sin) pair by a
// fixed angle, a few multiplications where a sin() call costs dozens of
// cycles. Four lanes, each turning by four samples' angle, keep four
// independent chains in flight. Every kSineStretch samples the lanes
// restart from the exact phase (which also puts their length back to 1), so
// their error stays near double rounding: far below what a float can show.
void restart_phasors(SinePhasors* p, double frequency, uint32_t sample_rate, uint64_t first) {
  for (int k = 0; k < SinePhasors::kLanes; ++k) {
    const double phase = kTwoPi * cycles_at(frequency, sample_rate, first + uint64_t(k));
    p->c[k] = std::cos(phase);
    p->s[k] = std::sin(phase);
  }
  p->head = 0;
  p->until_restart = kSineStretch;
}

void fill_sine(float* out, double frequency, double level, uint64_t first, size_t count,
               uint32_t sample_rate, SinePhasors* p) {
  if (p->rate != sample_rate) {
    const double turn = kTwoPi * cycles_at(frequency, sample_rate, SinePhasors::kLanes);
    p->turn_c = std::cos(turn);
    p->turn_s = std::sin(turn);
    p->rate = sample_rate;
    p->until_restart = 0;
  }
  if (first != p->next) p->until_restart = 0;  // not where the lanes stand
  const double tc = p->turn_c, ts = p->turn_s;
  double* c = p->c;
  double* s = p->s;
  size_t i = 0;
  while (i < count) {
    if (p->until_restart == 0) restart_phasors(p, frequency, sample_rate, first + i);
    if (p->head == 0 && count - i >= 4 && p->until_restart >= 4) {
      // The per-sample path: four lanes, one turn each.
      for (int k = 0; k < 4; ++k) {
        out[i + size_t(k)] = static_cast<float>(level * s[k]);
        const double next_c = c[k] * tc - s[k] * ts;
        s[k] = s[k] * tc + c[k] * ts;
        c[k] = next_c;
      }
      i += 4;
      p->until_restart -= 4;
      continue;
    }
    // One sample at a time up to a group's start or the end of the call.
    const int k = p->head;
    out[i] = static_cast<float>(level * s[k]);
    const double next_c = c[k] * tc - s[k] * ts;
    s[k] = s[k] * tc + c[k] * ts;
    c[k] = next_c;
    p->head = (k + 1) % SinePhasors::kLanes;
    ++i;
    --p->until_restart;
  }
  p->next = first + count;
}

}  // namespace

// A WAV file as the render reads it: forward, one run of samples at a time.
// The last run is kept, so that several inputs fed from standard input,
// which can be read once, all get the same samples.
class SampleFile {
 public:
  bool open(const std::string& path, std::istream& standard_input, std::string* error) {
    return path == "-" ? m_reader.openStream(standard_input, "standard input", error)
                       : m_reader.open(path, error);
  }
  const wav::Reader& reader() const { return m_reader; }

  bool fill(float* out, uint64_t first, size_t count, std::string* error) {
    const bool again = first == m_run_first && count <= m_run.size();
    if (!again && !read_run(first, count, error)) return false;
    std::copy(m_run.begin(), m_run.begin() + std::ptrdiff_t(count), out);
    return true;
  }

 private:
  // Samples past the end of the file are silence.
  bool read_run(uint64_t first, size_t count, std::string* error) {
    if (first != m_next && !m_reader.seek(first, error)) return false;
    m_run.assign(count, 0.0f);
    size_t got = 0;
    if (first < m_reader.frames() && !m_reader.read(m_run.data(), count, &got, error)) return false;
    m_run_first = first;
    m_next = first + got;
    return true;
  }

  wav::Reader m_reader;
  std::vector<float> m_run;  // samples m_run_first .. m_run_first + m_run.size() - 1
  uint64_t m_run_first = UINT64_MAX;
  uint64_t m_next = 0;  // the sample the reader stands at
};

const char* source_kinds_text() {
  return "sine:FREQ[:LEVEL], const:VALUE, silence, - (a WAV file on standard input) "
         "or the path of a WAV file";
}

bool parse_source(const std::string& text, InputSource* source, std::string* reason) {
  *source = InputSource();
  if (text.empty()) {
    *reason = "no source given";
    return false;
  }
  if (text == "silence") {
    source->kind = InputSource::Kind::silence;
    return true;
  }
  if (starts_with(text, "sine:") || text == "sine") {
    const std::vector<std::string> parts = split_colons(text);
    double frequency = 0, level = 1;
    if (parts.size() < 2 || parts.size() > 3 || !parse_number(parts[1], &frequency) ||
        frequency < 0 || (parts.size() == 3 && !parse_number(parts[2], &level))) {
      *reason = "'" + text + "' is not a sine: write sine:FREQ or sine:FREQ:LEVEL, "
                "FREQ in Hz (0 or more), LEVEL a number";
      return false;
    }
    source->kind = InputSource::Kind::sine;
    source->frequency = frequency;
    source->level = level;
    return true;
  }
  if (starts_with(text, "const:") || text == "const") {
    double value = 0;
    const std::vector<std::string> parts = split_colons(text);
    if (parts.size() != 2 || !parse_number(parts[1], &value) ||
        !std::isfinite(static_cast<float>(value))) {
      *reason = "'" + text + "' is not a constant: write const:VALUE, VALUE a number";
      return false;
    }
    source->kind = InputSource::Kind::constant;
    source->value = static_cast<float>(value);
    return true;
  }
  std::string kind;
  if (looks_like_source_kind(text, &kind)) {
    *reason = "unknown source kind '" + kind + "': the sources are " + source_kinds_text() +
              " (for a file of that name write ./" + text + ")";
    return false;
  }
  source->kind = InputSource::Kind::file;
  source->path = text;
  return true;
}

bool load_source_file(InputSource* source, std::istream& standard_input, std::string* error) {
  if (source->kind != InputSource::Kind::file) return true;
  auto file = std::make_shared<SampleFile>();
  if (!file->open(source->path, standard_input, error)) return false;
  if (file->reader().channels() != 1) {
    const std::string name = source->isStandardInput() ? "standard input" : source->path;
    *error = name + ": has " + std::to_string(file->reader().channels()) +
             " channels; an input takes a mono file";
    return false;
  }
  source->file_rate = file->reader().sampleRate();
  source->file_frames = file->reader().frames();
  source->file = std::move(file);
  return true;
}

state_type InputSource::state() const {
  return kind == Kind::sine || kind == Kind::file ? ST_RUNNING : ST_STATIC;
}

bool InputSource::endsAt(uint64_t* sample) const {
  if (kind != Kind::file) return false;
  *sample = file_frames;
  return true;
}

std::string InputSource::describe() const {
  switch (kind) {
    case Kind::sine:
      return "sine " + trimmed_number(frequency) + " Hz, level " + trimmed_number(level);
    case Kind::constant:
      return "constant " + trimmed_number(value);
    case Kind::silence:
      return "silence";
    case Kind::file:
      return (isStandardInput() ? std::string("standard input") : "file " + path) + " (" +
             std::to_string(file_frames) + (file_frames == 1 ? " sample)" : " samples)");
  }
  return "";
}

bool InputSource::fill(float* out, uint64_t first, size_t count, uint32_t sample_rate,
                       std::string* error) {
  switch (kind) {
    case Kind::sine:
      fill_sine(out, frequency, level, first, count, sample_rate, &phasors);
      return true;
    case Kind::constant:
      for (size_t i = 0; i < count; ++i) out[i] = value;
      return true;
    case Kind::silence:
      for (size_t i = 0; i < count; ++i) out[i] = 0.0f;
      return true;
    case Kind::file:
      if (file == nullptr) {
        if (error) *error = path + ": not opened";
        return false;
      }
      return file->fill(out, first, count, error);
  }
  return true;
}

}  // namespace semhost
