// Runs a test's own command line (a tool under test or a reference tool) and collects what it
// writes to standard output.
#pragma once

#include <cstdio>
#include <string>

namespace quimbo::test {

struct CommandRun {
  int status = -1;  // the wait status pclose gives; -1 when the command could not start
  std::string out;  // standard output
};

inline CommandRun run_command(const std::string& command) {
  CommandRun r;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  r.status = pclose(p);
  return r;
}

}  // namespace quimbo::test
