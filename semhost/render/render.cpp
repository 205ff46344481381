#include "render.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <system_error>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include "arguments.h"
#include "console.h"
#include "failed_checks.h"
#include "file_names.h"
#include "interruption.h"
#include "module_file.h"
#include "peak_meter.h"
#include "printable.h"
#include "progress.h"
#include "render_options.h"
#include "semhost.h"
#include "stand_in_host.h"
#include "wav.h"

namespace semhost {

const char kRenderHelp[] =
    "usage: semhost render FILE.sem -o OUT.wav [options]\n"
    "\n"
    "Runs the module in FILE.sem as a host would and writes its output \"Out\"\n"
    "as a mono 32-bit float WAV file. OUT.wav appears only once the render is\n"
    "complete: after Ctrl-C (exit status 130), a full disk or any error, a file\n"
    "that was at that path before is left as it was. A read-only OUT.wav is\n"
    "replaced only with --force; a replaced file keeps its permissions.\n"
    "\n"
    "options:\n"
    "  -o, --output OUT.wav    the file to write (required); - writes the WAV file\n"
    "                          to standard output\n"
    "  -i, --input PIN=SOURCE  what feeds input PIN (A, B, ...); once per pin\n"
    "  --others SOURCE         what feeds every input not named\n"
    "                          (default: a constant of the pin's default value)\n"
    "  --rate HZ               sample rate: 48000, 48k or 44.1k (default: the input\n"
    "                          files' rate, else 44100)\n"
    "  --block N               samples per processing call (default 64)\n"
    "  --seconds S             length: seconds (2.5) or minutes:seconds (1:30)\n"
    "                          (default: the longest input file, else 1 second)\n"
    "  --samples N             length in samples, in place of --seconds\n"
    "  -q, --quiet             print errors only\n"
    "  --force                 replace OUT.wav even when it is read-only\n"
    "\n"
    "sources:\n"
    "  sine:FREQ[:LEVEL]       a sine of FREQ Hz and peak LEVEL (default 1)\n"
    "  const:VALUE             a constant\n"
    "  silence                 zero\n"
    "  -                       a mono WAV file read from standard input\n"
    "  PATH.wav                a mono 16-bit PCM or 32-bit float WAV file,\n"
    "                          followed by silence when it ends first\n"
    "                          (write ./silence for a file named like a source)\n"
    "\n"
    "It prints the module and its inputs, then, on a terminal, its progress;\n"
    "at the end the output's stream state and its peak level, with a warning\n"
    "when samples lie above full scale or are not finite. When the WAV file\n"
    "goes to standard output, these lines go to standard error.\n";

namespace {

// One audio input pin with the source chosen for it; pin indexes both host.pins() and
// host->buffer().
struct PlannedInput {
  int pin;
  std::string name;
  InputSource source;
  std::string origin;  // "" when named on the command line
};

// A stream state the module announced for the output pin, with the sample clock it holds from.
struct StateChange {
  uint32_t clock;
  state_type state;
};

std::string pin_name(const SEPinProperties& properties) {
  // A pin with a null name reads as the empty string.
  return properties.name ? properties.name : "";
}

bool is_audio(const sehost::HostPin& pin, EDirection direction) {
  return pin.properties.direction == direction && pin.properties.datatype == DT_FSAMPLE;
}

// The output that gets written: the one named "Out", else the first audio output.
int find_output(const sehost::StandInHost& host) {
  int first = -1;
  for (size_t p = 0; p < host.pins().size(); ++p) {
    if (!is_audio(host.pins()[p], DR_OUT)) continue;
    // Returning at once on "Out" lets a later pin named Out win over an earlier audio output;
    // first keeps the fallback.
    if (pin_name(host.pins()[p].properties) == "Out") return int(p);
    if (first < 0) first = int(p);
  }
  return first;
}

std::string input_names(const sehost::StandInHost& host) {
  std::string names;
  for (const sehost::HostPin& pin : host.pins()) {
    if (!is_audio(pin, DR_IN)) continue;
    names += (names.empty() ? "" : ", ") + pin_name(pin.properties);
  }
  // "none" keeps the unknown-input message readable for a module without audio inputs.
  return names.empty() ? "none" : names;
}

// A pin nobody named holds its default value, as in a host where it is
// left unconnected, unless --others says otherwise.
InputSource unnamed_input_source(const SEPinProperties& properties, const RenderOptions& options,
                                 std::string* origin) {
  if (options.has_others) {
    *origin = "(--others)";
    return options.others;
  }
  InputSource source;
  double value = 0;
  // A default that is missing or does not parse as a number leaves the source at its default kind,
  // silence.
  if (properties.default_value && parse_number(properties.default_value, &value)) {
    source.kind = InputSource::Kind::constant;
    source.value = float(value);
  }
  *origin = "(default)";
  return source;
}

bool plan_inputs(const sehost::StandInHost& host, const RenderOptions& options,
                 std::vector<PlannedInput>* planned, std::string* error) {
  // Every named pin is checked before any input is planned, so a misspelled name fails without a
  // half-built plan. When one pin is named twice, the find_if below takes the first assignment.
  for (const InputAssignment& assignment : options.inputs) {
    bool found = false;
    for (const sehost::HostPin& pin : host.pins())
      found = found || (is_audio(pin, DR_IN) && pin_name(pin.properties) == assignment.pin);
    if (!found) {
      *error = "unknown input '" + assignment.pin + "': " + options.module_path +
               " has the inputs " + input_names(host);
      return false;
    }
  }
  for (size_t p = 0; p < host.pins().size(); ++p) {
    const sehost::HostPin& pin = host.pins()[p];
    if (!is_audio(pin, DR_IN)) continue;
    // origin stays empty for a pin named on the command line; unnamed_input_source fills it in
    // otherwise.
    PlannedInput input{int(p), pin_name(pin.properties), InputSource(), ""};
    auto named = std::find_if(options.inputs.begin(), options.inputs.end(),
                              [&](const InputAssignment& a) { return a.pin == input.name; });
    if (named != options.inputs.end())
      input.source = named->source;
    else
      input.source = unnamed_input_source(pin.properties, options, &input.origin);
    planned->push_back(std::move(input));
  }
  return true;
}

// Opens the input files. Standard input can be read once: every input fed
// from it shares the one reader.
bool load_input_files(std::vector<PlannedInput>* planned, std::istream& in, std::string* error) {
  // Points into *planned, which is not resized in this loop, so the pointer stays valid.
  const InputSource* from_standard_input = nullptr;
  for (PlannedInput& input : *planned) {
    if (input.source.isStandardInput() && from_standard_input != nullptr) {
      // The copy shares the opened SampleFile through the shared_ptr, along with its rate and
      // length, so every standard-input pin reads one stream.
      input.source = *from_standard_input;
      continue;
    }
    if (!load_source_file(&input.source, in, error)) return false;
    if (input.source.isStandardInput()) from_standard_input = &input.source;
  }
  return true;
}

// The rate given, else that of the input files, which must then agree.
bool choose_sample_rate(const RenderOptions& options, const std::vector<PlannedInput>& planned,
                        uint32_t* rate, std::string* error) {
  *rate = options.sample_rate;
  // Without --rate, the first file sets the rate and each later file must match it; with --rate,
  // every file must match that. For example, files at 48000 and 44100 Hz fail on the second file.
  for (const PlannedInput& input : planned) {
    if (input.source.kind != InputSource::Kind::file) continue;
    if (*rate == 0) *rate = input.source.file_rate;
    if (input.source.file_rate != *rate) {
      *error = (input.source.isStandardInput() ? std::string("standard input") : input.source.path) +
               ": its sample rate of " +
               std::to_string(input.source.file_rate) + " Hz differs from the render's " +
               std::to_string(*rate) + " Hz (semhost does not resample)";
      return false;
    }
  }
  // Reached only when neither --rate nor any file gave a rate.
  if (*rate == 0) *rate = kDefaultSampleRate;
  return true;
}

bool choose_length(const RenderOptions& options, const std::vector<PlannedInput>& planned,
                   uint32_t rate, uint64_t* samples, std::string* error) {
  // The sample clock is 32 bits wide and the WAV file must fit its size field.
  const uint64_t most = std::min<uint64_t>(wav::max_float_frames(1), 0xFFFFFFFFu);
  if (options.has_samples) {
    *samples = options.samples;
  } else if (options.has_seconds) {
    const double count = std::round(options.seconds * double(rate));
    *samples = count > double(most) ? most + 1 : uint64_t(count);
  } else {
    uint64_t longest = 0;
    bool any_file = false;
    for (const PlannedInput& input : planned) {
      uint64_t end = 0;
      // Only file sources report an end, so the longest file sets the length. A file of 0 frames
      // still counts, gives length 0, and is refused below.
      if (input.source.endsAt(&end)) {
        any_file = true;
        longest = std::max(longest, end);
      }
    }
    *samples = any_file ? longest : uint64_t(std::llround(kDefaultSeconds * rate));
  }
  if (*samples == 0) {
    *error = "nothing to render: the length is 0 samples";
    return false;
  }
  if (*samples > most) {
    *error = "too long: a render holds at most " + std::to_string(most) + " samples";
    return false;
  }
  return true;
}

bool same_file(const std::string& a, const std::string& b) {
  std::error_code ec;
  // Any error, as when the output does not exist yet, reads as different files, so a new output
  // path passes.
  return std::filesystem::equivalent(sehost::file_path(a), sehost::file_path(b), ec) && !ec;
}

// The output may replace an earlier output, never the module or an input.
bool check_output_path(const RenderOptions& options, const std::vector<PlannedInput>& planned,
                       std::string* error) {
  const std::string& output = options.output_path;
  // Standard output has no path that could clash, so none of these checks apply to it.
  if (options.writesStandardOutput()) return true;
  std::error_code ec;
  if (std::filesystem::is_directory(sehost::file_path(output), ec)) {
    *error = output + ": is a directory; name the output file";
    return false;
  }
  if (same_file(output, options.module_path)) {
    *error = output + ": is the module file itself; name another output file";
    return false;
  }
  for (const PlannedInput& input : planned) {
    if (input.source.kind == InputSource::Kind::file && !input.source.isStandardInput() &&
        same_file(output, input.source.path)) {
      *error = output + ": is also an input file; name another output file";
      return false;
    }
  }
  return true;
}

void queue_status_change(sehost::StandInHost* host, int pin, state_type state, uint32_t clock) {
  // The pin index travels in the event's pointer field, cast through uintptr_t.
  host->queueEvent(SeEvent(clock, EV_STATUS_CHANGE, state, 0,
                           reinterpret_cast<void*>(static_cast<uintptr_t>(pin))));
}

// What a host announces: every input's state at the start, and a file's
// end, after which it holds at zero.
void queue_input_states(sehost::StandInHost* host, const std::vector<PlannedInput>& planned,
                        uint64_t length) {
  for (const PlannedInput& input : planned) {
    uint64_t end = 0;
    const bool ends = input.source.endsAt(&end);
    // A file of 0 frames is static from the start; every other source starts in its kind's own
    // state. For example, a 1000-frame file in a 5000-sample render gets its state at clock 0 and
    // static at clock 1000.
    queue_status_change(host, input.pin, ends && end == 0 ? ST_STATIC : input.source.state(), 0);
    // end < length keeps a file longer than the render from queueing a change at a clock never
    // reached. Since length is at most 0xFFFFFFFF, the 32-bit cast is exact.
    if (ends && end > 0 && end < length) queue_status_change(host, input.pin, ST_STATIC, uint32_t(end));
  }
}

// The module may announce a state several times for one clock (once per
// input event); the last one for each clock is what holds from then on.
void collect_output_states(const sehost::StandInHost& host, int output,
                           std::vector<StateChange>* changes) {
  for (const sehost::PinStatusAnnouncement& announced : host.pinStatusAnnouncements()) {
    if (announced.pin != output) continue;
    // Only the last entry is compared, so several announcements for one clock collapse into the
    // latest when they are adjacent.
    if (!changes->empty() && changes->back().clock == announced.clock)
      changes->back().state = announced.state;
    else
      changes->push_back({announced.clock, announced.state});
  }
}

std::string describe_states(const std::vector<StateChange>& announced) {
  std::vector<StateChange> changes;
  for (const StateChange& change : announced)
    if (changes.empty() || changes.back().state != change.state) changes.push_back(change);
  if (changes.empty()) return "none announced";
  // A single state from sample 0 is printed bare, without "from sample 0".
  if (changes.size() == 1 && changes[0].clock == 0) return state_name(changes[0].state);
  std::string text;
  for (const StateChange& change : changes)
    text += std::string(text.empty() ? "" : ", ") + state_name(change.state) + " from sample " +
            std::to_string(change.clock);
  return text;
}

std::string seconds_text(uint64_t samples, uint32_t rate) {
  char text[64];
  // rate is never 0 after choose_sample_rate, so the division is defined.
  std::snprintf(text, sizeof text, "%g s", double(samples) / double(rate));
  return text;
}

void print_plan(const ModuleFile& module, const RenderOptions& options,
                const std::vector<PlannedInput>& planned, std::ostream& out) {
  out << "module: " << printable(module.texts.name) << " (" << printable(options.module_path)
      << ")\n";
  out << "inputs:\n";
  for (const PlannedInput& input : planned) {
    std::string described = input.source.describe();
    if (!input.origin.empty()) described += " " + input.origin;
    // Names and descriptions come from the module and the command line, so they pass through
    // printable.
    out << "  " << printable(input.name) << "  " << printable(described) << ", "
        << state_name(input.source.state()) << "\n";
  }
  out << std::flush;
}


// Standard input and output carry WAV bytes as they are: no newline
// translation on Windows.
void use_binary_mode(std::FILE* stream) {
#if defined(_WIN32)
  _setmode(_fileno(stream), _O_BINARY);
#else
  (void)stream;
#endif
}

// Discards everything: what -q leaves unsaid.
class NullBuffer : public std::streambuf {
 protected:
  // Returning c rather than EOF reports success, so writes to the silent stream never set its
  // failbit.
  int overflow(int c) override { return c; }
};

bool any_standard_input(const std::vector<PlannedInput>& planned) {
  for (const PlannedInput& input : planned)
    if (input.source.isStandardInput()) return true;
  return false;
}

// Everything a render needs to know before its first sample.
struct RenderPlan {
  std::vector<PlannedInput> inputs;
  int output = -1;  // the pin written to the file
  std::string output_name;
  uint32_t rate = 0;
  uint64_t length = 0;
};

// Picks the output pin, the source of every input, the rate and the length,
// and checks the output path; opens the input files and reads their headers.
bool plan_render(const sehost::StandInHost& host, const RenderOptions& options, std::istream& in,
                 RenderPlan* plan, std::string* error) {
  plan->output = find_output(host);
  if (plan->output < 0) {
    *error = options.module_path + ": has no audio output to render";
    return false;
  }
  plan->output_name = pin_name(host.pins()[size_t(plan->output)].properties);
  if (!plan_inputs(host, options, &plan->inputs, error)) return false;
  // Only the real std::cin is switched, and before load_input_files reads a header from it; a
  // stream passed in its place is left alone.
  if (any_standard_input(plan->inputs) && &in == &std::cin) use_binary_mode(stdin);
  // Files are opened before the rate and length are chosen, because both may come from their
  // headers. The output path is checked last, against the input paths now known.
  return load_input_files(&plan->inputs, in, error) &&
         choose_sample_rate(options, plan->inputs, &plan->rate, error) &&
         choose_length(options, plan->inputs, plan->rate, &plan->length, error) &&
         check_output_path(options, plan->inputs, error);
}

bool open_output(const RenderOptions& options, const RenderPlan& plan, std::ostream& out,
                 wav::FloatWriter* writer, std::string* error) {
  if (!options.writesStandardOutput())
    return writer->open(options.output_path, 1, plan.rate, plan.length, error,
                        options.force ? ReadOnlyTarget::replace : ReadOnlyTarget::refuse);
  // Refused rather than pouring binary samples onto the screen.
  if (is_terminal(out)) {
    *error = "standard output is a terminal: send it to a file or a program (-o - | ...), "
             "or name an output file";
    return false;
  }
  // Switched before openStream writes the header bytes.
  if (&out == &std::cout) use_binary_mode(stdout);
  return writer->openStream(out, "standard output", 1, plan.rate, plan.length, error);
}

enum class BlocksEnded { done, interrupted, failed };

// Runs the module block by block from sample 0 to the plan's length, as a
// host does, writing each block of the output as it comes.
BlocksEnded run_blocks(sehost::StandInHost* host, RenderPlan* plan, long block_size,
                       const Interruption& interruption, wav::FloatWriter* writer,
                       Progress* progress, PeakMeter* meter, std::vector<StateChange>* states,
                       std::string* error) {
  // done advances by count at the end of each pass, and the last block is shorter when the block
  // size does not divide the length. For example, 100 samples in blocks of 64 run as 64, then 36.
  for (uint64_t done = 0; done < plan->length;) {
    // Polled before each block, so Ctrl-C stops the work within one block.
    if (interruption.requested()) return BlocksEnded::interrupted;
    const long count = long(std::min<uint64_t>(uint64_t(block_size), plan->length - done));
    // The samples: inputs in, one processing call, the output out.
    for (PlannedInput& input : plan->inputs)
      if (!input.source.fill(host->buffer(input.pin), done, size_t(count), plan->rate, error))
        return BlocksEnded::failed;
    host->runBlock(count);
    const float* samples = host->buffer(plan->output);
    // The meter sees exactly the samples that are written, block by block.
    meter->add(samples, size_t(count));
    if (!writer->write(samples, size_t(count), error)) return BlocksEnded::failed;
    // The bookkeeping: what the module announced during the block.
    collect_output_states(*host, plan->output, states);
    host->clearCalls();
    done += uint64_t(count);
    // Progress limits its own redraws, so calling it on every block stays cheap.
    progress->update(done);
  }
  return BlocksEnded::done;
}

}  // namespace

int run_render(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
               std::ostream& err) {
  RenderOptions options;
  std::string error;
  if (!parse_render_options(args, &options, &error))
    return report_usage_error(err, "render", error);

  // From here on Ctrl-C only asks the work to stop, so that the temporary
  // file never outlives it.
  const Interruption interruption;

  // What is said along the way goes where the WAV file does not.
  NullBuffer nothing;
  std::ostream silent(&nothing);
  // With -q everything goes to the silent stream. Otherwise it goes to out, or to err when out
  // carries the WAV bytes.
  std::ostream& said = options.quiet ? silent : options.writesStandardOutput() ? err : out;

  ModuleFile module = open_module_file(options.module_path, &error);
  if (!module.library) return report_failure(err, error);
  // Cleared before the instance is created, so the warnings at the end cover only this module's
  // checks.
  sehost::clear_failed_checks();
  sehost::StandInHost host(*module.library);
  host.setBlockSize(options.block_size);
  if (!create_instance(&host, options.module_path, &error)) return report_failure(err, error);
  RenderPlan plan;
  if (!plan_render(host, options, in, &plan, &error)) return report_failure(err, error);
  wav::FloatWriter writer;
  if (!open_output(options, plan, out, &writer, &error)) return report_failure(err, error);
  // Printed only after the output opened, so a failed open prints no plan.
  print_plan(module, options, plan.inputs, said);

  // Drawn only on a terminal and never with -q.
  Progress progress(err, !options.quiet && is_terminal(err), plan.length);
  PeakMeter meter;
  std::vector<StateChange> states;
  // The rate is dispatched before open, and the input states are queued after it, ahead of the
  // first block.
  host.dispatch(MOD_SET_SAMPLE_RATE, 0, 0, nullptr, float(plan.rate));
  host.open();
  queue_input_states(&host, plan.inputs, plan.length);
  const BlocksEnded ended = run_blocks(&host, &plan, options.block_size, interruption, &writer,
                                       &progress, &meter, &states, &error);
  // Wiped before any closing message, so no message shares a line with the progress text.
  progress.clear();
  // The host is closed however the blocks ended.
  host.close();
  if (ended == BlocksEnded::interrupted) {
    // Abandoning rather than finishing keeps a partial render from taking the output's place.
    writer.abandon();
    err << "semhost: interrupted; "
        << (options.writesStandardOutput()
                ? std::string("the WAV file on standard output is incomplete")
                : printable(options.output_path) + " was not written")
        << "\n";
    return kInterruptedStatus;
  }
  // Short-circuit: finish runs only after every block ran, and a failed block reports the error
  // set by fill or write.
  if (ended == BlocksEnded::failed || !writer.finish(&error)) return report_failure(err, error);

  said << "wrote " << (options.writesStandardOutput() ? std::string("standard output")
                                                      : printable(options.output_path))
       << ": " << plan.length << (plan.length == 1 ? " sample at " : " samples at ") << plan.rate
       << " Hz ("
       << seconds_text(plan.length, plan.rate) << "), blocks of " << options.block_size << "\n";
  said << plan.output_name << " stream state: " << describe_states(states) << "\n";
  said << plan.output_name << " level: " << meter.summary() << "\n";
  // -q silences the level warnings here, but not the failed-check warnings below.
  if (!options.quiet) {
    if (!meter.clipWarning().empty()) report_warning(err, meter.clipWarning());
    if (!meter.nonFiniteWarning().empty()) report_warning(err, meter.nonFiniteWarning());
  }
  // Reported even with -q, after the output has been written.
  for (const sehost::FailedCheck& check : sehost::failed_checks())
    report_warning(err, "the module reported a failed check: \"" + check.expression + "\" (" +
                            check.source + ", line " + std::to_string(check.line) + ")");
  return 0;
}

}  // namespace semhost
