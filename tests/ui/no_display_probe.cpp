// A host program without a Qt application object: asks the probe library for
// a box and prints what it got. Run without any display, it must print the
// library's error text and exit normally instead of being aborted by Qt.
#include <cstdio>

#include "tests/ui/probe_library.h"

int main() {
  char error[512] = {};
  const int answer = vz_probe_ask("无显示", "这个框不应出现", error, sizeof error);
  if (answer != -1) {
    std::printf("unexpected answer %d\n", answer);
    return 1;
  }
  std::printf("error: %s\n", error);
  return 0;
}
