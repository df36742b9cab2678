/*
 * Turns the command line's device selection and an optional matrix file into the list of runs to
 * perform. PlanRuns either reads the file and hands its text to ParseMatrix, or splits a comma
 * list in the platform into one run per platform, or returns the selection alone. ParseMatrix gets
 * a JSON value from the text, through YamlReader for YAML. It requires a non-empty array and turns
 * each element into a RunSelection with ParseEntry, starting from the defaults. MakeLabelsUnique
 * then renames any labels that repeat.
 */
#include "cmd/test/matrix.hpp"

#include <yaml.h>

#include <array>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/io.hpp"
#include "base/text.hpp"

namespace brovik::cmd {
namespace {

using Json = nlohmann::ordered_json;

// Nesting and size a matrix file never needs; they bound what YAML aliases
// can make of a small file.
constexpr int kMaxYamlDepth = 32;
// The node limit counts each expansion of an alias separately, so a file that repeats one large
// aliased list many times still stops at 100000 converted nodes.
constexpr std::size_t kMaxYamlNodes = 100000;

// Owns a libyaml parser and, once a load succeeds, the loaded document. Both are released in the
// destructor, which is why copying is deleted; ParseMatrix makes a fresh reader for each text.
class YamlReader {
 public:
  YamlReader() { yaml_parser_initialize(&parser_); }
  ~YamlReader() {
    // The document is deleted only if yaml_parser_load succeeded, which loaded_ records.
    if (loaded_) yaml_document_delete(&document_);
    yaml_parser_delete(&parser_);
  }
  YamlReader(const YamlReader&) = delete;
  YamlReader& operator=(const YamlReader&) = delete;

  // The document's first node as JSON: scalars as text, sequences as
  // arrays, mappings as objects.
  base::Result<Json> Read(std::string_view text) {
    // The parser keeps a pointer into text rather than a copy; the load below finishes before Read
    // returns.
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    if (yaml_parser_load(&parser_, &document_) == 0) {
      return base::Failf("line {}, column {}: {}", parser_.problem_mark.line + 1, parser_.problem_mark.column + 1,
                         parser_.problem != nullptr ? parser_.problem : "not YAML");
    }
    loaded_ = true;
    yaml_node_t* root = yaml_document_get_root_node(&document_);
    // Empty or comment-only text loads without error but yields a document with no root node.
    if (root == nullptr) return base::Fail("the file is empty");
    return Convert(root, 0);
  }

 private:
  base::Result<Json> Convert(yaml_node_t* node, int depth) {
    // depth counts nesting from 0 at the root, while nodes_ counts every node converted during the
    // reader's life, including each repeat of an aliased node.
    if (depth > kMaxYamlDepth || ++nodes_ > kMaxYamlNodes) return base::Fail("the document is nested too deeply or too large");
    switch (node->type) {
      case YAML_SCALAR_NODE:
        // Every scalar becomes a JSON string, so from YAML 2021 and "2021" both arrive as text and
        // true stays the text "true".
        return Json(std::string(reinterpret_cast<const char*>(node->data.scalar.value), node->data.scalar.length));
      case YAML_SEQUENCE_NODE: {
        Json list = Json::array();
        for (auto* item = node->data.sequence.items.start; item < node->data.sequence.items.top; ++item) {
          auto value = Convert(yaml_document_get_node(&document_, *item), depth + 1);
          if (!value) return value;
          list.push_back(std::move(*value));
        }
        return list;
      }
      case YAML_MAPPING_NODE: {
        Json object = Json::object();
        for (auto* pair = node->data.mapping.pairs.start; pair < node->data.mapping.pairs.top; ++pair) {
          yaml_node_t* key = yaml_document_get_node(&document_, pair->key);
          // Only scalar keys are accepted; the reported line is where the mapping starts, not
          // where the key is.
          if (key == nullptr || key->type != YAML_SCALAR_NODE)
            return base::Failf("line {}: a key that is not text", node->start_mark.line + 1);
          auto value = Convert(yaml_document_get_node(&document_, pair->value), depth + 1);
          if (!value) return value;
          // A key that repeats overwrites the earlier value, so the last one wins.
          object[std::string(reinterpret_cast<const char*>(key->data.scalar.value), key->data.scalar.length)] =
              std::move(*value);
        }
        return object;
      }
      default:
        // Any other node type becomes JSON null, which ParseEntry treats as an absent member.
        return Json();
    }
  }

  yaml_parser_t parser_{};
  yaml_document_t document_{};
  bool loaded_ = false;
  std::size_t nodes_ = 0;
};

// An entry's member as text: text as it is, numbers as written.
base::Result<std::string> MemberText(const Json& value, std::string_view name) {
  // Strings are trimmed and integers are dumped as digits ("year": 2021 gives "2021"). Floats,
  // booleans, arrays and objects are refused.
  if (value.is_string()) return std::string(base::Trim(value.get<std::string>()));
  if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
  return base::Failf("\"{}\" must be text", name);
}

// The selection's values joined by blanks: "web_os LG".
std::string DefaultLabel(const RunSelection& chosen) {
  std::string label;
  const auto& c = chosen.constraints;
  // Parts are taken in this order, skipping empty ones: platform "web_os" and make "LG" give
  // "web_os LG".
  for (const std::string* part : {&c.Platform, &c.Make, &c.Model, &c.Year, &c.DeviceType}) {
    if (part->empty()) continue;
    if (!label.empty()) label += ' ';
    label += *part;
  }
  // A selection with every part empty is labelled "any device".
  return label.empty() ? "any device" : label;
}

// Labels name runs in the view and the reports: each must be unique.
void MakeLabelsUnique(std::vector<RunSelection>& runs) {
  // seen starts with every original label at 0, so a suffix never takes a label that a later run
  // already holds. Each label's count then rises as runs carrying it are met.
  std::map<std::string, int> seen;
  for (const auto& run : runs) seen.emplace(run.label, 0);
  for (auto& run : runs) {
    if (++seen[run.label] == 1) continue;
    // The suffix search starts at the occurrence count. For labels A, A, "A (2)", the second A
    // gets count 2, finds "A (2)" taken and becomes "A (3)", and "A (2)" keeps its name.
    for (int n = seen[run.label];; ++n) {
      std::string candidate = fmt::format("{} ({})", run.label, n);
      if (seen.contains(candidate)) continue;
      seen.emplace(candidate, 1);
      run.label = std::move(candidate);
      break;
    }
  }
}

base::Result<RunSelection> ParseEntry(const Json& entry, const RunSelection& defaults) {
  if (!entry.is_object()) return base::Fail("a run must be an object of \"platform\", \"make\"... members");
  RunSelection chosen = defaults;
  // Maps each allowed member name to the field of chosen it fills; any other name is refused
  // below.
  const std::array<std::pair<std::string_view, std::string*>, 7> members = {{
      {"label", &chosen.label},
      {"platform", &chosen.constraints.Platform},
      {"make", &chosen.constraints.Make},
      {"model", &chosen.constraints.Model},
      {"year", &chosen.constraints.Year},
      {"deviceType", &chosen.constraints.DeviceType},
      {"build", &chosen.build_id},
  }};
  for (const auto& [name, value] : entry.items()) {
    const auto member = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == name; });
    if (member == members.end())
      return base::Failf("unknown member \"{}\" (a run has label, platform, make, model, year, deviceType, build)",
                         name);
    // A null member leaves the default from the command line in place, so "make": null keeps the
    // --make value.
    if (value.is_null()) continue;
    auto text = MemberText(value, name);
    // The member's error passes on unchanged; ParseMatrix prefixes the run's number.
    if (!text) return std::unexpected(text.error());
    *member->second = std::move(*text);
  }
  // The default label is computed after all members are merged, so it also reflects values that
  // came from the defaults.
  if (chosen.label.empty()) chosen.label = DefaultLabel(chosen);
  return chosen;
}

}  // namespace

base::Result<std::vector<RunSelection>> ParseMatrix(std::string_view text, bool yaml, const RunSelection& defaults) {
  Json document;
  if (yaml) {
    YamlReader reader;
    auto read = reader.Read(text);
    if (!read) return std::unexpected(read.error());
    document = std::move(*read);
  } else {
    try {
      document = Json::parse(text);
    } catch (const Json::parse_error& e) {
      return base::Failf("not JSON: {}", e.what());
    }
  }
  if (!document.is_array()) return base::Fail("the file must hold a list of runs");
  // An empty list is refused rather than planning no runs.
  if (document.empty()) return base::Fail("the list of runs is empty");
  std::vector<RunSelection> runs;
  for (std::size_t i = 0; i < document.size(); ++i) {
    auto chosen = ParseEntry(document[i], defaults);
    // Runs are numbered from 1 in the message, so the second element fails as "run 2".
    if (!chosen) return base::FailWrap(fmt::format("run {}", i + 1), chosen.error());
    runs.push_back(std::move(*chosen));
  }
  MakeLabelsUnique(runs);
  return runs;
}

base::Result<std::vector<RunSelection>> PlanRuns(const RunSelection& selection, const std::string& matrix_path) {
  const std::string& platforms = selection.constraints.Platform;
  // A comma anywhere in --platform makes it a list.
  const bool list = platforms.find(',') != std::string::npos;
  if (!matrix_path.empty()) {
    // This is refused before the file is read.
    if (list) return base::Fail("--platform lists several platforms: with --matrix, make them entries of the file");
    auto text = base::ReadFile(matrix_path);
    if (!text) return base::FailWrap("failed to read the matrix file", text.error());
    // The extension test is case-sensitive: a file named ".YAML" is parsed as JSON.
    const bool yaml = matrix_path.ends_with(".yaml") || matrix_path.ends_with(".yml");
    auto runs = ParseMatrix(*text, yaml, selection);
    if (!runs) return base::FailWrap(fmt::format("invalid matrix file {}", matrix_path), runs.error());
    return runs;
  }
  // A single run is the selection unchanged, label included.
  if (!list) return std::vector<RunSelection>{selection};

  std::vector<RunSelection> runs;
  std::string_view rest = platforms;
  while (true) {
    const auto comma = rest.find(',');
    // Each piece is trimmed: "tizen, web_os" gives "tizen" and "web_os". An empty piece, as in
    // "tizen,,web_os" or a trailing comma, fails the whole list.
    const std::string_view platform = base::Trim(rest.substr(0, comma));
    if (platform.empty()) return base::Failf("invalid --platform \"{}\": an empty platform in the list", platforms);
    RunSelection chosen = selection;
    chosen.constraints.Platform = std::string(platform);
    // Each run is labelled with its platform, so "tizen,tizen" becomes "tizen" and "tizen (2)".
    chosen.label = chosen.constraints.Platform;
    runs.push_back(std::move(chosen));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  MakeLabelsUnique(runs);
  return runs;
}

}  // namespace brovik::cmd
