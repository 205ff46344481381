/*
 * Takes page-granular memory straight from the system and turns chosen pages to no-access.
 * GuardedPages lays one usable run between two such pages and releases the whole mapping when
 * destroyed.
 */
#include "guarded_pages.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace sehost {

size_t page_size() {
  // Computed once; later calls reuse the cached static.
  static const size_t size = [] {
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return size_t(info.dwPageSize);
#else
    return size_t(sysconf(_SC_PAGESIZE));
#endif
  }();
  return size;
}

void* map_pages(size_t bytes) {
#if defined(_WIN32)
  return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
#else
  void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pages == MAP_FAILED ? nullptr : pages;
#endif
}

bool forbid_pages(void* first, size_t bytes) {
#if defined(_WIN32)
  DWORD old;
  return VirtualProtect(first, bytes, PAGE_NOACCESS, &old) != 0;
#else
  return mprotect(first, bytes, PROT_NONE) == 0;
#endif
}

void unmap_pages(void* pages, size_t bytes) {
#if defined(_WIN32)
  (void)bytes;
  VirtualFree(pages, 0, MEM_RELEASE);
#else
  munmap(pages, bytes);
#endif
}

GuardedPages::GuardedPages(size_t floats) {
  const size_t page = page_size();
  // Rounds up to whole pages. With 4096-byte pages, 1500 floats (6000 bytes) give 8192 usable
  // bytes and a 16384-byte mapping, with guards at bytes 0 and 12288 and room for 2048 floats.
  const size_t usable_bytes = (floats * sizeof(float) + page - 1) / page * page;
  m_mapping_bytes = usable_bytes + 2 * page;
  m_mapping = map_pages(m_mapping_bytes);
  if (m_mapping == nullptr) return;
  char* bytes = static_cast<char*>(m_mapping);
  // If either protection fails, m_usable stays null and ok() is false, yet the destructor still
  // releases the mapping.
  if (!forbid_pages(bytes, page) || !forbid_pages(bytes + page + usable_bytes, page)) return;
  m_usable = reinterpret_cast<float*>(bytes + page);
  m_floats = usable_bytes / sizeof(float);
}

GuardedPages::~GuardedPages() {
  if (m_mapping != nullptr) unmap_pages(m_mapping, m_mapping_bytes);
}

}  // namespace sehost
