/* A module library whose getModuleProperties crashes: it writes through a
   null pointer. makeModule makes nothing. */
#if defined(_WIN32)
#define EXPORT __declspec(dllexport)
#else
#define EXPORT __attribute__((visibility("default")))
#endif

EXPORT int getModuleProperties(int index, void* properties) {
  volatile int* nowhere = 0;
  (void)properties;
  *nowhere = index;
  return 1;
}

EXPORT void* makeModule(int index, int type, void* callback, void* host_ptr) {
  (void)index; (void)type; (void)callback; (void)host_ptr;
  return 0;
}
