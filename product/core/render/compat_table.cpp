/*
 * Parses the compatibility document, checks it, and finds the rule for an effect file by the
 * identity in its path. Text goes through read_document, whose nested readers check the type of
 * the members they know, then through check_compat_rules, which judges the values. A failure in
 * either step yields a damaged table without rules, so one bad rule disables the whole table.
 * compat_table keeps the built-in result for the process, and the lookups read a table without
 * changing it.
 */
#include "core/render/compat_table.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "import/json/reader.hpp"
#include "import/store/content_id.hpp"

namespace quimbo::core {
namespace {

// An edit here is not checked at compile time: a misspelt required key or a repeated hash shows up
// at the first compat_table call and damages the table. Misspelt optional keys are ignored like
// other unknown keys. Members a rule leaves out keep the BuildRule defaults, so the first four
// rules stay on IeeeF32 and the last has no param_max.
constexpr std::string_view kBuiltin = R"({
  "schema": "quimbo-build-compat-2",
  "builds": [
    {
      "hash": "sha256:b3abda00e4eb95bcee5df725e44fe4a2a653a2c3ed71bd31b6145725b1597238",
      "profile": {
        "inheritedState": [
          {
            "offset": 8,
            "value": 1048576000
          }
        ],
        "paramMax": 100.0
      },
      "reason": "patch activation inherits the non-zero envelope state that this build's init preserves"
    },
    {
      "hash": "sha256:3ddd1e69d66a95602a426e0602a1f56dd2ac7031d928dbd0eb83b0844208425d",
      "profile": {
        "inheritedState": [
          {
            "offset": 8,
            "value": 1048576000
          }
        ],
        "paramMax": 100.0
      },
      "reason": "patch activation inherits the non-zero envelope state that this build's init preserves"
    },
    {
      "hash": "sha256:c3594d2e219d216bbe968733dce8975157dc4983a9b7482932f84ae6572a6c82",
      "profile": {
        "inheritedState": [
          {
            "offset": 48,
            "value": 1048576000
          },
          {
            "offset": 52,
            "value": 1048576000
          }
        ]
      },
      "reason": "patch activation inherits the non-zero envelope pair that this build's init preserves"
    },
    {
      "hash": "sha256:8360f651b3199ff62fb7a813f643d850186884948a94f93e03ed6bda08bfa6c3",
      "profile": {
        "inheritedState": [
          {
            "offset": 48,
            "value": 1048576000
          },
          {
            "offset": 52,
            "value": 1048576000
          }
        ]
      },
      "reason": "patch activation inherits the non-zero envelope pair that this build's init preserves"
    },
    {
      "hash": "sha256:f1c4b122c09cb812a4508a74810ce93aa960a0560b1d4e6d4ccc92b5c299c256",
      "profile": {
        "sampleFormat": "q31"
      },
      "reason": "this build exchanges signed Q1.31 audio words with the host"
    }
  ]
}
)";

namespace json = import::json;
using json::Value;
using Kind = json::Value::Kind;
template <class T>
using Read = std::expected<T, std::string>;

std::unexpected<std::string> type_error(const Value& v, std::string_view expected) {
  return std::unexpected(json::at("invalid type: " + json::describe(v) + ", expected " +
                                      std::string(expected),
                                  v.end));
}

Read<std::string> read_string(const Value& v) {
  if (v.kind != Kind::String) return type_error(v, "a string");
  return v.text;
}

// Accepts 0 to 4294967295. The integer form is checked before conversion, because strtoull would
// stop at a dot and read 1.5 as 1.
Read<std::uint32_t> read_u32(const Value& v) {
  if (v.kind != Kind::Number) return type_error(v, "u32");
  if (!json::is_integer_text(v.text)) return type_error(v, "u32");
  // A minus sign is handled apart since strtoull accepts it and wraps: -1 would come back as the
  // largest unsigned value. This turns down -0 as well.
  const bool negative = v.text[0] == '-';
  // strtoull sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // reject a good number.
  errno = 0;
  const unsigned long long n = negative ? 0 : std::strtoull(v.text.c_str(), nullptr, 10);
  if (negative || errno == ERANGE || n > 0xFFFFFFFFull)
    return std::unexpected(json::at("invalid value: integer `" + v.text + "`, expected u32", v.end));
  return static_cast<std::uint32_t>(n);
}

Read<float> read_f32(const Value& v) {
  if (v.kind != Kind::Number) return type_error(v, "f32");
  errno = 0;
  const double d = std::strtod(v.text.c_str(), nullptr);
  // ERANGE can also mean underflow, where the result is tiny or zero. The test for infinity lets
  // those values through and refuses something like 1e999.
  if (errno == ERANGE && std::isinf(d)) return std::unexpected(json::at("number out of range", v.end));
  return static_cast<float>(d);
}

// Walks an object's members: each known key once (a second time is "duplicate field"),
// unknown keys ignored, then the required keys that never came are "missing field".
class Fields {
 public:
  // Keeps a reference to the object and views of the key names, so both must outlive this helper.
  // The readers below pass string literals and a value that lives through their own call.
  Fields(const Value& object, std::initializer_list<std::string_view> known) : object_(object) {
    for (std::string_view k : known) known_.push_back({k, nullptr});
  }

  // Calls `take(key, value)` for every known member in document order.
  template <class F>
  std::expected<void, std::string> each(F&& take) {
    for (const json::Member& m : object_.members) {
      const auto& [key, key_end, value] = m;
      for (auto& [name, seen] : known_) {
        if (name != key) continue;
        if (seen) return std::unexpected(json::at("duplicate field `" + key + "`", key_end));
        // The pointer doubles as the seen flag, for the duplicate test above and for require.
        seen = &value;
        // The first error from take ends the walk with later members unread. What earlier calls
        // stored stays in the target, so a reader must drop its half-filled result on failure.
        if (auto r = take(name, value); !r) return r;
      }
    }
    return {};
  }

  // Meaningful only after each has run, as it reads the marks left there. It reports the first
  // absent name in the order given here; a name that was not passed to the constructor is never
  // reported.
  std::expected<void, std::string> require(std::initializer_list<std::string_view> names) const {
    for (std::string_view n : names)
      for (const auto& [name, seen] : known_)
        if (name == n && !seen)
          return std::unexpected(json::at("missing field `" + std::string(n) + "`", object_.end));
    return {};
  }

 private:
  const Value& object_;
  std::vector<std::pair<std::string_view, const Value*>> known_;
};

Read<InheritedWord> read_word(const Value& v) {
  if (v.kind != Kind::Object) return type_error(v, "struct InheritedStateWord");
  InheritedWord w;
  Fields fields(v, {"offset", "value"});
  auto r = fields.each([&](std::string_view key, const Value& item) -> std::expected<void, std::string> {
    // Both members are u32, so one read serves both. Unknown keys do not get this far, which is
    // why anything other than offset can be taken as value below.
    auto n = read_u32(item);
    if (!n) return std::unexpected(n.error());
    (key == "offset" ? w.offset : w.value) = *n;
    return {};
  });
  if (!r) return std::unexpected(r.error());
  if (auto m = fields.require({"offset", "value"}); !m) return std::unexpected(m.error());
  return w;
}

// Fills the caller's rule in place rather than returning a profile. No require call follows, so an
// empty object is valid and leaves the defaults.
std::expected<void, std::string> read_profile(const Value& v, BuildRule& rule) {
  if (v.kind != Kind::Object) return type_error(v, "struct RuntimeProfileWire");
  Fields fields(v, {"inheritedState", "sampleFormat", "paramMax"});
  return fields.each([&](std::string_view key, const Value& item) -> std::expected<void, std::string> {
    if (key == "inheritedState") {
      if (item.kind != Kind::Array) return type_error(item, "a sequence");
      for (const Value& w : item.items) {
        auto word = read_word(w);
        if (!word) return std::unexpected(word.error());
        rule.inherited_state.push_back(*word);
      }
    } else if (key == "sampleFormat") {
      if (item.kind != Kind::String) return type_error(item, "variant identifier");
      if (item.text == "ieee-f32") {
        rule.sample_format = SampleFormat::IeeeF32;
      } else if (item.text == "q31") {
        rule.sample_format = SampleFormat::Q31;
      } else {
        return std::unexpected(json::at(
            "unknown variant `" + item.text + "`, expected `ieee-f32` or `q31`", item.end));
      }
    } else {
      // The remaining known key is paramMax. Its range is judged later by check_compat_rules, so 0
      // or -5 still parses here.
      auto f = read_f32(item);
      if (!f) return std::unexpected(f.error());
      rule.param_max = *f;
    }
    return {};
  });
}

Read<BuildRule> read_rule(const Value& v) {
  if (v.kind != Kind::Object) return type_error(v, "struct BuildRule");
  BuildRule rule;
  Fields fields(v, {"hash", "profile", "reason"});
  auto r = fields.each([&](std::string_view key, const Value& item) -> std::expected<void, std::string> {
    // Handled before read_string because the profile is an object, while the other two members are
    // strings.
    if (key == "profile") return read_profile(item, rule);
    auto s = read_string(item);
    if (!s) return std::unexpected(s.error());
    if (key == "hash") {
      // A malformed identity fails here, where its position in the document is still known; the
      // later checks can name only the rule.
      auto id = parse_content_id(*s);
      if (!id) return std::unexpected(json::at(id.error(), item.end));
      rule.hash = std::move(*id);
    } else {
      rule.reason = std::move(*s);
    }
    return {};
  });
  if (!r) return std::unexpected(r.error());
  // The profile may be absent: a rule with just a hash and a reason is accepted.
  if (auto m = fields.require({"hash", "reason"}); !m) return std::unexpected(m.error());
  return rule;
}

struct Document {
  std::string schema;
  std::vector<BuildRule> rules;
};

// Returns the whole document or the first error met. The schema is stored without being compared,
// so a document of another schema whose shape also differs is reported for its shape.
Read<Document> read_document(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return std::unexpected(root.error());
  if (root->kind != Kind::Object) return type_error(*root, "struct BuildCompatDocument");
  Document doc;
  Fields fields(*root, {"schema", "builds"});
  auto r = fields.each([&](std::string_view key, const Value& item) -> std::expected<void, std::string> {
    if (key == "schema") {
      auto s = read_string(item);
      if (!s) return std::unexpected(s.error());
      doc.schema = std::move(*s);
      return {};
    }
    if (item.kind != Kind::Array) return type_error(item, "a sequence");
    for (const Value& rule : item.items) {
      auto parsed = read_rule(rule);
      if (!parsed) return std::unexpected(parsed.error());
      doc.rules.push_back(std::move(*parsed));
    }
    return {};
  });
  if (!r) return std::unexpected(r.error());
  if (auto m = fields.require({"schema", "builds"}); !m) return std::unexpected(m.error());
  return doc;
}

}  // namespace

BuildCompatTable BuildCompatTable::valid(std::string schema, std::vector<BuildRule> rules) {
  BuildCompatTable t;
  t.schema_ = std::move(schema);
  t.rules_ = std::move(rules);
  return t;
}

// Leaves schema and rules empty and sets damage_, which is what damaged() tests. damage()
// dereferences that optional, so callers must ask damaged() first.
BuildCompatTable BuildCompatTable::damaged_by(std::string_view detail) {
  BuildCompatTable t;
  t.damage_ = "Quimbo's own effect-compatibility table is damaged (" + std::string(detail) +
              "), so no effect can be loaded. Nothing you can change fixes this -- it is a defect "
              "in this build of Quimbo, and the detail in brackets belongs in a bug report.";
  return t;
}

std::string_view builtin_compat_document() { return kBuiltin; }

// Stops at the first failure: the schema before the rules, then the rules in document order.
std::expected<void, std::string> check_compat_rules(std::string_view schema,
                                                    std::span<const BuildRule> rules) {
  if (schema != kCompatSchema)
    return std::unexpected("schema " + std::string(schema) + " is not " + std::string(kCompatSchema));
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const BuildRule& rule = rules[i];
    // Compares with earlier rules alone, so a pair is tested once and the repeat is found at its
    // second place. Unique hashes mean that a lookup can stop at its first hit.
    for (std::size_t j = 0; j < i; ++j)
      if (rules[j].hash == rule.hash) return std::unexpected("duplicate rule for build " + rule.hash);
    for (const InheritedWord& w : rule.inherited_state) {
      // Offsets 48 and 52 pass; 50 leaves a remainder of 2 and is reported as 0x32.
      if (w.offset % 4 != 0) {
        char hex[16];
        // The longest result, 0xffffffff, takes 11 bytes with its terminator and fits the 16 of
        // hex.
        std::snprintf(hex, sizeof hex, "%#x", w.offset);
        return std::unexpected("build " + rule.hash + " has an unaligned inherited-state offset " + hex);
      }
    }
    if (rule.param_max) {
      const float p = *rule.param_max;
      // The negated comparison makes NaN fail too; a test for p <= 0 would let it pass.
      if (!(p > 0.0f) || std::isinf(p))
        return std::unexpected("build " + rule.hash + " has an invalid paramMax");
    }
  }
  return {};
}

// Reading comes first because the checks work on typed rules. Both kinds of failure end in
// damaged_by, so the caller gets a table in either case and has to test damaged().
BuildCompatTable build_compat_table(std::string_view document) {
  auto doc = read_document(document);
  if (!doc) return BuildCompatTable::damaged_by(doc.error());
  if (auto ok = check_compat_rules(doc->schema, doc->rules); !ok)
    return BuildCompatTable::damaged_by(ok.error());
  return BuildCompatTable::valid(std::move(doc->schema), std::move(doc->rules));
}

const BuildCompatTable& compat_table() {
  // Built once by the first call (concurrent first calls wait for it) and never destroyed: a
  // worker that nothing joins may still load a slot while the program exits.
  static const BuildCompatTable& table = *new BuildCompatTable(build_compat_table(kBuiltin));
  return table;
}

// Hands back plain text rather than the id type, so rule hashes and file identities can be
// compared as strings.
std::expected<std::string, std::string> parse_content_id(std::string_view text) {
  auto id = import::parse_package_id(text);
  if (!id) return std::unexpected(std::move(id.error()).take_text());
  return id->text();
}

// Works from the path alone and does not open the file: blobs/ab/cdef... gives sha256:abcdef.... A
// copy of the same effect kept outside such a directory has no identity and so gets no rule.
std::optional<std::string> effect_build_identity(const std::filesystem::path& effect_file) {
  const std::filesystem::path last = effect_file.filename();
  const std::filesystem::path parent_dir = effect_file.parent_path();
  const std::filesystem::path parent = parent_dir.filename();
  const std::filesystem::path above = parent_dir.parent_path().filename();
  // A path ending in a separator has an empty file name and stops here.
  if (last.empty() || parent.empty() || above != "blobs") return std::nullopt;
  auto id = parse_content_id("sha256:" + parent.string() + last.string());
  // A name that does not parse counts as having no identity, not as an error, so the parser's
  // message is dropped.
  if (!id) return std::nullopt;
  return std::move(*id);
}

std::optional<BuildRule> lookup_compat_rule(const BuildCompatTable& table,
                                            const std::filesystem::path& effect_file) {
  // A damaged table answers just like one without a match, so a caller that must refuse the load
  // has to check damaged() itself.
  if (table.damaged()) return std::nullopt;
  const auto identity = effect_build_identity(effect_file);
  if (!identity) return std::nullopt;
  // The comparison is exact text, so the letter case of the hex digits counts. The caller receives
  // a copy of the rule and may change it without touching the shared table.
  for (const BuildRule& rule : table.rules())
    if (rule.hash == *identity) return rule;
  return std::nullopt;
}

std::optional<BuildRule> lookup_compat_rule(const std::filesystem::path& effect_file) {
  return lookup_compat_rule(compat_table(), effect_file);
}

}  // namespace quimbo::core
