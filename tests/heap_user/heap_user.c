/* A tiny library that uses the C runtime's heap on request, for the tests of
   the host's allocation hooks: it imports malloc, calloc, realloc, free and
   _strdup from msvcrt.dll, so the host can watch every call it makes. */
#include <stdlib.h>
#include <string.h>

#define EXPORT __declspec(dllexport)

EXPORT void* heap_user_malloc(size_t size) { return malloc(size); }
EXPORT void* heap_user_calloc(size_t count, size_t size) { return calloc(count, size); }
EXPORT void* heap_user_realloc(void* block, size_t size) { return realloc(block, size); }
EXPORT void heap_user_free(void* block) { free(block); }
EXPORT char* heap_user_strdup(const char* text) { return _strdup(text); }
EXPORT void heap_user_write(unsigned char* block, size_t index) { block[index] = 0x5A; }
EXPORT unsigned heap_user_read(const unsigned char* block, size_t index) { return block[index]; }

/* The two exports every module has, so that the host loads it as one; it
   describes no module. */
EXPORT int getModuleProperties(int index, void* properties) {
  (void)index;
  (void)properties;
  return 0;
}
EXPORT void* makeModule(int index, int type, void* callback, void* host) {
  (void)index;
  (void)type;
  (void)callback;
  (void)host;
  return 0;
}
