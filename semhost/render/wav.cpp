/*
 * Reads WAV audio as floats and writes float WAV files. Reader::begin checks the RIFF/WAVE header
 * and walks the chunks to find the first fmt and data chunks. A seekable file is walked to its
 * real end and later reads seek to the data; a one-way stream stops where the data begins. read()
 * then decodes 16-bit PCM or 32-bit float samples on demand, and seek() moves within the data.
 * parse and read_file load a whole file into an Audio. FloatWriter writes a header with the full
 * length up front, accepts exactly that many samples, and finish() either flushes a stream or
 * commits a ReplacingFile.
 */
#include "wav.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "file_names.h"

namespace wav {
namespace {

// These are the format tags the reader knows. An extensible header is reduced to one of the first
// two by its sub-format GUID.
constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;

// The tail that every standard WAVE_FORMAT_EXTENSIBLE sub-format GUID shares;
// its first two bytes are the plain format tag.
constexpr unsigned char kSubFormatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                              0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// RIFF fields are little-endian: the bytes 0x10 0x27 read as 0x2710, which is 10000.
uint16_t get16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t get32(const unsigned char* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
// Low byte first, to match get16 and get32.
void put16(std::vector<unsigned char>* out, uint16_t v) {
  out->push_back(uint8_t(v));
  out->push_back(uint8_t(v >> 8));
}
void put32(std::vector<unsigned char>* out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out->push_back(uint8_t(v >> shift));
}
void put_id(std::vector<unsigned char>* out, const char* id) {
  for (int i = 0; i < 4; ++i) out->push_back(uint8_t(id[i]));
}

// Lets a caller pass a null reason when it only needs the verdict.
bool fail(std::string* reason, const std::string& text) {
  if (reason) *reason = text;
  return false;
}

struct Format {
  uint16_t tag;  // kFormatPcm or kFormatFloat once an extensible header is resolved
  uint16_t channels;
  uint32_t sample_rate;
  uint16_t block_align;
  uint16_t bits;
};

std::string describe(const Format& format) {
  if (format.tag == kFormatPcm) return std::to_string(format.bits) + "-bit PCM";
  if (format.tag == kFormatFloat) return std::to_string(format.bits) + "-bit float";
  return "format tag " + std::to_string(format.tag) + " (compressed or unknown)";
}

// Field offsets in the fmt body: tag at 0, channels at 2, sample rate at 4, block align at 12 and
// bits at 14; the byte rate at 8 is not read. For the extensible form, the extension size at 16
// must be at least 22, and the 16-byte sub-format GUID sits at 24, so at least 40 bytes are
// needed.
bool parse_format(const unsigned char* body, uint32_t size, Format* format, std::string* reason) {
  if (size < 16) return fail(reason, "malformed WAV: the fmt chunk is too short");
  format->tag = get16(body);
  format->channels = get16(body + 2);
  format->sample_rate = get32(body + 4);
  format->block_align = get16(body + 12);
  format->bits = get16(body + 14);
  if (format->tag == kFormatExtensible) {
    if (size < 40 || get16(body + 16) < 22)
      return fail(reason, "malformed WAV: the extensible fmt chunk is too short");
    const unsigned char* guid = body + 24;
    // Only the GUID's last 14 bytes are compared; its first two bytes become the resolved tag.
    if (std::memcmp(guid + 2, kSubFormatTail, sizeof kSubFormatTail) != 0)
      return fail(reason, "unsupported WAV: an extensible format with an unknown sub-format");
    format->tag = get16(guid);
  }
  return true;
}

// Accepts exactly 16-bit PCM and 32-bit float. The block align must equal channels times bytes per
// sample: stereo float gives 2 × 4 = 8.
bool check_format(const Format& format, std::string* reason) {
  const bool supported = (format.tag == kFormatPcm && format.bits == 16) ||
                         (format.tag == kFormatFloat && format.bits == 32);
  if (!supported)
    return fail(reason, "unsupported WAV: " + describe(format) +
                            " (16-bit PCM and 32-bit float are read)");
  if (format.channels == 0) return fail(reason, "malformed WAV: no channels");
  if (format.sample_rate == 0) return fail(reason, "malformed WAV: a sample rate of 0");
  if (format.block_align != uint32_t(format.channels) * (format.bits / 8))
    return fail(reason, "malformed WAV: block align " + std::to_string(format.block_align) +
                            " does not fit " + std::to_string(format.channels) + " channels of " +
                            std::to_string(format.bits) + " bits");
  return true;
}

// `count` samples of the format's encoding from `data` into `out`.
void decode(bool pcm16, const unsigned char* data, size_t count, float* out) {
  for (size_t i = 0; i < count; ++i) {
    if (pcm16) {
      out[i] = float(int16_t(get16(data + 2 * i))) / 32768.0f;
    } else {
      const uint32_t bits = get32(data + 4 * i);
      std::memcpy(&out[i], &bits, 4);
    }
  }
}

std::string system_reason() { return std::strerror(errno); }

// A chunk id as text: its bytes may be anything, a terminal gets none raw.
std::string chunk_id_text(const unsigned char* id) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    if (id[i] >= 0x20 && id[i] < 0x7F) {
      text += char(id[i]);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", id[i]);
      text += escaped;
    }
  }
  return text;
}

// Where the chunks that matter lie.
struct Layout {
  // Only the first fmt and the first data chunk found are recorded; any later ones are skipped.
  Format format{};
  bool have_format = false;
  bool have_data = false;
  uint64_t data_offset = 0;  // files only
  uint32_t data_size = 0;
};

// A short read shows up as gcount falling below count, which the callers treat as the input ending
// early.
bool read_exactly(std::istream& in, unsigned char* out, size_t count) {
  in.read(reinterpret_cast<char*>(out), std::streamsize(count));
  return size_t(in.gcount()) == count;
}

// Reads past `count` bytes of a stream that cannot seek.
bool skip_bytes(std::istream& in, uint64_t count) {
  while (count > 0) {
    const std::streamsize step = std::streamsize(std::min<uint64_t>(count, 1 << 20));
    in.ignore(step);
    if (in.gcount() != step) return false;
    count -= uint64_t(step);
  }
  return true;
}

// The fmt chunk's body, of which only its first 40 bytes matter; the
// stream stands at the body's start.
bool read_format(std::istream& in, uint32_t size, Format* format, std::string* reason) {
  unsigned char body[40] = {};
  const size_t wanted = std::min<size_t>(size, sizeof body);
  if (!read_exactly(in, body, wanted)) return fail(reason, "malformed WAV: chunk 'fmt ' runs past the end of the file");
  return parse_format(body, size, format, reason);
}

// Only the data chunk's message quotes byte counts. walk_stream passes 0 for `left`, but it never
// sends a data chunk here, because it returns as soon as it meets one.
bool cut_short(const unsigned char* header, uint32_t size, uint64_t left, std::string* reason) {
  if (std::memcmp(header, "data", 4) == 0)
    return fail(reason, "malformed WAV: the data chunk declares " + std::to_string(size) +
                            (size == 1 ? " byte" : " bytes") + " but the file holds " +
                            std::to_string(left));
  return fail(reason, "malformed WAV: chunk '" + chunk_id_text(header) + "' runs past the end of the file");
}

// Every chunk header of a file that can seek, up to its real end.
bool walk_file(std::istream& in, Layout* layout, std::string* reason) {
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  if (end < 0) return fail(reason, "cannot read: " + system_reason());
  const uint64_t size = uint64_t(end);
  uint64_t position = 12;
  while (position + 8 <= size) {
    unsigned char header[8];
    in.seekg(std::streamoff(position));
    if (!read_exactly(in, header, sizeof header)) return fail(reason, "cannot read: " + system_reason());
    const uint32_t chunk_size = get32(header + 4);
    const uint64_t body = position + 8;
    // The subtraction cannot wrap, because the loop condition guarantees body <= size.
    if (chunk_size > size - body) return cut_short(header, chunk_size, size - body, reason);
    if (std::memcmp(header, "fmt ", 4) == 0 && !layout->have_format) {
      if (!read_format(in, chunk_size, &layout->format, reason)) return false;
      layout->have_format = true;
    } else if (std::memcmp(header, "data", 4) == 0 && !layout->have_data) {
      layout->have_data = true;
      layout->data_offset = body;
      layout->data_size = chunk_size;
    }
    // For a 17-byte chunk at position 12, the body starts at 20 and the next header is at 20 + 17
    // + 1 = 38.
    position = body + chunk_size + (chunk_size & 1);  // chunks are padded to even sizes
  }
  return true;
}

// The chunks of a stream read once, up to the data chunk, where it stops.
bool walk_stream(std::istream& in, Layout* layout, std::string* reason) {
  unsigned char header[8];
  while (read_exactly(in, header, sizeof header)) {
    const uint32_t chunk_size = get32(header + 4);
    if (std::memcmp(header, "data", 4) == 0) {
      if (!layout->have_format) return fail(reason, "malformed WAV: no fmt chunk before the data chunk");
      layout->have_data = true;
      layout->data_size = chunk_size;
      return true;
    }
    uint64_t rest = chunk_size;
    if (std::memcmp(header, "fmt ", 4) == 0 && !layout->have_format) {
      if (!read_format(in, chunk_size, &layout->format, reason)) return false;
      layout->have_format = true;
      // Only the bytes read_format consumed are subtracted: a 50-byte fmt chunk has 40 bytes read
      // and 10 skipped.
      rest -= std::min<uint64_t>(chunk_size, 40);
    }
    if (!skip_bytes(in, rest)) return cut_short(header, chunk_size, 0, reason);
    // A missing pad byte at the very end is no harm.
    if ((chunk_size & 1) != 0 && !skip_bytes(in, 1)) break;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Reader

Reader::Reader() = default;
Reader::~Reader() = default;

// parse passes an empty name, so its errors carry no prefix.
bool Reader::fail(const std::string& reason, std::string* error) const {
  if (error) *error = m_name.empty() ? reason : m_name + ": " + reason;
  return false;
}

// m_owned keeps the ifstream alive as long as the Reader lives; a file opened this way is treated
// as seekable.
bool Reader::open(const std::string& path, std::string* error) {
  m_name = path;
  std::unique_ptr<std::ifstream> file(new std::ifstream(sehost::file_path(path), std::ios::binary));
  if (!*file) return fail("cannot open: " + system_reason(), error);
  m_owned = std::move(file);
  return begin(*m_owned, true, error);
}

// The caller's stream must outlive the Reader, and it is read strictly forward.
bool Reader::openStream(std::istream& in, const std::string& name, std::string* error) {
  m_name = name;
  m_owned.reset();
  return begin(in, false, error);
}

bool Reader::openSeekable(std::istream& in, const std::string& name, std::string* error) {
  m_name = name;
  m_owned.reset();
  return begin(in, true, error);
}

// The counts are reset before any check, so a failed open leaves a reader with zero frames.
bool Reader::begin(std::istream& in, bool can_seek, std::string* error) {
  m_in = &in;
  m_can_seek = can_seek;
  m_sample_rate = 0;
  m_channels = 0;
  m_frames = 0;
  m_samples_left = 0;
  unsigned char riff[12];
  if (!read_exactly(in, riff, sizeof riff) || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0) {
    // bad() tells a failing read apart from input that is simply too short or has the wrong tag.
    if (in.bad()) return fail("cannot read: " + system_reason(), error);
    return fail("not a WAV file: no RIFF/WAVE header", error);
  }
  Layout layout;
  std::string reason;
  if (!(can_seek ? walk_file(in, &layout, &reason) : walk_stream(in, &layout, &reason)))
    return fail(reason, error);
  if (!layout.have_format) return fail("malformed WAV: no fmt chunk", error);
  if (!layout.have_data) return fail("malformed WAV: no data chunk", error);
  if (!check_format(layout.format, &reason)) return fail(reason, error);
  // With stereo 16-bit audio (block align 4), a 1002-byte data chunk is refused here.
  if (layout.data_size % layout.format.block_align != 0)
    return fail("malformed WAV: the data chunk ends inside a frame", error);
  m_sample_rate = layout.format.sample_rate;
  m_channels = layout.format.channels;
  m_pcm16 = layout.format.tag == kFormatPcm;
  // A 4000-byte stereo 16-bit chunk gives 1000 frames, which is 2000 samples.
  m_frames = layout.data_size / layout.format.block_align;
  m_samples_left = m_frames * uint64_t(m_channels);
  m_data_offset = layout.data_offset;
  // A file is walked to its end; a stream stops where the data begins.
  m_positioned = !can_seek;
  return true;
}

// Hands out at most what is left, so a read at the end returns true with *got = 0. The seek offset
// is worked out from the samples already consumed.
bool Reader::read(float* out, size_t count, size_t* got, std::string* error) {
  *got = 0;
  if (m_in == nullptr) return fail("cannot read: not open", error);
  const size_t wanted = size_t(std::min<uint64_t>(count, m_samples_left));
  if (wanted == 0) return true;
  if (!m_positioned) {
    // Clears the end-of-file or fail flags left by the walk or by an earlier read, since a stream
    // with those flags set does not seek.
    m_in->clear();
    m_in->seekg(std::streamoff(m_data_offset + samplesRead() * uint64_t(bytesPerSample())));
    if (!*m_in) return fail("cannot read: " + system_reason(), error);
    m_positioned = true;
  }
  const size_t bytes = wanted * size_t(bytesPerSample());
  if (m_bytes.size() < bytes) m_bytes.resize(bytes);
  m_in->read(reinterpret_cast<char*>(m_bytes.data()), std::streamsize(bytes));
  const size_t arrived = size_t(m_in->gcount());
  // Nothing is decoded from a partial read. The error compares the chunk's declared size with the
  // bytes actually present.
  if (arrived < bytes) {
    if (m_in->bad()) return fail("cannot read: " + system_reason(), error);
    const uint64_t declared = m_frames * uint64_t(m_channels) * uint64_t(bytesPerSample());
    const uint64_t held = samplesRead() * uint64_t(bytesPerSample()) + arrived;
    return fail("malformed WAV: the data chunk declares " + std::to_string(declared) +
                    (declared == 1 ? " byte" : " bytes") + " but the file holds " +
                    std::to_string(held),
                error);
  }
  decode(m_pcm16, m_bytes.data(), wanted, out);
  m_samples_left -= wanted;
  *got = wanted;
  return true;
}

// The frame is clamped to the end: with 1000 stereo frames, seeking to 250 leaves 1500 samples and
// seeking to 2000 leaves 0. A seekable input only records the new place, and the next read seeks
// there.
bool Reader::seek(uint64_t frame, std::string* error) {
  if (m_in == nullptr) return fail("cannot read: not open", error);
  const uint64_t left = (m_frames - std::min(frame, m_frames)) * uint64_t(m_channels);
  if (m_can_seek) {
    m_samples_left = left;
    m_positioned = false;
    return true;
  }
  // A stream can only move forward; it gets there by reading and dropping up to 4096 samples at a
  // time.
  if (left > m_samples_left) return fail("cannot go back in a stream", error);
  std::vector<float> passed(4096);
  while (m_samples_left > left) {
    size_t got = 0;
    if (!read(passed.data(), size_t(std::min<uint64_t>(passed.size(), m_samples_left - left)), &got,
              error))
      return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Whole files in memory

namespace {

// Sizes the buffer for every sample and reads them all in one call; an empty data chunk reads
// nothing and succeeds.
bool read_whole(Reader* reader, Audio* audio, std::string* error) {
  audio->sample_rate = reader->sampleRate();
  audio->channels = reader->channels();
  audio->samples.resize(size_t(reader->frames() * uint64_t(reader->channels())));
  size_t got = 0;
  return reader->read(audio->samples.data(), audio->samples.size(), &got, error);
}

}  // namespace

// Copies the bytes into a seekable in-memory stream, so the same walk as for a file applies.
bool parse(const std::vector<unsigned char>& bytes, Audio* audio, std::string* reason) {
  std::istringstream image(std::string(bytes.begin(), bytes.end()));
  Reader reader;
  std::string error;
  if (!reader.openSeekable(image, "", &error) || !read_whole(&reader, audio, &error)) {
    if (reason) *reason = error;
    return false;
  }
  return true;
}

bool read_file(const std::string& path, Audio* audio, std::string* error) {
  Reader reader;
  return reader.open(path, error) && read_whole(&reader, audio, error);
}

// RIFF size = 4 ("WAVE") + 26 (fmt) + 12 (fact) + 8 (data header) + data.
uint64_t max_float_frames(int channels) {
  if (channels <= 0) return 0;
  return (uint64_t(0xFFFFFFFFu) - 50) / (4 * uint64_t(channels));
}

// The header is 58 bytes: RIFF 12, fmt 26, fact 12 and the data header 8. The byte rate for 48000
// Hz stereo is 48000 × 2 × 4 = 384000. data_bytes is cut to 32 bits, so frames must first pass
// max_float_frames, which check_shape enforces.
std::vector<unsigned char> float_header(int channels, uint32_t sample_rate, uint64_t frames) {
  const uint32_t data_bytes = uint32_t(frames * uint64_t(channels) * 4);
  std::vector<unsigned char> header;
  put_id(&header, "RIFF");
  put32(&header, 50 + data_bytes);
  put_id(&header, "WAVE");
  // A non-PCM format carries the extension size (0) and a fact chunk.
  put_id(&header, "fmt ");
  put32(&header, 18);
  put16(&header, kFormatFloat);
  put16(&header, uint16_t(channels));
  put32(&header, sample_rate);
  put32(&header, sample_rate * uint32_t(channels) * 4);
  put16(&header, uint16_t(channels * 4));
  put16(&header, 32);
  put16(&header, 0);
  put_id(&header, "fact");
  put32(&header, 4);
  put32(&header, uint32_t(frames));
  put_id(&header, "data");
  put32(&header, data_bytes);
  return header;
}

// The whole Audio goes out in one write, so the length promised in the header matches what
// follows.
bool write_float_file(const std::string& path, const Audio& audio, std::string* error) {
  FloatWriter writer;
  return writer.open(path, audio.channels, audio.sample_rate, audio.frames(), error) &&
         writer.write(audio.samples.data(), audio.frames() * size_t(audio.channels), error) &&
         writer.finish(error);
}

// ---------------------------------------------------------------------------
// FloatWriter

bool FloatWriter::fail(const std::string& reason, std::string* error) {
  if (error) *error = m_name + ": " + reason;
  m_file.discard();
  return false;
}

// The channel limit is the header's 16-bit field. The promised sample count set here is what write
// and finish are checked against.
bool FloatWriter::check_shape(int channels, uint32_t sample_rate, uint64_t frames,
                              std::string* error) {
  if (channels <= 0 || channels > 0xFFFF || sample_rate == 0)
    return fail("cannot write: a WAV file needs channels and a sample rate", error);
  if (frames > max_float_frames(channels))
    return fail("cannot write: too long for a WAV file", error);
  m_samples_promised = frames * uint64_t(channels);
  m_samples_written = 0;
  return true;
}

// The header, with its final length, is written at once, so the caller must know the frame count
// before writing any audio.
bool FloatWriter::open(const std::string& path, int channels, uint32_t sample_rate,
                       uint64_t frames, std::string* error, semhost::ReadOnlyTarget read_only) {
  m_name = path;
  m_stream = nullptr;
  if (!check_shape(channels, sample_rate, frames, error)) return false;
  if (!m_file.open(path, read_only, error)) return false;
  const std::vector<unsigned char> header = float_header(channels, sample_rate, frames);
  return put(header.data(), header.size(), error);
}

// Drops any file from an earlier open, so that put writes only to the stream.
bool FloatWriter::openStream(std::ostream& stream, const std::string& name, int channels,
                             uint32_t sample_rate, uint64_t frames, std::string* error) {
  m_name = name;
  m_file.discard();
  m_stream = &stream;
  if (!check_shape(channels, sample_rate, frames, error)) return false;
  const std::vector<unsigned char> header = float_header(channels, sample_rate, frames);
  return put(header.data(), header.size(), error);
}

bool FloatWriter::put(const unsigned char* bytes, size_t size, std::string* error) {
  if (m_stream != nullptr) {
    if (!m_stream->write(reinterpret_cast<const char*>(bytes), std::streamsize(size)))
      return fail("cannot write", error);
    return true;
  }
  if (m_file.stream() == nullptr) return fail("cannot write: the file is not open", error);
  if (std::fwrite(bytes, 1, size, m_file.stream()) != size)
    return fail("cannot write: " + system_reason(), error);
  return true;
}

// The subtraction cannot wrap, because the count written never exceeds the count promised. Each
// float's bits go out low byte first, whatever the host's byte order.
bool FloatWriter::write(const float* samples, size_t count, std::string* error) {
  if (m_stream == nullptr && m_file.stream() == nullptr)
    return fail("cannot write: the file is not open", error);
  if (count > m_samples_promised - m_samples_written)
    return fail("cannot write: more samples than the header announces", error);
  if (count == 0) return true;
  if (m_bytes.size() < count * 4) m_bytes.resize(count * 4);
  for (size_t i = 0; i < count; ++i) {
    uint32_t bits;
    std::memcpy(&bits, &samples[i], 4);
    for (int b = 0; b < 4; ++b) m_bytes[4 * i + b] = uint8_t(bits >> (8 * b));
  }
  if (!put(m_bytes.data(), count * 4, error)) return false;
  m_samples_written += count;
  return true;
}

// A count short of the promise is refused, so the header never overstates the data. A file becomes
// the target only through commit.
bool FloatWriter::finish(std::string* error) {
  if (m_stream == nullptr && m_file.stream() == nullptr)
    return fail("cannot write: the file is not open", error);
  if (m_samples_written != m_samples_promised)
    return fail("cannot write: fewer samples than the header announces", error);
  if (m_stream != nullptr) {
    if (!m_stream->flush()) return fail("cannot write", error);
    return true;
  }
  return m_file.commit(error);
}

}  // namespace wav
