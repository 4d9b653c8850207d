#include <cstdio>

#include "commands.hpp"

namespace fxinspect {

int decode_diff(const Args&) {
  std::fprintf(stderr, "fxinspect decode-diff: not built yet\n");
  return 1;
}

}  // namespace fxinspect
