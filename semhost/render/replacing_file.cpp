#include "replacing_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <random>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "file_names.h"

namespace semhost {
namespace {

std::string system_reason() { return std::strerror(errno); }

std::string read_only_error(const std::string& target) {
  return target + ": is read-only; --force replaces it";
}

// Writes what the C library holds and asks the system to put it on disk,
// so that the rename never publishes a file whose bytes are still in flight.
bool flush_to_disk(std::FILE* file) {
  if (std::fflush(file) != 0) return false;
#if defined(_WIN32)
  return _commit(_fileno(file)) == 0;
#else
  return fsync(fileno(file)) == 0 || errno == EINVAL;  // EINVAL: a pipe or the like
#endif
}

#if defined(_WIN32)
// The attributes a replaced file hands on; the others describe the file's
// storage, not the user's wishes.
constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

int create_exclusively(const std::string& path) {
  return _wopen(sehost::widen(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                _S_IREAD | _S_IWRITE);
}

void remove_file(const std::string& path) { _wremove(sehost::widen(path).c_str()); }

// INVALID_FILE_ATTRIBUTES when nothing is there.
DWORD attributes_of(const std::string& path) {
  return GetFileAttributesW(sehost::widen(path).c_str());
}

bool is_read_only(const std::string& path) {
  const DWORD attributes = attributes_of(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The closed temporary file takes the target's place; an earlier file's
// attributes carry over. A read-only target cannot be replaced as it is, so
// it loses the attribute for the moment of the move, and gets it back if
// the move fails.
bool move_into_place(const std::string& from, const std::string& to) {
  const std::wstring wide_from = sehost::widen(from), wide_to = sehost::widen(to);
  const DWORD earlier = GetFileAttributesW(wide_to.c_str());
  const bool exists = earlier != INVALID_FILE_ATTRIBUTES;
  if (exists && (earlier & kKeptAttributes) != 0 &&
      !SetFileAttributesW(wide_from.c_str(), earlier & kKeptAttributes)) {
    errno = EACCES;
    return false;
  }
  const bool unlocked = exists && (earlier & FILE_ATTRIBUTE_READONLY) != 0 &&
                        SetFileAttributesW(wide_to.c_str(), earlier & ~FILE_ATTRIBUTE_READONLY);
  if (MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  if (unlocked) SetFileAttributesW(wide_to.c_str(), earlier);
  // So that the temporary file can be removed.
  SetFileAttributesW(wide_from.c_str(), FILE_ATTRIBUTE_NORMAL);
  errno = EACCES;
  return false;
}
#else
#if !defined(O_LARGEFILE)
constexpr int O_LARGEFILE = 0;
#endif

// Large: a render may write up to 4 GiB, past what 32-bit offsets reach.
int create_exclusively(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_LARGEFILE, 0666);
}

void remove_file(const std::string& path) { std::remove(path.c_str()); }

// No write permission for anyone counts too: root may write any file, yet
// a file made read-only is meant to stay as it is.
bool is_read_only(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) return false;
  return (status.st_mode & 0222) == 0 || access(path.c_str(), W_OK) != 0;
}

// The new file gets the mode, and where the system allows it the owner
// and group, of the file it replaces.
bool take_permissions_of(const std::string& target, int fd) {
  struct stat status;
  if (stat(target.c_str(), &status) != 0) return true;  // nothing there to take after
  if (fchown(fd, status.st_uid, status.st_gid) != 0) {
    // Only root may give a file away; the group may still be ours to set.
    if (fchown(fd, uid_t(-1), status.st_gid) != 0) errno = 0;
  }
  return fchmod(fd, status.st_mode & 07777) == 0;
}

bool move_into_place(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}
#endif

}  // namespace

bool ReplacingFile::open(const std::string& target, ReadOnlyTarget read_only, std::string* error) {
  discard();
  m_target = target;
  m_read_only = read_only;
  if (read_only == ReadOnlyTarget::refuse && is_read_only(target)) {
    *error = read_only_error(target);
    return false;
  }
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", unsigned(random()));
    const std::string temporary = target + suffix;
    const int fd = create_exclusively(temporary);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      *error = target + ": cannot write: " + system_reason();
      return false;
    }
    m_file = fdopen(fd, "wb");
    if (m_file == nullptr) {
      *error = target + ": cannot write: " + system_reason();
      ::close(fd);
      remove_file(temporary);
      return false;
    }
    m_temporary = temporary;
    return true;
  }
  *error = target + ": cannot write: no free temporary name beside it";
  return false;
}

bool ReplacingFile::commit(std::string* error) {
  if (m_file == nullptr) {
    *error = m_target + ": cannot write: the file is not open";
    return false;
  }
  // It may have become read-only while the file was being written.
  if (m_read_only == ReadOnlyTarget::refuse && is_read_only(m_target)) {
    *error = read_only_error(m_target);
    discard();
    return false;
  }
  std::string problem;
  if (!flush_to_disk(m_file)) problem = "cannot write: " + system_reason();
#if !defined(_WIN32)
  if (problem.empty() && !take_permissions_of(m_target, fileno(m_file)))
    problem = "cannot give the new file the earlier one's permissions: " + system_reason();
#endif
  const bool closed = std::fclose(m_file) == 0;
  m_file = nullptr;
  if (problem.empty() && !closed) problem = "cannot write: " + system_reason();
  if (problem.empty() && !move_into_place(m_temporary, m_target))
    problem = "cannot write: " + system_reason();
  if (!problem.empty()) {
    *error = m_target + ": " + problem;
    discard();
    return false;
  }
  m_temporary.clear();
  return true;
}

void ReplacingFile::discard() {
  if (m_file != nullptr) {
    std::fclose(m_file);
    m_file = nullptr;
  }
  if (!m_temporary.empty()) {
    remove_file(m_temporary);
    m_temporary.clear();
  }
}

}  // namespace semhost
