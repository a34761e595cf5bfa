// yastel-stamp: a sample signing host for libYastel.so (see stamp_tool.h).
#include <iostream>
#include <string>
#include <vector>

#include "plugin/stamp/stamp_tool.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return vz::stamp::runStampTool(args, std::cout, std::cerr);
}
