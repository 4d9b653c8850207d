/*
 * Runs the reference disassembler on an object image and turns its listing into records.
 * run_objdump puts the bytes in a temporary file, spawns the program with its standard output on a
 * pipe and collects the text. parse_objdump then cuts that text into sections and lines, reading
 * address and raw word itself and handing the rest of the line to parse_instruction_text. The two
 * halves share no state, so a saved listing can be parsed without running the program.
 */
#include "objdump.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

// POSIX leaves the declaration of environ to the program. It is passed to posix_spawn so that the
// child gets this process's environment.
extern char** environ;

namespace fxinspect {

std::string objdump_program() { return std::string(QUIMBO_TIC6X_DIR) + "/bin/tic6x-elf-objdump"; }

namespace {

// Removes the file when it goes out of scope.
struct TempFile {
  // Empty until the file exists, which keeps the destructor from unlinking a path that was not
  // created.
  std::string path;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

bool write_all(int fd, std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    // write may take fewer bytes than asked, so the loop continues from what was done. An
    // interrupted call is repeated; a result of zero counts as failure, which also keeps the loop
    // from spinning.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::expected<std::string, std::string> run_objdump(std::span<const uint8_t> object) {
  std::error_code ec;
  std::string dir = std::filesystem::temp_directory_path(ec).string();
  if (ec || dir.empty()) dir = "/tmp";
  TempFile tmp;
  std::string templ = dir + "/fxinspect-XXXXXX.o";
  // mkstemps replaces the six X in place, so it needs a writable string, and the 2 is the length
  // of the ".o" suffix it must leave alone.
  const int fd = ::mkstemps(templ.data(), 2);
  if (fd < 0) return std::unexpected("cannot create a temporary file in " + dir + ": " + std::strerror(errno));
  tmp.path = templ;
  // The result is held back so that the descriptor is closed on both paths before the function can
  // return.
  const bool written = write_all(fd, object);
  ::close(fd);
  if (!written) return std::unexpected("cannot write the temporary file " + tmp.path);

  int pipefd[2];
  // Close-on-exec keeps the child from inheriting the pipe's own descriptors. The copy that dup2
  // makes as its standard output does not carry the flag and stays open.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string prog = objdump_program();
  std::string a1 = "-d", a2 = "-z";
  char* argv[] = {const_cast<char*>(prog.c_str()), a1.data(), a2.data(), tmp.path.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv, environ);
  // The parent's write end must be closed before reading. While it is open, read would not report
  // end of file after the child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  // posix_spawn returns the error number instead of setting errno, so the message is built from
  // rc.
  if (rc != 0) {
    ::close(pipefd[0]);
    return std::unexpected("cannot run " + prog + ": " + std::strerror(rc));
  }
  std::string out;
  char buf[1 << 16];
  // The pipe is drained before waitpid. Waiting first could deadlock: a child with more output
  // than the pipe holds blocks in write and does not exit.
  for (;;) {
    const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected(prog + " failed (status " + std::to_string(status) + ")");
  return out;
}

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Drops every " <symbol>" annotation (nesting allowed) from an operand text.
std::string strip_symbols(std::string_view s) {
  std::string r;
  int depth = 0;
  // Characters are copied only at nesting depth 0, and the blank before an opening "<" is dropped
  // with the annotation. "1234 <foo+0x10>,b3" becomes "1234,b3".
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '<') {
      if (depth == 0 && !r.empty() && r.back() == ' ') r.pop_back();
      ++depth;
    } else if (c == '>' && depth > 0) {
      --depth;
    } else if (depth == 0) {
      r.push_back(c);
    }
  }
  return r;
}

}  // namespace

// Peels the text from the outside in: parallel bars, predicate, trailing nop, mnemonic, unit,
// operands. For "|| [!a1] add .L1 a2,a3,a4" it sets parallel, pred_not and pred_reg "a1", then
// mnemonic "add", unit ".L1" and three operands.
void parse_instruction_text(std::string_view text, DisLine& line) {
  text = trim(text);
  line.text = std::string(text);
  if (text.starts_with("<fetch packet header")) {
    line.header = true;
    return;
  }
  if (text.starts_with("|| ")) {
    line.parallel = true;
    text.remove_prefix(3);
  }
  if (text.starts_with("<undefined instruction")) {
    line.undefined = true;
    return;
  }
  if (text.starts_with("[")) {
    const size_t close = text.find(']');
    if (close != std::string_view::npos) {
      std::string_view p = text.substr(1, close - 1);
      line.has_pred = true;
      if (p.starts_with("!")) {
        line.pred_not = true;
        p.remove_prefix(1);
      }
      line.pred_reg = std::string(p);
      text = trim(text.substr(close + 1));
    }
  }
  // A trailing "|| nop N" marks the instructions of a protected fetch packet.
  if (const size_t at = text.rfind(" || nop "); at != std::string_view::npos) {
    line.prot_nops = std::atoi(std::string(text.substr(at + 8)).c_str());
    text = trim(text.substr(0, at));
  }
  const size_t sp = text.find(' ');
  line.mnemonic = std::string(text.substr(0, sp));
  std::string_view rest = sp == std::string_view::npos ? std::string_view{} : trim(text.substr(sp + 1));
  // A dot followed by a capital letter marks a unit. Otherwise the text already belongs to the
  // operands and unit stays empty.
  if (rest.size() >= 2 && rest[0] == '.' && rest[1] >= 'A' && rest[1] <= 'Z') {
    const size_t e = rest.find(' ');
    line.unit = std::string(rest.substr(0, e));
    rest = e == std::string_view::npos ? std::string_view{} : trim(rest.substr(e + 1));
  }
  const std::string ops = strip_symbols(rest);
  size_t start = 0;
  // The loop runs one step past the end so that the last operand is stored as well. An empty piece
  // is dropped at the end, which gives "nop" no operands, but kept between commas so that
  // positions do not shift.
  for (size_t i = 0; i <= ops.size(); ++i) {
    if (i == ops.size() || ops[i] == ',') {
      std::string_view op = trim(std::string_view(ops).substr(start, i - start));
      // Targets without a symbol are printed with "0x", those with one without it.
      if (op.starts_with("0x")) op.remove_prefix(2);
      if (!op.empty() || i != ops.size()) line.operands.emplace_back(op);
      start = i + 1;
    }
  }
}

std::vector<DisSection> parse_objdump(std::string_view out) {
  std::vector<DisSection> sections;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t eol = out.find('\n', pos);
    // A last line without a newline is still parsed.
    if (eol == std::string_view::npos) eol = out.size();
    std::string_view l = out.substr(pos, eol - pos);
    pos = eol + 1;
    if (l.starts_with("Disassembly of section ")) {
      std::string_view name = l.substr(23);
      if (name.ends_with(":")) name.remove_suffix(1);
      sections.push_back({std::string(name), {}});
      continue;
    }
    if (sections.empty()) continue;
    // "    addr:\traw \ttext": the address, a tab, the raw word padded with blanks, a tab.
    size_t i = 0;
    while (i < l.size() && l[i] == ' ') ++i;
    const size_t a0 = i;
    while (i < l.size() && is_hex(l[i])) ++i;
    // Symbol label lines such as "00000000 <foo>:" also start with hex digits; the colon and tab
    // required right after the address rule them out.
    if (i == a0 || i + 1 >= l.size() || l[i] != ':' || l[i + 1] != '\t') continue;
    DisLine d;
    d.addr = static_cast<uint32_t>(std::strtoul(std::string(l.substr(a0, i - a0)).c_str(), nullptr, 16));
    i += 2;
    const size_t r0 = i;
    while (i < l.size() && is_hex(l[i])) ++i;
    const size_t digits = i - r0;
    // The number of digits gives the instruction size: eight are a 4-byte word, four a 2-byte
    // compact instruction.
    if (digits != 4 && digits != 8) continue;
    d.raw = static_cast<uint32_t>(std::strtoul(std::string(l.substr(r0, digits)).c_str(), nullptr, 16));
    d.size = static_cast<uint8_t>(digits / 2);
    const size_t tab = l.find('\t', i);
    if (tab == std::string_view::npos) continue;
    parse_instruction_text(l.substr(tab + 1), d);
    sections.back().lines.push_back(std::move(d));
  }
  return sections;
}

}  // namespace fxinspect
