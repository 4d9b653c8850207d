// The build-compatibility table: a small JSON document built into the program naming the few
// effect builds that only behave like the pedal with a prepared world (inherited envelope
// state, another knob scale, fixed-point audio words), each by the SHA-256 identity of its
// effect file. It is parsed and checked once per process and shared read-only.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quimbo::core {

enum class SampleFormat : std::uint8_t { IeeeF32, Q31 };

struct InheritedWord {
  std::uint32_t offset = 0;  // bytes from the state header area at 0x20000D00, a multiple of 4
  std::uint32_t value = 0;
  bool operator==(const InheritedWord&) const = default;
};

struct BuildRule {
  std::string hash;  // "sha256:" and 64 hex digits
  std::vector<InheritedWord> inherited_state;
  std::optional<float> param_max;  // replaces 1.0 as the knob full scale
  SampleFormat sample_format = SampleFormat::IeeeF32;
  std::string reason;
  bool operator==(const BuildRule&) const = default;
};

inline constexpr std::string_view kCompatSchema = "quimbo-build-compat-2";

// Either the validated document (its schema and rules in document order) or the damage
// message that every load asking for the table fails with.
class BuildCompatTable {
 public:
  static BuildCompatTable valid(std::string schema, std::vector<BuildRule> rules);
  static BuildCompatTable damaged_by(std::string_view detail);

  bool damaged() const { return damage_.has_value(); }
  const std::string& damage() const { return *damage_; }
  const std::string& schema() const { return schema_; }
  std::span<const BuildRule> rules() const { return rules_; }

 private:
  std::string schema_;
  std::vector<BuildRule> rules_;
  std::optional<std::string> damage_;
};

// The document the program carries (1,932 bytes).
std::string_view builtin_compat_document();

// Reads and checks a document; a failure becomes the damage message around its detail.
BuildCompatTable build_compat_table(std::string_view document);

// The checks after reading: the schema, no repeated hash, aligned offsets, a usable paramMax.
std::expected<void, std::string> check_compat_rules(std::string_view schema,
                                                    std::span<const BuildRule> rules);

// The process-wide table, built from the built-in document on the first call from any thread.
const BuildCompatTable& compat_table();

// The content store's identity check (import::parse_package_id): "sha256:" and exactly 64 hex
// digits (either case), returned unchanged; else "{}: not a sha256: identity" or "{}: not 64
// hex digits".
std::expected<std::string, std::string> parse_content_id(std::string_view text);

// The build identity of an effect stored in the content store as blobs/<2 hex>/<62 hex>:
// "sha256:" and the two components; nothing for any other path.
std::optional<std::string> effect_build_identity(const std::filesystem::path& effect_file);

// The first rule of `table` for the effect file's build identity; nothing when it has none.
std::optional<BuildRule> lookup_compat_rule(const BuildCompatTable& table,
                                            const std::filesystem::path& effect_file);
std::optional<BuildRule> lookup_compat_rule(const std::filesystem::path& effect_file);

}  // namespace quimbo::core
