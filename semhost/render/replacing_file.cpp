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

namespace semhost {
namespace {

#if !defined(_WIN32)
constexpr int O_BINARY = 0;
#endif

std::string system_reason() { return std::strerror(errno); }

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

bool replace(const std::string& from, const std::string& to) {
#if defined(_WIN32)
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  errno = EACCES;
  return false;
#else
  return std::rename(from.c_str(), to.c_str()) == 0;
#endif
}

}  // namespace

bool ReplacingFile::open(const std::string& target, std::string* error) {
  discard();
  m_target = target;
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", unsigned(random()));
    const std::string temporary = target + suffix;
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_BINARY, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      *error = target + ": cannot write: " + system_reason();
      return false;
    }
    m_file = fdopen(fd, "wb");
    if (m_file == nullptr) {
      *error = target + ": cannot write: " + system_reason();
      ::close(fd);
      std::remove(temporary.c_str());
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
  const bool flushed = flush_to_disk(m_file);
  const int flush_errno = errno;
  const bool closed = std::fclose(m_file) == 0;
  m_file = nullptr;
  if (!flushed || !closed) {
    errno = flushed ? errno : flush_errno;
    *error = m_target + ": cannot write: " + system_reason();
    discard();
    return false;
  }
  if (!replace(m_temporary, m_target)) {
    *error = m_target + ": cannot write: " + system_reason();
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
    std::remove(m_temporary.c_str());
    m_temporary.clear();
  }
}

}  // namespace semhost
