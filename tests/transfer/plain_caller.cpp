// A host without Qt for the conversion tests: loads libTurvex.so as a plain
// C program would and calls one conversion export.
//   plain_caller LIBDIR EXPORT FROM TO PRINTER   prints the export's result
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "transfer/Turvex.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: plain_caller LIBDIR EXPORT FROM TO PRINTER\n");
    return 2;
  }
  void* library = ::dlopen((std::string(argv[1]) + "/" + TURVEX_LIBRARY).c_str(), RTLD_NOW);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", ::dlerror());
    return 2;
  }
  auto convert = reinterpret_cast<TurvexConvertToPdfFn>(::dlsym(library, argv[2]));
  if (convert == nullptr) return 2;
  std::printf("%d\n", convert(argv[3], argv[4], argv[5]));
  std::fflush(stdout);
  // The library stays loaded, as hosts keep a plug-in: unloading it unloads
  // Qt and libcups too, whose static data LeakSanitizer then reports.
  (void)library;
  return 0;
}
