#include "console.h"

#include <algorithm>
#include <iostream>
#include <string>

#if defined(_WIN32)
#include <windows.h>

#include "file_names.h"
#else
#include <unistd.h>
#endif

namespace semhost {
namespace {

// 1 for standard output, 2 for standard error, 0 for any other stream.
int standard_stream_number(const std::ostream& stream) {
  if (&stream == &std::cout) return 1;
  if (&stream == &std::cerr || &stream == &std::clog) return 2;
  return 0;
}

#if defined(_WIN32)
HANDLE standard_handle(int number) {
  return GetStdHandle(number == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

// A null device is a character device as a console is, so the file type
// cannot tell them apart; only a console has a console mode.
bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The length of the complete UTF-8 text at the start of `bytes`: all of it
// but a character whose last bytes have not come yet.
size_t complete_length(const std::string& bytes) {
  size_t start = bytes.size();  // one past the lead byte of the last character
  for (int back = 0; back < 3 && start > 0 && is_continuation(bytes[start - 1]); ++back) --start;
  if (start == 0) return bytes.size();
  const unsigned char lead = static_cast<unsigned char>(bytes[start - 1]);
  if (lead < 0xC0) return bytes.size();
  const size_t needed = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  return bytes.size() - (start - 1) < needed ? start - 1 : bytes.size();
}

// Writes to a console as UTF-16. Unbuffered, so that nothing waits in it
// when the process ends: only the first bytes of a character that has not
// fully arrived are held back.
class ConsoleBuffer : public std::streambuf {
 public:
  explicit ConsoleBuffer(HANDLE console) : m_console(console) {}

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    const char byte = char(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
  }

  std::streamsize xsputn(const char* bytes, std::streamsize count) override {
    m_pending.append(bytes, size_t(count));
    const size_t complete = complete_length(m_pending);
    const std::wstring text = sehost::widen(m_pending.substr(0, complete));
    m_pending.erase(0, complete);
    for (size_t at = 0; at < text.size();) {
      DWORD written = 0;
      const DWORD chunk = DWORD(std::min<size_t>(text.size() - at, 8192));
      if (!WriteConsoleW(m_console, text.data() + at, chunk, &written, nullptr) || written == 0)
        return 0;
      at += written;
    }
    return count;
  }

 private:
  HANDLE m_console;
  std::string m_pending;
};
#endif

}  // namespace

bool is_terminal(const std::ostream& stream) {
  const int number = standard_stream_number(stream);
  if (number == 0) return false;
#if defined(_WIN32)
  return is_console(standard_handle(number));
#else
  return isatty(number) != 0;
#endif
}

ConsoleText::ConsoleText() {
#if defined(_WIN32)
  if (is_console(standard_handle(1))) {
    std::cout.flush();
    m_output = new ConsoleBuffer(standard_handle(1));
    m_earlier_output = std::cout.rdbuf(m_output);
  }
  if (is_console(standard_handle(2))) {
    m_error = new ConsoleBuffer(standard_handle(2));
    m_earlier_error = std::cerr.rdbuf(m_error);
  }
#endif
}

ConsoleText::~ConsoleText() {
  if (m_output != nullptr) {
    std::cout.rdbuf(m_earlier_output);
    delete m_output;
  }
  if (m_error != nullptr) {
    std::cerr.rdbuf(m_earlier_error);
    delete m_error;
  }
}

}  // namespace semhost
