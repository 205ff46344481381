/* A module library that reports a failed check through the C runtime's
   _assert each time a host reads its texts, and goes on. makeModule makes
   nothing. */
#if defined(_WIN32)
#define EXPORT __declspec(dllexport)
__declspec(dllimport) void __cdecl _assert(const char* expression, const char* source, unsigned line);
#else
#define EXPORT __attribute__((visibility("default")))
void _assert(const char* expression, const char* source, unsigned line);
#endif

struct Texts {
  const char* name;
  const char* unique_id;
  const char* about;
};

EXPORT int getModuleProperties(int index, struct Texts* texts) {
  if (index != 0 || texts == 0) return 0;
  _assert("texts_ready", "asserting_module", 42);
  texts->name = "Asserting";
  texts->unique_id = "Asserting module";
  texts->about = "reports a failed check";
  return 1;
}

EXPORT void* makeModule(int index, int type, void* callback, void* host_ptr) {
  (void)index; (void)type; (void)callback; (void)host_ptr;
  return 0;
}
