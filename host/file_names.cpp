/*
 * Converts between UTF-8 names and the system's file interfaces. On Windows this goes through
 * UTF-16 and the wide calls; natively the bytes pass through unchanged.
 */
#include "file_names.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace sehost {

#if defined(_WIN32)
std::wstring widen(const std::string& utf8) {
  // An empty input returns at once, so neither conversion call ever sees a zero length.
  if (utf8.empty()) return std::wstring();
  // This first call only measures: with no output buffer it answers the UTF-16 length, which sizes
  // the string that the second call fills.
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
  std::wstring wide(size_t(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), &wide[0], length);
  return wide;
}

std::string narrow(const std::wstring& utf16) {
  if (utf16.empty()) return std::string();
  const int length = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), int(utf16.size()), nullptr, 0,
                                         nullptr, nullptr);
  std::string text(size_t(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), int(utf16.size()), &text[0], length, nullptr,
                      nullptr);
  return text;
}

std::filesystem::path file_path(const std::string& utf8) { return std::filesystem::path(widen(utf8)); }

std::string path_text(const std::filesystem::path& path) { return narrow(path.wstring()); }

std::FILE* open_file(const std::string& utf8, const char* mode) {
  // The mode is widened too, because _wfopen takes both of its arguments as wide strings.
  return _wfopen(widen(utf8).c_str(), widen(mode).c_str());
}
#else
std::filesystem::path file_path(const std::string& utf8) { return std::filesystem::path(utf8); }

std::string path_text(const std::filesystem::path& path) { return path.string(); }

std::FILE* open_file(const std::string& utf8, const char* mode) { return std::fopen(utf8.c_str(), mode); }
#endif

}  // namespace sehost
