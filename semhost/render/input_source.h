// What feeds one input pin of a render: a sine, a constant, silence or the
// samples of a mono WAV file.
//
// Written on the command line as
//   sine:FREQ[:LEVEL]   a sine of FREQ Hz and peak LEVEL (1 by default), phase 0 at sample 0
//   const:VALUE         every sample VALUE
//   silence             every sample 0
//   -                   a WAV file read from standard input
//   anything else       the path of a WAV file (write ./silence for a file of that name)
// A word that looks like a source kind (square:440, noise) but is none of
// the above is refused as an unknown kind rather than taken for a file.
// A file that ends before the render does is followed by silence. Files
// are read as the render goes, never held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "se_types.h"

namespace semhost {

// A sine's running state between calls: four phasors, each turning by four
// samples' angle, so that four independent chains of multiplications run
// side by side. `head` is the lane of the next sample, `next` its number.
struct SinePhasors {
  static constexpr int kLanes = 4;
  uint32_t rate = 0;  // the rate the turn is for; 0 before the first sample
  uint64_t next = 0;
  int head = 0;
  size_t until_restart = 0;  // samples left before the lanes restart from the exact phase
  double turn_c = 1, turn_s = 0;
  double c[kLanes] = {}, s[kLanes] = {};
};

// An open WAV file feeding one or more inputs (every input fed from
// standard input shares one); defined in input_source.cpp.
class SampleFile;

struct InputSource {
  enum class Kind { sine, constant, silence, file };

  Kind kind = Kind::silence;
  double frequency = 0.0;  // sine
  double level = 1.0;      // sine
  float value = 0.0f;      // constant
  std::string path;        // file; "-" is standard input
  std::shared_ptr<SampleFile> file;  // file: once opened; copies share it
  uint32_t file_rate = 0;      // file: its sample rate once opened
  uint64_t file_frames = 0;    // file: its length once opened
  SinePhasors phasors;         // sine: where the generator stands

  bool isStandardInput() const { return kind == Kind::file && path == "-"; }
  // The state a host announces for this stream: a sine or a file changes
  // all the time, a constant or silence holds.
  state_type state() const;
  // Where the stream stops running: the end of a file. None for the others.
  bool endsAt(uint64_t* sample) const;
  std::string describe() const;
  // Samples first .. first+count-1 of the stream at `sample_rate`. Calls
  // for one run of samples after another are cheapest; a generated source
  // takes any order, a file from standard input goes forward only (and may
  // repeat the run it gave last). Fails only when a file cannot be read.
  bool fill(float* out, uint64_t first, size_t count, uint32_t sample_rate,
            std::string* error = nullptr);
};

// The source kinds as the command line writes them, for messages.
const char* source_kinds_text();

// Reads the command-line form above; `reason` says what is wrong.
bool parse_source(const std::string& text, InputSource* source, std::string* reason);

// Opens a source's file and reads its header (a no-op for the generated
// kinds); "-" reads `standard_input`. It must be mono.
bool load_source_file(InputSource* source, std::istream& standard_input, std::string* error);

}  // namespace semhost
