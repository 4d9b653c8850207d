#include <cstdio>

#include "commands.hpp"

namespace fxinspect {

int module(const Args&) {
  std::fprintf(stderr, "fxinspect module: not built yet\n");
  return 1;
}

}  // namespace fxinspect
