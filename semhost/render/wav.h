// WAV files: reading 16-bit PCM and 32-bit float, writing 32-bit float.
//
// Samples are floats in every case; 16-bit PCM is scaled by 1/32768, so
// -32768 reads as -1.0. Multi-channel audio is kept interleaved. Errors are
// reported as text: parse() gives the reason alone, the file functions put
// the file's name in front of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "replacing_file.h"

namespace wav {

struct Audio {
  uint32_t sample_rate = 0;
  int channels = 0;
  std::vector<float> samples;  // interleaved: frame 0 of every channel, then frame 1, ...

  size_t frames() const { return channels > 0 ? samples.size() / size_t(channels) : 0; }
};

// Files larger than this are refused rather than read into memory.
constexpr uint64_t kMaxReadBytes = uint64_t(256) << 20;

// Decodes a whole file image.
bool parse(const std::vector<unsigned char>& bytes, Audio* audio, std::string* reason);
bool read_file(const std::string& path, Audio* audio, std::string* error);
// Reads a whole file image from a stream (standard input); `name` stands
// for the file in messages.
bool read_stream(std::istream& in, const std::string& name, Audio* audio, std::string* error);

// The most frames a 32-bit float file of `channels` channels can hold: its
// RIFF size field must fit in 32 bits.
uint64_t max_float_frames(int channels);

// The header that write_float_file and FloatWriter put before the samples.
std::vector<unsigned char> float_header(int channels, uint32_t sample_rate, uint64_t frames);

bool write_float_file(const std::string& path, const Audio& audio, std::string* error);

// Writes a 32-bit float file whose length is known before the first sample,
// so that a long render never has to be held in memory.
//
// To a path, the file takes the place of what was there only when finish()
// succeeds: until then the samples go to a temporary file beside it, which
// is removed when a write fails or the writer is abandoned. Nothing is ever
// left that claims to be complete, and an earlier file at the path
// survives every failure. To a stream (standard output), the bytes go out
// as they come.
class FloatWriter {
 public:
  FloatWriter() = default;

  bool open(const std::string& path, int channels, uint32_t sample_rate, uint64_t frames,
            std::string* error);
  // `name` stands for the stream in messages; the stream must outlive the writer.
  bool openStream(std::ostream& stream, const std::string& name, int channels,
                  uint32_t sample_rate, uint64_t frames, std::string* error);
  // Interleaved samples; at most the frames promised to open().
  bool write(const float* samples, size_t count, std::string* error);
  // Completes the file; fails unless exactly the promised frames were written.
  bool finish(std::string* error);
  // Gives up: the temporary file goes, the path keeps what it had.
  void abandon() { m_file.discard(); }

 private:
  FloatWriter(const FloatWriter&) = delete;
  FloatWriter& operator=(const FloatWriter&) = delete;
  bool fail(const std::string& reason, std::string* error);
  bool check_shape(int channels, uint32_t sample_rate, uint64_t frames, std::string* error);
  bool put(const unsigned char* bytes, size_t size, std::string* error);

  semhost::ReplacingFile m_file;      // writing to a path
  std::ostream* m_stream = nullptr;   // writing to a stream
  std::string m_name;
  uint64_t m_samples_promised = 0;
  uint64_t m_samples_written = 0;
};

}  // namespace wav
