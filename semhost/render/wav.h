// WAV files: reading 16-bit PCM and 32-bit float, writing 32-bit float.
//
// Samples are floats in every case; 16-bit PCM is scaled by 1/32768, so
// -32768 reads as -1.0. Multi-channel audio is kept interleaved. Errors are
// reported as text: parse() gives the reason alone, the file functions put
// the file's name in front of it. File names are UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <istream>
#include <memory>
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

// Reads a WAV file's samples as they are asked for, so that a file of any
// size the format allows (4 GiB of data) costs no more memory than one
// read's worth of samples.
//
// A file is walked chunk by chunk to its real end (the RIFF size field is
// often wrong in files from streaming writers); the first fmt and the first
// data chunk count, in either order. A stream that can be read only once
// (standard input) is walked up to its data chunk, which must then follow
// the fmt chunk; a data chunk that ends early shows when the reads get
// there. One owner, one thread.
class Reader {
 public:
  Reader();
  ~Reader();

  bool open(const std::string& path, std::string* error);
  // A stream read once, from start to end. `name` stands for it in
  // messages; the stream must outlive the reader.
  bool openStream(std::istream& in, const std::string& name, std::string* error);
  // A stream that can seek as a file can (an image in memory).
  bool openSeekable(std::istream& in, const std::string& name, std::string* error);

  uint32_t sampleRate() const { return m_sample_rate; }
  int channels() const { return m_channels; }
  uint64_t frames() const { return m_frames; }

  // The next `count` samples, interleaved, into `out`; fewer, as `got`
  // says, only where the data ends.
  bool read(float* out, size_t count, size_t* got, std::string* error);
  // Makes frame `frame` the next one read. A stream goes forward only.
  bool seek(uint64_t frame, std::string* error);

 private:
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  bool begin(std::istream& in, bool can_seek, std::string* error);
  bool fail(const std::string& reason, std::string* error) const;
  uint64_t samplesRead() const { return m_frames * uint64_t(m_channels) - m_samples_left; }
  int bytesPerSample() const { return m_pcm16 ? 2 : 4; }

  std::unique_ptr<std::istream> m_owned;  // the file, when opened by path
  std::istream* m_in = nullptr;
  bool m_can_seek = false;
  std::string m_name;
  uint32_t m_sample_rate = 0;
  int m_channels = 0;
  uint64_t m_frames = 0;
  bool m_pcm16 = false;           // else 32-bit float
  uint64_t m_data_offset = 0;     // in a file, where the data chunk's bytes begin
  uint64_t m_samples_left = 0;    // in the data chunk, from where the next read begins
  bool m_positioned = false;      // whether the stream stands where the next read begins
  std::vector<unsigned char> m_bytes;  // one read's bytes
};

// Decodes a whole file image.
bool parse(const std::vector<unsigned char>& bytes, Audio* audio, std::string* reason);
// Reads a whole file into memory: for files known to be small.
bool read_file(const std::string& path, Audio* audio, std::string* error);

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

  // A read-only file at `path` is left alone, with an error, unless
  // `read_only` says to replace it.
  bool open(const std::string& path, int channels, uint32_t sample_rate, uint64_t frames,
            std::string* error,
            semhost::ReadOnlyTarget read_only = semhost::ReadOnlyTarget::refuse);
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
  std::vector<unsigned char> m_bytes;  // one write's bytes
};

}  // namespace wav
