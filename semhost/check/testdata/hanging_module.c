/* A module library whose getModuleProperties never returns. makeModule
   makes nothing. */
#if defined(_WIN32)
#define EXPORT __declspec(dllexport)
#else
#define EXPORT __attribute__((visibility("default")))
#endif

EXPORT int getModuleProperties(int index, void* properties) {
  volatile int forever = 1;
  (void)index;
  (void)properties;
  while (forever) {
  }
  return 1;
}

EXPORT void* makeModule(int index, int type, void* callback, void* host_ptr) {
  (void)index; (void)type; (void)callback; (void)host_ptr;
  return 0;
}
