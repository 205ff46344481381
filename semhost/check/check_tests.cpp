#include "check_tests.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "check_calls.h"
#include "check_fixture.h"
#include "check_memory.h"
#include "check_speed.h"
#include "check_static.h"
#include "check_threads.h"
#include "printable.h"
#include "stack_call.h"

namespace semhost {
namespace {

using sehost::StandInHost;
using sehost::call_cdecl;
using sehost::word;

// A module that describes more plugs than this never ends its list.
constexpr long kMostPlugs = 1024;
// The longest text, in bytes, that is_readable_text may scan for a NUL before a module text counts
// as unterminated.
constexpr size_t kMostTextBytes = 4096;
// load.modules stops asking at this index and fails, so a getModuleProperties that never answers 0
// cannot loop forever.
constexpr int kMostModules = 256;

// Loads the library and makes an opened instance, or says why not.
struct Opened {
  std::unique_ptr<sehost::ModuleLibrary> library;
  // Declared after `library`, so it is destroyed first: the instance goes before the library whose
  // code it runs.
  std::unique_ptr<StandInHost> host;
  std::string error;
};

// With `open` false, the instance is made but MOD_OPEN is left to the test. `host` stays null and
// `error` is set when either the library or the instance fails.
Opened open_module(const TestContext& context, bool open = true) {
  Opened opened;
  opened.library = load_for_test(context, &opened.error);
  if (opened.library) opened.host = make_instance(*opened.library, context, open, &opened.error);
  return opened;
}

Outcome from_problems(const std::vector<std::string>& problems, const std::string& headline) {
  // Passes with no reason when nothing was found. Otherwise the first problem, after the headline,
  // becomes the reason and first_of(problems, 8) supplies the notes, so the first problem appears
  // in both.
  if (problems.empty()) return Outcome::pass();
  Outcome outcome = Outcome::fail(headline + ": " + problems.front());
  outcome.notes = first_of(problems, 8);
  return outcome;
}

// ---------------------------------------------------------------------------
// Loading

Outcome load_library(const TestContext& context) {
  // A library that loads passes at once; it is released again when the returned pointer is
  // dropped.
  std::string error;
  if (load_for_test(context, &error)) return Outcome::pass();
  // A library that needs a runtime DLL this system lacks: static.imports
  // already names the fault.
  const std::vector<std::string> missing = missing_foreign_dlls(context.path);
  // The load failed for want of a compiler or debug runtime, which static.imports already fails,
  // so this test skips rather than fail a second time for one cause.
  if (!missing.empty()) {
    std::string list;
    for (const std::string& dll : missing) list += (list.empty() ? "" : ", ") + dll;
    return Outcome::skip(error + "; it needs " + list + " (see static.imports)");
  }
  return Outcome::fail(error);
}

Outcome load_modules(const TestContext& context) {
  std::string error;
  auto library = load_for_test(context, &error);
  if (!library) return Outcome::fail(error);
  Outcome outcome;
  int count = 0;
  // Asks for module 0, 1, ... until getModuleProperties returns 0. The zeroed record means a name
  // the module does not fill in reads as null, not as leftover bytes.
  for (; count < kMostModules; ++count) {
    context.step("getModuleProperties(" + std::to_string(count) + ")");
    SEModuleProperties properties;
    std::memset(&properties, 0, sizeof properties);
    if (call_cdecl(reinterpret_cast<const void*>(library->getModuleProperties()),
                   {word(count), word(&properties)}, 0) == 0)
      break;
    const bool named = properties.name != nullptr && is_readable_text(properties.name, kMostTextBytes);
    outcome.notes.push_back("module " + std::to_string(count) + ": " +
                            (named ? properties.name : "(no readable name)"));
  }
  // The count reaches the caller's variable before any verdict, so the count is known even when
  // this test goes on to fail.
  if (context.module_count) *context.module_count = count;
  if (count == 0) return Outcome::fail("getModuleProperties describes no module 0");
  if (count == kMostModules)
    return Outcome::fail("getModuleProperties describes modules past index " +
                         std::to_string(kMostModules) + " and never says there are no more");
  outcome.reason = std::to_string(count) + (count == 1 ? " module: " : " modules: ");
  // The reason names at most four modules, each taken from its note after ": ". With five modules
  // it reads "5 modules: A; B; C; D; ...".
  for (int module = 0; module < count && module < 4; ++module)
    outcome.reason += (module ? "; " : "") + outcome.notes[size_t(module)].substr(outcome.notes[size_t(module)].find(": ") + 2);
  if (count > 4) outcome.reason += "; ...";
  return outcome;
}

// ---------------------------------------------------------------------------
// Texts

struct TextReading {
  // What one getModuleProperties call returned, with the three text pointers and the version
  // copied out of the record before read_texts returns.
  int32_t result;
  const char* texts[3];
  int32_t sdk_version;
};

// Asks for the texts with the module's frames far below the caller's, so
// that what the caller does next (looking at the texts) does not overwrite
// them: a text left in such a frame reads as it was handed over until
// texts.lasting overwrites the stack on purpose.
__attribute__((noinline)) TextReading read_texts(const sehost::ModuleLibrary& library, int module) {
  // Touching both ends of the volatile array makes the 64 KiB frame real, so the module's frames
  // lie below it and the caller's later frames do not reach them.
  volatile char room[64 * 1024];
  room[0] = room[sizeof room - 1] = 0;
  SEModuleProperties properties;
  std::memset(&properties, 0, sizeof properties);
  TextReading reading{};
  reading.result = int32_t(call_cdecl(reinterpret_cast<const void*>(library.getModuleProperties()),
                                      {word(module), word(&properties)}, 0));
  reading.texts[0] = properties.name;
  reading.texts[1] = properties.unique_id;
  reading.texts[2] = properties.about;
  reading.sdk_version = properties.sdk_version;
  return reading;
}

// Indexed like TextReading::texts: name, unique id, about.
const char* const kTextNames[3] = {"name", "unique id", "about"};

Outcome texts_present(const TestContext& context) {
  std::string error;
  auto library = load_for_test(context, &error);
  if (!library) return Outcome::fail(error);
  context.step("getModuleProperties");
  const TextReading reading = read_texts(*library, context.module);
  std::vector<std::string> problems;
  Outcome outcome;
  // Each text is checked first for null, then for readability within kMostTextBytes; only good
  // texts are quoted in the notes.
  for (int t = 0; t < 3; ++t) {
    if (reading.texts[t] == nullptr)
      problems.push_back(std::string("the ") + kTextNames[t] + " text is null");
    else if (!is_readable_text(reading.texts[t], kMostTextBytes))
      problems.push_back(std::string("the ") + kTextNames[t] + " text is not readable or not " +
                         "NUL-terminated within " + std::to_string(kMostTextBytes) + " bytes");
    else
      outcome.notes.push_back(std::string(kTextNames[t]) + ": \"" + reading.texts[t] + "\"");
  }
  // An empty name is a problem of its own, checked only once the name is known to be readable.
  if (reading.texts[0] != nullptr && is_readable_text(reading.texts[0], kMostTextBytes) &&
      reading.texts[0][0] == '\0')
    problems.push_back("the name is empty");
  if (!problems.empty()) return from_problems(problems, "texts");
  // The sdk version is reported, not judged, and only on a pass.
  outcome.notes.push_back("sdk version: " + std::to_string(reading.sdk_version));
  return outcome;
}

Outcome texts_stable(const TestContext& context) {
  std::string error;
  auto library = load_for_test(context, &error);
  if (!library) return Outcome::fail(error);
  context.step("getModuleProperties, twice");
  // Two readings from separate calls. The texts are compared by content, not by pointer, so a
  // module may hand out different buffers as long as they read the same.
  const TextReading first = read_texts(*library, context.module);
  const TextReading second = read_texts(*library, context.module);
  std::vector<std::string> problems;
  if (first.result != second.result) problems.push_back("the result differs between calls");
  if (first.sdk_version != second.sdk_version) problems.push_back("the sdk version differs");
  for (int t = 0; t < 3; ++t) {
    const char* a = first.texts[t];
    const char* b = second.texts[t];
    const bool readable_a = a && is_readable_text(a, kMostTextBytes);
    const bool readable_b = b && is_readable_text(b, kMostTextBytes);
    // A text readable in one reading and not in the other counts as differing, as does any change
    // in content.
    if (readable_a != readable_b || (readable_a && std::strcmp(a, b) != 0))
      problems.push_back(std::string("the ") + kTextNames[t] + " text differs between calls");
  }
  return from_problems(problems, "unstable texts");
}

// Declared here because texts_lasting uses it; it is defined with the descriptions tests.
std::vector<SEPinProperties> read_plugs(StandInHost& host, bool* ended);

// A text the module handed over, as it read then.
struct HandedText {
  std::string what;  // "the name text", "plug 2's default value text"
  const char* at;
  // A copy taken at handover, against which the later reading through `at` is compared.
  std::string read;
};

// Shows at most 40 characters, made printable, with "..." inside the closing quote when the text
// is longer; a 50-character name shows its first 40.
std::string quoted_start(const char* text) {
  std::string start;
  for (size_t i = 0; i < 40 && text[i] != '\0'; ++i) start += text[i];
  return "\"" + printable(start) + (std::strlen(text) > 40 ? "...\"" : "\"");
}

std::string address_of(const void* pointer) {
  char text[24];
  // Prints the pointer as at least eight hex digits after 0x.
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pointer)));
  return text;
}

// What a text's pointer leads to now: the text, or its first bytes.
std::string found_now(const char* text) {
  // A still-readable text is quoted. Otherwise up to 16 readable leading bytes are shown, to tell
  // how far the memory still reads; if even the first byte is gone, it says so.
  if (is_readable_text(text, kMostTextBytes)) return "reads " + quoted_start(text);
  size_t readable = 0;
  while (readable < 16 && is_readable_memory(text + readable, 1)) ++readable;
  if (readable == 0) return "is no longer readable";
  return "reads \"" + printable(std::string(text, readable)) + "...\" with no NUL within " +
         std::to_string(kMostTextBytes) + " bytes";
}

// Texts must stay while the library is loaded: each is copied at once, then
// the stack is overwritten and other calls are made (instances made,
// processed and closed), and each is read again through the same pointer.
Outcome texts_lasting(const TestContext& context) {
  std::string error;
  auto library = load_for_test(context, &error);
  if (!library) return Outcome::fail(error);
  std::vector<HandedText> texts;
  // Only texts readable at handover are kept, so a null or broken text, which texts.present
  // reports, is not reported again here.
  auto keep = [&texts](const std::string& what, const char* text) {
    if (text != nullptr && is_readable_text(text, kMostTextBytes)) texts.push_back({what, text, text});
  };
  context.step("getModuleProperties");
  const TextReading reading = read_texts(*library, context.module);
  for (int t = 0; t < 3; ++t) keep(std::string("the ") + kTextNames[t] + " text", reading.texts[t]);
  {
    context.step("reading the plug descriptions");
    StandInHost host(*library);
    // A fresh, unopened instance serves only to read the descriptions; if it cannot be made, only
    // the three module texts are followed.
    if (host.create(context.module, 1)) {
      bool ended = false;
      const std::vector<SEPinProperties> plugs = read_plugs(host, &ended);
      // At most 64 plugs have their texts followed.
      for (size_t p = 0; p < plugs.size() && p < 64; ++p) {
        keep("plug " + std::to_string(p) + "'s name text", plugs[p].name);
        keep("plug " + std::to_string(p) + "'s default value text", plugs[p].default_value);
      }
      // As in descriptions.end, a description list that never ended is followed by setPinCount(0)
      // before the instance goes.
      if (!ended) host.setPinCount(0);
    }
  }
  // Nothing that needs an instance to open or process: those have tests
  // of their own, which this one does not wait for.
  context.step("other calls: the texts again, an instance made, described and closed");
  read_texts(*library, context.module);
  // module + 1 may not exist; the call only adds traffic through the library, and its result is
  // dropped.
  read_texts(*library, context.module + 1);
  if (auto other = make_instance(*library, context, false, &error)) other->close();
  context.step("overwriting the stack");
  // Overwrites 128 KiB of stack, more than the 64 KiB that read_texts and read_plugs set between
  // the caller and the module, so a text left in a module frame is clobbered.
  overwrite_stack(128 * 1024);

  std::vector<std::string> problems;
  for (const HandedText& text : texts) {
    const bool on_stack = lies_on_this_threads_stack(text.at);
    const bool readable = is_readable_text(text.at, kMostTextBytes);
    // A text passes only if it does not point into this thread's stack, still reads as a
    // terminated string and matches its copy. A text on the stack that happens to survive is still
    // reported, ending "still does".
    if (!on_stack && readable && text.read == text.at) continue;
    std::string problem = text.what + " at " + address_of(text.at) +
                          (on_stack ? " lies on the stack of the calling thread; it" : "") +
                          " read " + quoted_start(text.read.c_str()) + " when handed over, and ";
    if (readable && text.read == text.at) problem += "still does";
    else problem += found_now(text.at) + " after the stack was overwritten and other calls made";
    problems.push_back(problem);
  }
  // The count covers the three module texts plus up to two per plug, counting only those kept.
  if (problems.empty()) return Outcome::pass(std::to_string(texts.size()) + " texts");
  Outcome outcome = Outcome::fail(problems.front());
  // With one problem, the notes hold just the rule below; with more, up to eight problems come
  // first.
  if (problems.size() > 1) outcome.notes = first_of(problems, 8);
  outcome.notes.push_back("a text handed to the host must stay, unchanged, while the library is "
                          "loaded: a constant of the library, not a local array or a buffer "
                          "that is rewritten or freed");
  return outcome;
}

// ---------------------------------------------------------------------------
// Descriptions

constexpr uint32_t kKnownFlags = IO_REPEATABLE | IO_PRIVATE | IO_UI_COMMUNICATION |
                                 IO_UI_WITH_PIN | IO_PATCH_STORE;

// Reads plug descriptions until the module says no, or kMostPlugs; the
// module's frames far below the caller's, as for read_texts.
__attribute__((noinline)) std::vector<SEPinProperties> read_plugs(StandInHost& host, bool* ended) {
  volatile char room[64 * 1024];
  room[0] = room[sizeof room - 1] = 0;
  std::vector<SEPinProperties> plugs;
  *ended = false;
  // Stops at the first plug the module answers 0 for and sets *ended. Reaching kMostPlugs leaves
  // *ended false, and all kMostPlugs descriptions read are returned.
  for (long plug = 0; plug < kMostPlugs; ++plug) {
    SEPinProperties description;
    // Zeroed so that fields the module leaves alone read as null or 0.
    std::memset(&description, 0, sizeof description);
    if (host.dispatch(MOD_GET_PIN_PROPERTIES, plug, 0, &description) == 0) {
      *ended = true;
      break;
    }
    plugs.push_back(description);
  }
  return plugs;
}

Outcome descriptions_end(const TestContext& context) {
  Opened opened;
  opened.library = load_for_test(context, &opened.error);
  if (!opened.library) return Outcome::fail(opened.error);
  StandInHost host(*opened.library);
  context.step("makeModule");
  // The instance is made with create directly, and failing to make one fails the test.
  if (!host.create(context.module, 1)) return Outcome::fail("makeModule made no instance");
  context.step("MOD_GET_PIN_PROPERTIES for plug 0, 1, ...");
  bool ended = false;
  const std::vector<SEPinProperties> plugs = read_plugs(host, &ended);
  // Reaching kMostPlugs without an answer of 0 fails the test; the reason names plug 1023, the
  // last one asked for.
  if (!ended) {
    host.setPinCount(0);  // the host's own reading stops at its limit too
    return Outcome::fail("the plug descriptions never end: plug " + std::to_string(kMostPlugs - 1) +
                         " is still described");
  }
  return Outcome::pass(std::to_string(plugs.size()) + " plugs");
}

Outcome descriptions_valid(const TestContext& context) {
  Opened opened = open_module(context, false);
  if (!opened.host) return Outcome::fail(opened.error);
  bool ended = false;
  context.step("MOD_GET_PIN_PROPERTIES for plug 0, 1, ...");
  const std::vector<SEPinProperties> plugs = read_plugs(*opened.host, &ended);
  std::vector<std::string> problems;
  Outcome outcome;
  for (size_t p = 0; p < plugs.size(); ++p) {
    const SEPinProperties& plug = plugs[p];
    const std::string label = "plug " + std::to_string(p);
    // The direction must be DR_IN or DR_OUT, which the message gives as 0 and 1.
    if (plug.direction != DR_IN && plug.direction != DR_OUT)
      problems.push_back(label + ": direction " + std::to_string(int(plug.direction)) +
                         " is neither in (0) nor out (1)");
    // Data types outside 0 to 8 are rejected; a datatype of 9 reads "data type 9 is outside 0 to
    // 8".
    if (int(plug.datatype) < 0 || int(plug.datatype) > 8)
      problems.push_back(label + ": data type " + std::to_string(int(plug.datatype)) +
                         " is outside 0 to 8");
    // Any bit beyond the five flags of kKnownFlags is reported as the number formed by those stray
    // bits alone.
    if ((plug.flags & ~kKnownFlags) != 0)
      problems.push_back(label + ": unknown flag bits " + std::to_string(plug.flags & ~kKnownFlags));
    const bool named = plug.name != nullptr && is_readable_text(plug.name, kMostTextBytes);
    if (!named) problems.push_back(label + ": no readable name");
    else if (plug.name[0] == '\0') problems.push_back(label + ": an empty name");
    if (plug.default_value != nullptr && !is_readable_text(plug.default_value, kMostTextBytes))
      problems.push_back(label + ": the default value text is not readable");
    // A null variable address is allowed; a non-null one must have 4 writable bytes.
    if (plug.variable_address != nullptr && !is_writable_memory(plug.variable_address, 4))
      problems.push_back(label + ": its variable is not in writable memory");
    // Recorded as a note for information only; it adds no problem.
    if (plug.datatype == DT_FSAMPLE && plug.variable_address == nullptr)
      outcome.notes.push_back(label + ": a sample plug without variable (buffer asked of the host)");
    if (named)
      outcome.notes.push_back(label + ": \"" + plug.name + "\", " +
                              (plug.direction == DR_OUT ? "out" : "in") + ", type " +
                              std::to_string(int(plug.datatype)));
  }
  // Any problem replaces the plug listing in the notes with the problems themselves.
  if (!problems.empty()) return from_problems(problems, "bad description");
  return outcome;
}

Outcome descriptions_stable(const TestContext& context) {
  Opened opened = open_module(context, false);
  if (!opened.host) return Outcome::fail(opened.error);
  context.step("MOD_GET_PIN_PROPERTIES, twice over");
  bool ended_first = false, ended_second = false;
  const std::vector<SEPinProperties> first = read_plugs(*opened.host, &ended_first);
  const std::vector<SEPinProperties> second = read_plugs(*opened.host, &ended_second);
  // A different plug count fails outright, before any plug is compared.
  if (first.size() != second.size())
    return Outcome::fail("the module describes " + std::to_string(first.size()) + " plugs, then " +
                         std::to_string(second.size()));
  auto same_text = [](const char* a, const char* b) {
    // Two null texts count as the same. One null, an unreadable text or different content counts
    // as different.
    if (a == nullptr || b == nullptr) return a == b;
    return is_readable_text(a, kMostTextBytes) && is_readable_text(b, kMostTextBytes) &&
           std::strcmp(a, b) == 0;
  };
  std::vector<std::string> problems;
  for (size_t p = 0; p < first.size(); ++p) {
    const SEPinProperties& a = first[p];
    const SEPinProperties& b = second[p];
    // The variable address is compared as a pointer, so it must be the same location both times,
    // while texts need only read the same.
    if (a.variable_address != b.variable_address || a.direction != b.direction ||
        a.datatype != b.datatype || a.flags != b.flags || !same_text(a.name, b.name) ||
        !same_text(a.default_value, b.default_value))
      problems.push_back("plug " + std::to_string(p) + " is described differently the second time");
  }
  return from_problems(problems, "unstable descriptions");
}

// ---------------------------------------------------------------------------
// Lifecycle

Outcome lifecycle_create_close(const TestContext& context) {
  Opened opened = open_module(context, false);
  if (!opened.host) return Outcome::fail(opened.error);
  context.step("MOD_CLOSE without MOD_OPEN");
  // Closes an instance that was never opened; any answer other than 1 only warns, since the module
  // survived the call.
  const long result = opened.host->close();
  if (result != 1) return Outcome::warn("MOD_CLOSE answered " + std::to_string(result) + ", not 1");
  return Outcome::pass();
}

Outcome lifecycle_open_close(const TestContext& context) {
  Opened opened = open_module(context, true);
  if (!opened.host) return Outcome::fail(opened.error);
  context.step("MOD_CLOSE");
  // The test passes as long as open and close come back; the result of close is not looked at.
  opened.host->close();
  return Outcome::pass();
}

Outcome lifecycle_pin_count(const TestContext& context) {
  Opened opened = open_module(context, true);
  if (!opened.host) return Outcome::fail(opened.error);
  // The pin count itself is not judged. A module that never asked for it during MOD_OPEN still
  // passes, with a note.
  const auto asked = opened.host->callsOf(HOST_GET_PIN_COUNT);
  Outcome outcome = Outcome::pass(std::to_string(opened.host->pins().size()) + " pins");
  if (asked.empty()) outcome.notes.push_back("the module did not ask for its pin count in MOD_OPEN");
  return outcome;
}

Outcome lifecycle_process_function(const TestContext& context) {
  Opened opened = open_module(context, true);
  if (!opened.host) return Outcome::fail(opened.error);
  StandInHost& host = *opened.host;
  // With no announcement, a module without sample pins passes; one with sample pins fails, since
  // there is no processing entry to call.
  if (host.processFunctionChanges() == 0) {
    if (sample_pins(host).empty()) return Outcome::pass("no sample pins, no processing entry announced");
    return Outcome::fail("MOD_OPEN did not announce a processing entry (HOST_SET_PROCESS_FUNCTION)");
  }
  if (host.record()->process_function == nullptr)
    return Outcome::fail("the record's processing entry is null after it was announced");
  // Values below 0x10000 are not taken as an address.
  if (reinterpret_cast<uintptr_t>(host.record()->process_function) < 0x10000)
    return Outcome::fail("the record's processing entry is no address (a virtual member's slot?)");
  return Outcome::pass();
}

Outcome lifecycle_cycles(const TestContext& context) {
  std::string error;
  auto library = load_for_test(context, &error);
  if (!library) return Outcome::fail(error);
  // Every cycle must behave as the first did.
  SampleTrace first;
  // Each cycle makes, opens, processes with the same seed and closes a fresh instance. Cycle 1's
  // output is the reference, so state carried from one instance to the next shows up as a
  // difference.
  for (int cycle = 0; cycle < 100; ++cycle) {
    context.step("cycle " + std::to_string(cycle + 1) + " of 100");
    auto host = make_instance(*library, context, true, &error);
    if (!host) return Outcome::fail("cycle " + std::to_string(cycle + 1) + ": " + error);
    const SampleTrace series = output_series(*host, context.seed);
    if (cycle == 0) first = series;
    else if (series != first)
      return Outcome::fail("cycle " + std::to_string(cycle + 1) +
                           " processes otherwise than cycle 1 did with the same input: " +
                           first_difference(first, "in cycle 1", series,
                                            "in cycle " + std::to_string(cycle + 1)));
    host->close();
  }
  return Outcome::pass();
}

Outcome lifecycle_many_instances(const TestContext& context) {
  std::string error;
  auto library = load_for_test(context, &error);
  if (!library) return Outcome::fail(error);
  std::vector<std::unique_ptr<StandInHost>> hosts;
  // All 256 instances are made and kept open before any is processed, so they all exist at once.
  for (int i = 0; i < 256; ++i) {
    context.step("instance " + std::to_string(i + 1) + " of 256");
    auto host = make_instance(*library, context, true, &error);
    if (!host) return Outcome::fail("instance " + std::to_string(i + 1) + ": " + error);
    hosts.push_back(std::move(host));
  }
  SampleTrace first;
  for (size_t i = 0; i < hosts.size(); ++i) {
    context.step("processing instance " + std::to_string(i + 1) + " of 256");
    const SampleTrace series = output_series(*hosts[i], context.seed);
    // Instance 1's output is the reference for the other 255.
    if (i == 0) first = series;
    else if (series != first)
      return Outcome::fail("instance " + std::to_string(i + 1) +
                           " processes otherwise than instance 1 with the same input: " +
                           first_difference(first, "by instance 1", series,
                                            "by instance " + std::to_string(i + 1)));
  }
  // Closes in reverse order of creation; `i-- > 0` counts an unsigned index down from size() - 1
  // to 0.
  for (size_t i = hosts.size(); i-- > 0;) {
    context.step("closing instance " + std::to_string(i + 1));
    hosts[i]->close();
  }
  return Outcome::pass();
}

// Interleaves instances of the library with instances of a copy of it,
// which the loader takes for another library.
Outcome lifecycle_interleaved(const TestContext& context) {
  std::string error;
  auto library = load_for_test(context, &error);
  if (!library) return Outcome::fail(error);
  const std::string copy = copy_of_library(context.path, &error);
  // A copy that cannot be made, or does not load, skips the test rather than failing it; once the
  // copy exists, every path removes it.
  if (copy.empty()) return Outcome::skip("no copy of the library: " + error);
  Outcome outcome;
  {
    auto other = sehost::ModuleLibrary::load(copy, &error);
    if (!other) {
      remove_copy(copy);
      return Outcome::skip("the copy did not load: " + error);
    }
    std::vector<std::unique_ptr<StandInHost>> hosts;
    // Even-numbered instances come from the original library and odd ones from the copy; creation
    // stops at the first failure.
    for (int i = 0; i < 8 && outcome.verdict == Verdict::pass; ++i) {
      context.step("instance " + std::to_string(i + 1) + " of 8, alternating libraries");
      auto host = make_instance(i % 2 ? *other : *library, context, true, &error);
      if (!host) outcome = Outcome::fail(error);
      else hosts.push_back(std::move(host));
    }
    std::vector<SampleTrace> series;
    for (size_t i = 0; i < hosts.size() && outcome.verdict == Verdict::pass; ++i) {
      context.step("processing instance " + std::to_string(i + 1));
      series.push_back(output_series(*hosts[i], context.seed));
      // Each instance is compared with the first, which came from the original library.
      if (series.back() != series.front())
        outcome = Outcome::fail("instance " + std::to_string(i + 1) +
                                " gives other output than instance 1 for the same input: " +
                                first_difference(series.front(), "by instance 1", series.back(),
                                                 "by instance " + std::to_string(i + 1)));
    }
    // Every instance made is closed, even after a failure.
    for (auto& host : hosts) host->close();
  }
  remove_copy(copy);
  return outcome;
}

// ---------------------------------------------------------------------------
// Processing

enum class Property { outside, inside, inputs, finite };

// Runs every layout from processing_layouts on fresh buffers, each filled with a seed one higher
// than the last, and gathers what the chosen property finds across all of them.
Outcome processing_property(const TestContext& context, Property property, Placement placement) {
  Opened opened = open_module(context, true);
  if (!opened.host) return Outcome::fail(opened.error);
  StandInHost& host = *opened.host;
  const SamplePins pins = sample_pins(host);
  if (pins.empty()) return Outcome::skip("the module has no sample pins");
  std::vector<std::string> problems;
  uint32_t seed = context.seed;
  for (const RunLayout& layout : processing_layouts(context.seed)) {
    context.step("processing " + describe(layout));
    // seed is incremented before use: the first layout fills with context.seed + 1, the next with
    // + 2, and so on.
    RunBuffers buffers(pins, layout, placement, ++seed);
    buffers.bind(host);
    host.process(layout.start, layout.count);
    std::vector<std::string> found;
    switch (property) {
      case Property::outside: found = buffers.writtenOutsideRun(); break;
      case Property::inside: found = buffers.unwrittenInsideRun(); break;
      case Property::inputs: found = buffers.changedInputs(); break;
      case Property::finite: found = buffers.nonFiniteOutputs(); break;
    }
    problems.insert(problems.end(), found.begin(), found.end());
  }
  // Non-finite output only warns, with up to five problems as notes; the other properties fail
  // through from_problems.
  if (property == Property::finite && !problems.empty()) {
    Outcome outcome = Outcome::warn("non-finite output for finite inputs: " + problems.front());
    outcome.notes = first_of(problems, 5);
    return outcome;
  }
  // Indexed by the Property value, so the order must match the enum: outside, inside, inputs, then
  // finite, which is unused here because it is handled above.
  static const char* const headline[] = {"written outside the run", "sample left unwritten",
                                         "input changed", ""};
  return from_problems(problems, headline[int(property)]);
}

Outcome process_outside_untouched(const TestContext& context) {
  return processing_property(context, Property::outside, Placement::guarded_regions);
}
Outcome process_inside_written(const TestContext& context) {
  return processing_property(context, Property::inside, Placement::guarded_regions);
}
Outcome process_inputs_unchanged(const TestContext& context) {
  return processing_property(context, Property::inputs, Placement::guarded_regions);
}
Outcome process_finite(const TestContext& context) {
  return processing_property(context, Property::finite, Placement::guarded_regions);
}
// Every buffer against a no-access page, after the run and before element 0:
// reading or writing one sample past either faults at once.
Outcome process_guard_pages(const TestContext& context) {
  Outcome after = processing_property(context, Property::outside, Placement::page_after_run);
  // The page-after placement runs first, and its failure is returned alone; the page-before
  // placement runs only when it passed.
  if (after.verdict != Verdict::pass) return after;
  return processing_property(context, Property::outside, Placement::page_before_buffer);
}

Outcome process_count_zero(const TestContext& context) {
  Opened opened = open_module(context, true);
  if (!opened.host) return Outcome::fail(opened.error);
  StandInHost& host = *opened.host;
  const SamplePins pins = sample_pins(host);
  if (pins.empty()) return Outcome::skip("the module has no sample pins");
  std::vector<std::string> problems;
  // Counts of 0 and below at starts 0, 5 and 3, including the least 32-bit value, written as
  // -2147483647 - 1.
  for (const RunLayout& layout : {RunLayout{0, 0}, RunLayout{5, 0}, RunLayout{0, -1},
                                  RunLayout{3, -64}, RunLayout{0, -2147483647L - 1}}) {
    context.step("processing " + describe(layout));
    // The buffers are laid out for a run of 0 samples at the layout's start, whatever count the
    // module is given, so every sample it writes counts as outside. For example, {3, -64} gives an
    // empty run at 3 and a call with count -64.
    RunBuffers buffers(pins, {layout.start, 0}, Placement::guarded_regions, context.seed);
    buffers.bind(host);
    host.process(layout.start, layout.count);
    // Each finding is labelled with the count that caused it.
    for (const std::string& found : buffers.writtenOutsideRun())
      problems.push_back(found + " for a count of " + std::to_string(layout.count));
  }
  return from_problems(problems, "a call of no samples wrote");
}

// ---------------------------------------------------------------------------
// Determinism

// A fixed script of runs and stream-state changes.
constexpr BlockScript kTwinScript{8, 1, 512};

Outcome determinism_twins(const TestContext& context) {
  // Two opened instances of the same library get the same seed and the same block script; any
  // difference in the output bits fails the test.
  Opened opened = open_module(context);
  if (!opened.host) return Outcome::fail(opened.error);
  StandInHost* first = opened.host.get();
  auto second = make_instance(*opened.library, context, true, &opened.error);
  if (!second) return Outcome::fail(opened.error);
  // Checked only after both instances exist, so failing to make the second still fails the test.
  if (sample_pins(*first).empty()) return Outcome::skip("the module has no sample pins");
  context.step("the script on the first instance");
  const SampleTrace a = scripted_blocks(*first, context.seed, kTwinScript);
  context.step("the script on the second instance");
  const SampleTrace b = scripted_blocks(*second, context.seed, kTwinScript);
  if (a != b)
    return Outcome::fail("two fresh instances fed the same give different output: " +
                         first_difference(a, "from the first", b, "from the second"));
  return Outcome::pass();
}

// ---------------------------------------------------------------------------
// Events

// Every state on every input pin, at a block's first sample, inside it and
// at its last; calls `check` after each block with the event delivered.
template <typename Check>
void every_state_change(const TestContext& context, StandInHost& host, Check check) {
  // For each input pin, each state from ST_STATIC to ST_RUNNING and sample positions 0, 33 and 63
  // of a 64-sample block, queues one status-change event and runs one block on fresh buffers.
  const SamplePins pins = sample_pins(host);
  const long count = 64;
  uint32_t seed = context.seed;
  for (size_t p = 0; p < host.pins().size(); ++p) {
    if (host.pins()[p].properties.direction != DR_IN) continue;
    for (int state = ST_STATIC; state <= ST_RUNNING; ++state) {
      for (long position : {0L, count / 2 + 1, count - 1}) {
        context.step("stream state " + std::to_string(state) + " on pin " + std::to_string(p) +
                     " at sample " + std::to_string(position) + " of a block of " +
                     std::to_string(count));
        // The event's clock is the block start plus the position, so it falls inside the block
        // about to run.
        const SeEvent event(host.blockStartClock() + uint32_t(position), EV_STATUS_CHANGE, state, 0,
                            reinterpret_cast<void*>(uintptr_t(p)));
        // Each block's buffers are filled with the next seed up.
        RunBuffers buffers(pins, {0, count}, Placement::guarded_regions, ++seed);
        buffers.bind(host);
        // Recorded before queueing, so `check` can look at only the host calls made for this
        // block.
        const size_t calls_before = host.calls().size();
        host.queueEvent(event);
        host.runBlock(count);
        check(event, buffers, calls_before);
      }
    }
  }
}

Outcome events_every_state(const TestContext& context) {
  Opened opened = open_module(context, true);
  if (!opened.host) return Outcome::fail(opened.error);
  StandInHost& host = *opened.host;
  std::vector<std::string> problems;
  // Only samples left unwritten count here.
  every_state_change(context, host, [&](const SeEvent& event, const RunBuffers& buffers, size_t) {
    const std::string when = "after state " + std::to_string(event.int_param1) + " on pin " +
                             std::to_string(uintptr_t(event.ptr_param)) + " at clock " +
                             std::to_string(event.time_stamp);
    // Writes outside the run and into inputs are the processing tests' to name.
    for (const std::string& found : buffers.unwrittenInsideRun()) problems.push_back(when + ": " + found);
  });
  return from_problems(problems, "processing around a state change");
}

Outcome events_announced_states(const TestContext& context) {
  Opened opened = open_module(context, true);
  if (!opened.host) return Outcome::fail(opened.error);
  StandInHost& host = *opened.host;
  std::vector<std::string> problems;
  // Examines the HOST_SET_PIN_STATUS calls from index `from` on. Each must name an existing output
  // pin and a state in range, at a clock no earlier than not_before.
  auto check_calls = [&](size_t from, uint32_t not_before, const std::string& cause) {
    const std::vector<sehost::CallbackCall>& calls = host.calls();
    for (size_t c = from; c < calls.size(); ++c) {
      const sehost::CallbackCall& call = calls[c];
      if (call.opcode != HOST_SET_PIN_STATUS) continue;
      const std::string what = "state " + std::to_string(call.value) + " announced on pin " +
                               std::to_string(call.index) + " at clock " + std::to_string(call.ptr) +
                               " (" + cause + ")";
      if (call.index < 0 || size_t(call.index) >= host.pins().size())
        problems.push_back(what + ": no such pin");
      else if (host.pins()[size_t(call.index)].properties.direction != DR_OUT)
        problems.push_back(what + ": an input pin");
      if (call.value < ST_STATIC || call.value > ST_RUNNING) problems.push_back(what + ": no such state");
      // The difference is taken as a signed 32-bit value so the sample clock may wrap. With
      // not_before 0xFFFFFFF0 and a clock of 0x10, the difference is 0x20, which is positive and
      // counts as after.
      if (int32_t(call.ptr - not_before) < 0) problems.push_back(what + ": before the event that caused it");
    }
  };
  // Announcements made while opening are checked with a lower bound of 0.
  check_calls(0, 0, "while opening");
  every_state_change(context, host, [&](const SeEvent& event, const RunBuffers&, size_t from) {
    check_calls(from, event.time_stamp,
                "after state " + std::to_string(event.int_param1) + " on pin " +
                    std::to_string(uintptr_t(event.ptr_param)) + " at clock " +
                    std::to_string(event.time_stamp));
  });
  return from_problems(problems, "bad announcement");
}

// Every input changes state, to each state in turn; each output must have
// heard a state by then, or a host may take it as static for good and put
// everything downstream of it to sleep.
Outcome events_output_state(const TestContext& context) {
  Opened opened = open_module(context, true);
  if (!opened.host) return Outcome::fail(opened.error);
  StandInHost& host = *opened.host;
  std::vector<int> inputs, outputs;
  // Pins that are not DR_OUT count as inputs.
  for (size_t p = 0; p < host.pins().size(); ++p)
    (host.pins()[p].properties.direction == DR_OUT ? outputs : inputs).push_back(int(p));
  // With no outputs or no inputs there is nothing to require, and the test passes.
  if (outputs.empty()) return Outcome::pass("no output pins");
  if (inputs.empty()) return Outcome::pass("no input pins to change state");
  const SamplePins pins = sample_pins(host);
  // For running, then static, then one-shot, every input gets the state at the start of one
  // 64-sample block, all queued before that block runs.
  for (int state : {ST_RUNNING, ST_STATIC, ST_ONE_SHOT}) {
    RunBuffers buffers(pins, {0, 64}, Placement::guarded_regions, context.seed + uint32_t(state));
    buffers.bind(host);
    for (int pin : inputs) {
      context.step("stream state " + std::to_string(state) + " on input pin " + std::to_string(pin));
      host.queueEvent(SeEvent(host.blockStartClock(), EV_STATUS_CHANGE, state, 0,
                              reinterpret_cast<void*>(uintptr_t(pin))));
    }
    host.runBlock(64);
  }
  // Only its pin labels are used, to name silent outputs.
  const SampleTrace labels = trace_of(host);
  std::vector<std::string> silent;
  for (int pin : outputs) {
    bool heard = false;
    // An output counts as heard if any recorded announcement names it.
    for (const sehost::PinStatusAnnouncement& a : host.pinStatusAnnouncements()) heard = heard || a.pin == pin;
    if (!heard) silent.push_back(labels.pins[size_t(pin)]);
  }
  if (silent.empty()) return Outcome::pass();
  // The first silent output gives the reason; each further one gets a note.
  Outcome outcome = Outcome::fail(
      "no stream state was ever announced on " + silent.front() +
      ", though every input changed state (to running, static and one-shot): a host may take the "
      "output as static and put everything downstream of it to sleep");
  for (size_t i = 1; i < silent.size(); ++i) outcome.notes.push_back("none on " + silent[i] + " either");
  return outcome;
}

Outcome events_unknown_types(const TestContext& context) {
  Opened opened = open_module(context);
  if (!opened.host) return Outcome::fail(opened.error);
  StandInHost* told = opened.host.get();
  // A second instance gets no events and serves as the reference.
  auto untold = make_instance(*opened.library, context, true, &opened.error);
  if (!untold) return Outcome::fail(opened.error);
  // Event parameters come from a generator seeded with context.seed, so a run repeats with the
  // same seed.
  std::mt19937 random(context.seed);
  const size_t calls_before = told->calls().size();
  // 0, 2 and 21 are the types a module acts on.
  for (int32_t type : {1, 3, 4, 5, 7, 10, 20, 22, 23, 100, 1000, -1, 0x7FFFFFFF}) {
    context.step("event type " + std::to_string(type));
    SeEvent event(told->sampleClock(), type, int32_t(random()), int32_t(random()),
                  reinterpret_cast<void*>(uintptr_t(random())));
    told->deliver(event);
  }
  std::vector<std::string> problems;
  // After the unknown events, the module may only ask the host for the sample clock or the block
  // start clock; any other host call is a problem.
  for (size_t c = calls_before; c < told->calls().size(); ++c) {
    const long opcode = told->calls()[c].opcode;
    if (opcode != HOST_GET_SAMPLE_CLOCK && opcode != HOST_GET_BLOCK_START_CLOCK)
      problems.push_back("an unknown event type made the module call the host with opcode " +
                         std::to_string(opcode));
  }
  context.step("processing after the events, beside an instance that got none");
  // Both instances then process the same input, so output that differs means an unknown event
  // changed the module's state.
  const SampleTrace after = output_series(*told, context.seed);
  const SampleTrace without = output_series(*untold, context.seed);
  if (after != without)
    problems.push_back("after event types it does not know, the module gives other output than "
                       "an instance that got none: " +
                       first_difference(after, "after them", without, "without"));
  return from_problems(problems, "unknown event types not ignored");
}

// ---------------------------------------------------------------------------
// Robustness: what a careless host does. Each ends with the module still
// processing as a fresh instance does.

std::vector<std::string> still_processes(const sehost::ModuleLibrary& library,
                                         const TestContext& context, StandInHost& abused) {
  std::string error;
  // The reference instance is made after the abuse, from the same library.
  auto fresh = make_instance(library, context, true, &error);
  if (!fresh) return {"afterwards no fresh instance: " + error};
  context.step("processing afterwards, beside a fresh instance");
  const SampleTrace after = output_series(abused, context.seed);
  const SampleTrace usual = output_series(*fresh, context.seed);
  if (after != usual)
    return {"afterwards the module processes otherwise than a fresh instance: " +
            first_difference(after, "afterwards", usual, "fresh")};
  return {};
}

// Two instances made before and after an abuse of the exports behave alike.
std::vector<std::string> alike(StandInHost& before, StandInHost& after, const TestContext& context) {
  context.step("processing afterwards, beside an instance made before");
  // Unlike still_processes, compares two separate instances, for abuses that go through the
  // library's exports rather than through one instance.
  const SampleTrace later = output_series(after, context.seed);
  const SampleTrace earlier = output_series(before, context.seed);
  if (later != earlier)
    return {"an instance made afterwards processes otherwise than one made before: " +
            first_difference(later, "made afterwards", earlier, "made before")};
  return {};
}

Outcome robust_null_properties(const TestContext& context) {
  std::string error;
  auto library = load_for_test(context, &error);
  if (!library) return Outcome::fail(error);
  auto before = make_instance(*library, context, true, &error);
  if (!before) return Outcome::fail(error);
  // Indices 0, 1 and -1, each with a null record. The test needs the calls to return, and the
  // instances made before and after to still process alike.
  for (int index : {0, 1, -1}) {
    context.step("getModuleProperties(" + std::to_string(index) + ", null)");
    call_cdecl(reinterpret_cast<const void*>(library->getModuleProperties()),
               {word(index), word(static_cast<void*>(nullptr))}, 0);
  }
  auto host = make_instance(*library, context, true, &error);
  if (!host) return Outcome::fail("afterwards: " + error);
  return from_problems(alike(*before, *host, context), "afterwards");
}

Outcome robust_null_callback(const TestContext& context) {
  std::string error;
  auto library = load_for_test(context, &error);
  if (!library) return Outcome::fail(error);
  auto before = make_instance(*library, context, true, &error);
  if (!before) return Outcome::fail(error);
  context.step("makeModule with a null callback and host pointer");
  auto* record = reinterpret_cast<SEMod_struct_base2*>(
      call_cdecl(reinterpret_cast<const void*>(library->makeModule()),
                 {word(context.module), word(1), word(static_cast<void*>(nullptr)),
                  word(static_cast<void*>(nullptr))},
                 0));
  // A module that refuses and returns null passes this part; otherwise the record is described,
  // opened and closed through its own dispatch entry.
  if (record != nullptr) {
    auto dispatch = [&](long opcode, long index, void* ptr) {
      return call_cdecl(reinterpret_cast<const void*>(record->dispatch_function),
                        {word(record), word(opcode), word(index), word(0L), word(ptr), word(0.0f)}, 0);
    };
    context.step("describing, opening and closing it");
    for (long plug = 0; plug < kMostPlugs; ++plug) {
      SEPinProperties description;
      std::memset(&description, 0, sizeof description);
      if (dispatch(MOD_GET_PIN_PROPERTIES, plug, &description) == 0) break;
    }
    dispatch(MOD_OPEN, 0, nullptr);
    dispatch(MOD_CLOSE, 0, nullptr);
  }
  auto host = make_instance(*library, context, true, &error);
  if (!host) return Outcome::fail("afterwards: " + error);
  return from_problems(alike(*before, *host, context), "afterwards");
}

Outcome robust_null_description(const TestContext& context) {
  Opened opened = open_module(context, false);
  if (!opened.host) return Outcome::fail(opened.error);
  // Plug indices 0, 1, -1 and kMostPlugs, all with a null record, before the instance is opened.
  for (long plug : {0L, 1L, -1L, kMostPlugs}) {
    context.step("MOD_GET_PIN_PROPERTIES for plug " + std::to_string(plug) + " with a null record");
    opened.host->dispatch(MOD_GET_PIN_PROPERTIES, plug, 0, nullptr);
  }
  context.step("MOD_OPEN");
  opened.host->open();
  return from_problems(still_processes(*opened.library, context, *opened.host), "afterwards");
}

Outcome robust_event_pin_out_of_range(const TestContext& context) {
  Opened opened = open_module(context, true);
  if (!opened.host) return Outcome::fail(opened.error);
  StandInHost& host = *opened.host;
  const long pins = long(host.pins().size());
  // Pin numbers at the pin count, one past it, far past it and negative; with 4 pins these are 4,
  // 5, 1000, -1 and -1000.
  for (long pin : {pins, pins + 1, 1000L, -1L, -1000L}) {
    for (int state = ST_STATIC; state <= ST_RUNNING; ++state) {
      context.step("stream state " + std::to_string(state) + " on pin " + std::to_string(pin) +
                   " of " + std::to_string(pins));
      host.deliverStatusChange(int(pin), state_type(state), host.sampleClock());
    }
  }
  return from_problems(still_processes(*opened.library, context, host), "afterwards");
}

Outcome robust_event_before_open(const TestContext& context) {
  Opened opened = open_module(context, false);
  if (!opened.host) return Outcome::fail(opened.error);
  StandInHost& host = *opened.host;
  // At least pin 0 is told, even when the module has no pins.
  for (size_t pin = 0; pin < std::max<size_t>(host.pins().size(), 1); ++pin) {
    context.step("stream state running on pin " + std::to_string(pin) + " before MOD_OPEN");
    host.deliverStatusChange(int(pin), ST_RUNNING, host.sampleClock());
  }
  context.step("MOD_OPEN");
  host.open();
  // The state change was not heard; tell it again the way a host would.
  for (size_t pin = 0; pin < host.pins().size(); ++pin)
    host.deliverStatusChange(int(pin), ST_STATIC, host.sampleClock());
  std::string error;
  auto fresh = make_instance(*opened.library, context, true, &error);
  if (!fresh) return Outcome::fail("afterwards: " + error);
  // The fresh instance hears the same static state, so both are compared in matching states.
  for (size_t pin = 0; pin < fresh->pins().size(); ++pin)
    fresh->deliverStatusChange(int(pin), ST_STATIC, fresh->sampleClock());
  context.step("processing afterwards, beside a fresh instance");
  const SampleTrace after = output_series(host, context.seed);
  const SampleTrace usual = output_series(*fresh, context.seed);
  if (after != usual)
    return Outcome::fail("afterwards the module processes otherwise than a fresh instance: " +
                         first_difference(after, "afterwards", usual, "fresh"));
  return Outcome::pass();
}

// Whatever pins the module made, it must write nowhere a fresh instance
// does not (faults both share are the processing tests' to name).
Outcome pin_count_test(const TestContext& context, long count, const std::string& what) {
  std::string error;
  auto library = load_for_test(context, &error);
  if (!library) return Outcome::fail(error);
  auto fresh = make_instance(*library, context, true, &error);
  // The reference instance is opened, while the abused one is made unopened so its pin count can
  // be set before MOD_OPEN; if the reference fails, no second instance is made.
  auto host = fresh ? make_instance(*library, context, false, &error) : nullptr;
  if (!host) return Outcome::fail(error);
  // A negative count stands for the described pin count plus 1000; for example, 3 described pins
  // give 1003.
  host->setPinCount(count < 0 ? long(host->pins().size()) + 1000 : count);
  context.step("MOD_OPEN with " + what);
  host->open();
  // One 64-sample run on buffers built for the instance's sample pins, gathering writes outside
  // the run and changed inputs.
  auto faults_of = [&](StandInHost& instance) {
    RunBuffers buffers(sample_pins(instance), {0, 64}, Placement::guarded_regions, context.seed);
    buffers.bind(instance);
    instance.process(0, 64);
    std::vector<std::string> found = buffers.writtenOutsideRun();
    for (const std::string& change : buffers.changedInputs()) found.push_back(change);
    return found;
  };
  context.step("processing after MOD_OPEN with " + what);
  const std::vector<std::string> abused = faults_of(*host);
  context.step("processing on a fresh instance");
  const std::vector<std::string> usual = faults_of(*fresh);
  std::vector<std::string> problems;
  // Only findings the fresh instance does not also produce count, compared as whole texts.
  for (const std::string& found : abused)
    if (std::find(usual.begin(), usual.end(), found) == usual.end()) problems.push_back(found);
  context.step("MOD_CLOSE");
  host->close();
  return from_problems(problems, "with " + what);
}

Outcome robust_pin_count_zero(const TestContext& context) {
  return pin_count_test(context, 0, "a pin count of 0");
}
Outcome robust_pin_count_large(const TestContext& context) {
  return pin_count_test(context, -1, "1000 pins more than described");
}

Outcome robust_null_event(const TestContext& context) {
  Opened opened = open_module(context, true);
  if (!opened.host) return Outcome::fail(opened.error);
  StandInHost& host = *opened.host;
  context.step("event entry with a null event");
  // Calls the record's event entry directly, with the instance object and a null event.
  call_cdecl(reinterpret_cast<const void*>(host.record()->event_function),
             {word(host.object()), word(static_cast<void*>(nullptr))}, 0);
  return from_problems(still_processes(*opened.library, context, host), "afterwards");
}

// In the order they run: each gate runs before the tests that need it.
const std::vector<NamedTest> kTests = {
    {"static.format", TestScope::file, Needs::nothing, "a 32-bit x86 DLL", static_format},
    {"static.exports", TestScope::file, Needs::nothing, "getModuleProperties and makeModule exported undecorated", static_exports},
    {"static.imports", TestScope::file, Needs::nothing, "imports only DLLs a plain Windows has", static_imports},
    {"load.library", TestScope::file, Needs::nothing, "the library loads", load_library},
    {kModulesTest, TestScope::file, Needs::nothing, "module 0, 1, ... described until the library says no more", load_modules},
    {"texts.present", TestScope::module, Needs::nothing, "texts non-null, readable, NUL-terminated", texts_present},
    {"texts.stable", TestScope::module, Needs::nothing, "the same texts on every call", texts_stable},
    {"texts.lasting", TestScope::module, Needs::nothing, "texts stay, unchanged, after the stack is overwritten and other calls made", texts_lasting},
    {"descriptions.end", TestScope::module, Needs::nothing, "the plug descriptions end", descriptions_end},
    {"descriptions.valid", TestScope::module, Needs::descriptions, "directions, types, flags, names, variables valid", descriptions_valid},
    {"descriptions.stable", TestScope::module, Needs::descriptions, "the same descriptions twice", descriptions_stable},
    {"lifecycle.create_close", TestScope::module, Needs::descriptions, "create and close without open", lifecycle_create_close},
    {"lifecycle.open_close", TestScope::module, Needs::descriptions, "create, open, close", lifecycle_open_close},
    {"lifecycle.pin_count", TestScope::module, Needs::open, "open with the pin count the descriptions give", lifecycle_pin_count},
    {"lifecycle.process_function", TestScope::module, Needs::open, "the processing entry announced and in the record", lifecycle_process_function},
    {"process.outside_untouched", TestScope::module, Needs::open, "no sample outside the run written", process_outside_untouched},
    {"process.inside_written", TestScope::module, Needs::processing, "every sample inside the run written", process_inside_written},
    {"process.inputs_unchanged", TestScope::module, Needs::processing, "no input byte changed", process_inputs_unchanged},
    {"process.guard_pages", TestScope::module, Needs::processing, "buffers against no-access pages", process_guard_pages},
    {"process.count_zero", TestScope::module, Needs::processing, "count 0 and negative write nothing", process_count_zero},
    {"process.finite", TestScope::module, Needs::processing, "finite output for finite input (warns)", process_finite},
    {"calls.caller_cleans", TestScope::module, Needs::processing, "every entry leaves its arguments to the caller", calls_caller_cleans},
    {"calls.callee_saved", TestScope::module, Needs::processing, "every entry keeps EBX, ESI, EDI and EBP", calls_callee_saved},
    {"calls.direction_flag", TestScope::module, Needs::processing, "every entry returns with the direction flag clear", calls_direction_flag},
    {"calls.mxcsr", TestScope::module, Needs::processing, "every entry leaves MXCSR as the host set it, for several settings", calls_mxcsr},
    {"calls.x87_control", TestScope::module, Needs::processing, "every entry leaves the x87 control word as the host set it", calls_x87_control},
    {"calls.stack_alignment", TestScope::module, Needs::processing, "every entry survives a stack 4, 8 and 12 bytes past 16", calls_stack_alignment},
    {"lifecycle.cycles", TestScope::module, Needs::processing, "100 create/open/process/close cycles", lifecycle_cycles},
    {"lifecycle.many_instances", TestScope::module, Needs::processing, "256 instances alive at once", lifecycle_many_instances},
    {"lifecycle.interleaved", TestScope::module, Needs::processing, "instances of two libraries interleaved", lifecycle_interleaved},
    {"determinism.twins", TestScope::module, Needs::processing, "two fresh instances give the same bits", determinism_twins},
    {"events.every_state", TestScope::module, Needs::processing, "every state on every input, at start, inside, end", events_every_state},
    {"events.unknown_types", TestScope::module, Needs::processing, "unknown event types ignored", events_unknown_types},
    {"events.announced_states", TestScope::module, Needs::processing, "announced states valid, on outputs, not early", events_announced_states},
    {"events.output_state", TestScope::module, Needs::processing, "a state announced on every output once inputs changed (warns)", events_output_state},
    {"threads.processing", TestScope::module, Needs::processing, "instances on several threads at once give the bits each gives alone", threads_processing},
    {"threads.lifecycle", TestScope::module, Needs::processing, "create, open and close on several threads at once: no crash, no leak", threads_lifecycle},
    {"memory.real_time", TestScope::module, Needs::processing, "no allocation or free in processing or event delivery", memory_real_time},
    {"memory.leaks", TestScope::module, Needs::processing, "nothing left allocated after close", memory_leaks},
    {"memory.foreign_free", TestScope::module, Needs::processing, "no free of memory the module did not allocate", memory_foreign_free},
    {"memory.double_free", TestScope::module, Needs::processing, "no block freed twice", memory_double_free},
    {"memory.heap_overrun", TestScope::module, Needs::processing, "no write past an allocated block (guarded heap)", memory_heap_overrun},
    {"robust.null_properties", TestScope::module, Needs::processing, "getModuleProperties with a null record", robust_null_properties},
    {"robust.null_callback", TestScope::module, Needs::processing, "makeModule with a null callback", robust_null_callback},
    {"robust.null_description", TestScope::module, Needs::processing, "MOD_GET_PIN_PROPERTIES with a null record", robust_null_description},
    {"robust.event_pin_out_of_range", TestScope::module, Needs::processing, "state changes for pins outside the pins", robust_event_pin_out_of_range},
    {"robust.event_before_open", TestScope::module, Needs::processing, "a state change before MOD_OPEN", robust_event_before_open},
    {"robust.pin_count_zero", TestScope::module, Needs::processing, "MOD_OPEN with a pin count of 0", robust_pin_count_zero},
    {"robust.pin_count_large", TestScope::module, Needs::processing, "MOD_OPEN with far more pins than described", robust_pin_count_large},
    {"robust.null_event", TestScope::module, Needs::processing, "the event entry with a null event", robust_null_event},
    {"speed.report", TestScope::module, Needs::processing, "ns per sample, denormal and page-heap cost (warns above 2x)", speed_report},
};

}  // namespace

// Returns "?" for a value outside the four enumerators.
const char* verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::pass: return "pass";
    case Verdict::warn: return "warn";
    case Verdict::fail: return "fail";
    case Verdict::skip: return "skip";
  }
  return "?";
}

// The table in run order, as a reference to the static vector.
const std::vector<NamedTest>& check_tests() { return kTests; }

// A linear search by exact name; returns nullptr when no test has that name.
const NamedTest* find_check_test(const std::string& name) {
  for (const NamedTest& test : kTests)
    if (name == test.name) return &test;
  return nullptr;
}

// Matches by prefix; a name shorter than the prefix compares unequal.
bool is_robustness_test(const std::string& name) { return name.compare(0, 7, "robust.") == 0; }
bool warns_unless_strict(const std::string& name) {
  // The names that the strict setting concerns: every robustness test, plus events.output_state.
  return is_robustness_test(name) || name == "events.output_state";
}
bool is_report_test(const std::string& name) { return name.compare(0, 6, "speed.") == 0; }

// Maps each Needs level to the test that a dependent test waits on; Needs::nothing has none, and
// the final return covers values outside the enum.
const char* gate_test(Needs needs) {
  switch (needs) {
    case Needs::nothing: return nullptr;
    case Needs::descriptions: return "descriptions.end";
    case Needs::open: return "lifecycle.open_close";
    case Needs::processing: return "process.outside_untouched";
  }
  return nullptr;
}

}  // namespace semhost
