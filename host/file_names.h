// File names are UTF-8 text everywhere in this code: in arguments, messages
// and every call that opens, loads, renames or removes a file. Natively the
// system takes those bytes as they are. On Windows the narrow ("ANSI")
// interfaces would squeeze them through the machine's code page, which
// holds only a few scripts, so every file operation goes through the
// wide-character interfaces and converts at that edge, here.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace sehost {

// The path named by `utf8`, for std::filesystem and the file streams.
std::filesystem::path file_path(const std::string& utf8);
// The other way: a path as UTF-8 text.
std::string path_text(const std::filesystem::path& path);

// std::fopen for a UTF-8 name.
std::FILE* open_file(const std::string& utf8, const char* mode);

#if defined(_WIN32)
// UTF-8 to UTF-16 and back. Bytes that form no UTF-8 character become
// U+FFFD, as do unpaired surrogates on the way back.
std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& utf16);
#endif

}  // namespace sehost
