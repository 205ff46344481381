// A file that takes the place of whatever is at its path only once it is
// complete.
//
// The bytes go to a new temporary file beside the target (same folder, so
// the final rename stays on one file system). commit() flushes it to disk
// and renames it over the target in one step; until then, and whenever
// anything fails or the object goes away uncommitted, the temporary file is
// removed and the target stays exactly as it was. One owner, one thread.
//
// A file that is replaced hands its permissions on to the new one (its mode
// and owner natively; its read-only, hidden and system attributes on
// Windows). A read-only target is refused, both when the file is opened
// and when it would be replaced, unless the owner asks to replace it.
#pragma once

#include <cstdio>
#include <string>

namespace semhost {

enum class ReadOnlyTarget {
  refuse,   // an error that says so; the target stays as it is
  replace,  // replaced, and the new file is read-only in turn
};

class ReplacingFile {
 public:
  ReplacingFile() = default;
  ~ReplacingFile() { discard(); }

  // Creates the temporary file; `error` names the target and the reason.
  // The target's name is UTF-8.
  bool open(const std::string& target, ReadOnlyTarget read_only, std::string* error);
  std::FILE* stream() const { return m_file; }
  const std::string& temporaryPath() const { return m_temporary; }
  // Makes the written bytes the target's contents.
  bool commit(std::string* error);
  // Removes the temporary file; the target stays as it was.
  void discard();

 private:
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  std::FILE* m_file = nullptr;
  std::string m_target;
  std::string m_temporary;
  ReadOnlyTarget m_read_only = ReadOnlyTarget::refuse;
};

}  // namespace semhost
