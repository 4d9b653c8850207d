#include "import/archive/zip_members.hpp"

#include <zip.h>

#include <memory>

#include "formats/bytes.hpp"

namespace quimbo::import {

namespace {

struct ArchiveCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using EntryFile = std::unique_ptr<zip_file_t, FileCloser>;

// Where a libzip error arose decides the detail of a missing signature: at the archive no end
// record was found, at an entry its local header is wrong.
enum class Stage : std::uint8_t { Archive, Entry, Content };

// The reader error's text inside our sentences.
std::string reader_error_text(int code, const char* detail, Stage stage) {
  switch (code) {
    case ZIP_ER_NOZIP:
      return stage == Stage::Archive ? "invalid Zip archive: Could not find EOCD"
                                     : "invalid Zip archive: Invalid local file header";
    case ZIP_ER_CRC:
      return "Invalid checksum";
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA:
      return "corrupt deflate stream";
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_ENCRNOTSUPP:
      return "unsupported Zip archive: Password required to decrypt file";
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_OPNOTSUPP:
      return std::string("unsupported Zip archive: ") + detail;
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_EOF:
    case ZIP_ER_MEMORY:
    case ZIP_ER_INTERNAL:
      return std::string("i/o error: ") + detail;
    default:
      return std::string(stage == Stage::Content ? "" : "invalid Zip archive: ") + detail;
  }
}

std::string error_text(zip_error_t* error, Stage stage) {
  return reader_error_text(zip_error_code_zip(error), zip_error_strerror(error), stage);
}

bool is_aes(std::uint16_t method) {
  return method == ZIP_EM_AES_128 || method == ZIP_EM_AES_192 || method == ZIP_EM_AES_256;
}

// What the entry is, from the central directory alone.
struct EntryInfo {
  std::string name;
  std::uint64_t declared = 0;
  bool skipped = false;  // a directory, a link or macOS debris
};

bool is_link(zip_t* za, zip_uint64_t i) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attributes) != 0) return false;
  const zip_uint32_t mode = attributes >> 16;  // a Unix mode when not zero
  return mode != 0 && (mode & 0xA000) == 0xA000;
}

bool is_debris(std::string_view name) {
  if (name.starts_with("__MACOSX/")) return true;
  const auto cut = name.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  return last.starts_with("._");
}

EntryInfo entry_info(zip_t* za, zip_uint64_t i, const zip_stat_t& st) {
  EntryInfo info;
  info.name = (st.valid & ZIP_STAT_NAME) && st.name != nullptr ? st.name : "";
  info.declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  const bool directory = info.name.ends_with('/') || info.name.ends_with('\\');
  info.skipped = directory || is_link(za, i) || is_debris(info.name);
  return info;
}

// The local header offset of each central directory record, in order, for the check that libzip
// leaves out: every entry's local header must be whole and begin with 50 4B 03 04. Empty when
// the directory is not the plain kind (ZIP64 records, a comment that hides the end record): then
// libzip's own checks stand alone.
std::vector<std::uint64_t> local_header_offsets(ByteView zip, zip_uint64_t entries) {
  constexpr std::size_t kEnd = 22;
  if (zip.size() < kEnd) return {};
  std::size_t end = zip.size() - kEnd;
  const std::size_t lowest = zip.size() > kEnd + 0xFFFF ? zip.size() - kEnd - 0xFFFF : 0;
  while (formats::le32(zip, end) != 0x06054b50u) {
    if (end == lowest) return {};
    --end;
  }
  if (formats::le16(zip, end + 10) != entries || formats::le32(zip, end + 16) == 0xFFFFFFFFu) return {};
  std::uint64_t at = formats::le32(zip, end + 16);
  std::vector<std::uint64_t> out;
  for (zip_uint64_t i = 0; i < entries; ++i) {
    if (at + 46 > zip.size() || formats::le32(zip, at) != 0x02014b50u) return {};
    const std::uint32_t offset = formats::le32(zip, at + 42);
    if (offset == 0xFFFFFFFFu) return {};
    out.push_back(offset);
    at += 46ull + formats::le16(zip, at + 28) + formats::le16(zip, at + 30) + formats::le16(zip, at + 32);
  }
  return out;
}

bool local_header_sound(ByteView zip, std::uint64_t offset) {
  if (offset + 30 > zip.size() || formats::le32(zip, offset) != 0x04034b50u) return false;
  return offset + 30 + formats::le16(zip, offset + 26) + formats::le16(zip, offset + 28) <= zip.size();
}

std::string unreadable(zip_uint64_t i, const std::string& reason) {
  return "member " + std::to_string(i) + " is unreadable: " + reason;
}

}  // namespace

const std::string& nothing_here_text() {
  // Never destroyed: an import worker that nothing joins may still read it while the program exits.
  static const std::string& text = *new std::string(
      "there is nothing here to import -- it holds no files at all. Pick the Zoom updater .zip you downloaded, "
      "not an empty folder and not a part-finished download.");
  return text;
}

std::string import_limit_text(std::uint64_t count, std::string_view unit, std::uint64_t limit) {
  return "this import has " + std::to_string(count) + " " + std::string(unit) + " and Quimbo takes at most " +
         std::to_string(limit) + ". There is no setting for it -- the input itself has to be smaller.";
}

LoadResult<std::vector<ZipMember>> read_zip_members(ByteView archive) {
  if (archive.empty()) return load_error(nothing_here_text());
  if (archive.size() > kMaxArchiveBytes) return load_error(import_limit_text(archive.size(), "bytes", kMaxArchiveBytes));

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (source == nullptr) {
    std::string text = "not a readable zip: " + error_text(&error, Stage::Archive);
    zip_error_fini(&error);
    return load_error(std::move(text));
  }
  Archive za(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!za) {
    zip_source_free(source);
    std::string text = "not a readable zip: " + error_text(&error, Stage::Archive);
    zip_error_fini(&error);
    return load_error(std::move(text));
  }
  zip_error_fini(&error);

  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count < 0) return load_error("not a readable zip: " + error_text(zip_get_error(za.get()), Stage::Archive));
  const auto entries = static_cast<zip_uint64_t>(count);
  if (entries > kMaxArchiveMembers) return load_error(import_limit_text(entries, "members", kMaxArchiveMembers));

  // The members taken in are bounded one by one and in sum, by their declared sizes: each is
  // held to its declared size while it inflates, so no header can make this take in more.
  std::uint64_t total = 0;
  for (zip_uint64_t i = 0; i < entries; ++i) {
    zip_stat_t st;
    if (zip_stat_index(za.get(), i, 0, &st) != 0) continue;  // reported when the entry is opened
    const EntryInfo info = entry_info(za.get(), i, st);
    if (!info.skipped && info.declared <= kMaxMemberBytes) total += info.declared;
  }
  if (total > kMaxInflatedBytes) return load_error(import_limit_text(total, "inflated bytes", kMaxInflatedBytes));

  const std::vector<std::uint64_t> local_headers = local_header_offsets(archive, entries);
  std::vector<ZipMember> members;
  for (zip_uint64_t i = 0; i < entries; ++i) {
    zip_stat_t st;
    if (zip_stat_index(za.get(), i, 0, &st) != 0) {
      return load_error(unreadable(i, error_text(zip_get_error(za.get()), Stage::Entry)));
    }
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
      return load_error(unreadable(i, is_aes(st.encryption_method)
                                          ? "provided password is incorrect"
                                          : "unsupported Zip archive: Password required to decrypt file"));
    }
    if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) {
      return load_error(unreadable(i, "compression method not supported: " + std::to_string(st.comp_method)));
    }
    if (!local_headers.empty() && !local_header_sound(archive, local_headers[i])) {
      return load_error(unreadable(i, "invalid Zip archive: Invalid local file header"));
    }
    EntryFile file(zip_fopen_index(za.get(), i, 0));
    if (!file) return load_error(unreadable(i, error_text(zip_get_error(za.get()), Stage::Entry)));

    const EntryInfo info = entry_info(za.get(), i, st);
    if (info.skipped || info.declared > kMaxMemberBytes) continue;

    // Read one byte past the declared size, so that a member that inflates to more shows it.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.declared) + 1);
    std::size_t got = 0;
    while (got < bytes.size()) {
      const zip_int64_t n = zip_fread(file.get(), bytes.data() + got, bytes.size() - got);
      if (n < 0) {
        return load_error("cannot decompress " + info.name + ": " +
                          error_text(zip_file_get_error(file.get()), Stage::Content));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got != info.declared) {
      return load_error("cannot decompress " + info.name + ": it inflates to " +
                        (got > info.declared ? "more than" : std::to_string(got) + " bytes, not") + " the " +
                        std::to_string(info.declared) + " bytes that its header declares");
    }
    bytes.resize(got);
    members.push_back(ZipMember{info.name, std::move(bytes)});
  }
  return members;
}

}  // namespace quimbo::import
