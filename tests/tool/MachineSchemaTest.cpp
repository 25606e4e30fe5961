// docs/machine-file.schema.json against the machine-file parser: every
// shipped example and every --print-machine output validates, every key the
// schema names is one the parser takes, and a key unknown to either is
// refused by both. Validation is Debian's python3-jsonschema (the system
// interpreter, which scripts/setup provides it for).
#include <gmock/gmock.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/TempFolder.h"
#include "tools/ferncliff-sim/MachineFile.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Used to build kSchema, so it must stay above it: within one source file these constants are
// initialized from top to bottom.
const fs::path kSource = FERNCLIFF_SOURCE_DIR;
const fs::path kSchema = kSource / "docs/machine-file.schema.json";
const std::string kTool = std::string(FERNCLIFF_BINARY_DIR) + "/bin/ferncliff-sim";
const char *kPython = "/usr/bin/python3";

using test::Read;

// Validates each file against the schema; the verdict per file, in order.
std::vector<bool> Validate(test::TempFolder &folder, const std::vector<std::string> &files) {
  // The script prints one line per file, in the order given. check_schema raises an error if the
  // schema itself is malformed, which ends the script with a failure status instead of giving
  // verdicts against a broken schema.
  std::string script = folder.Write("validate.py", R"(import json, sys
import jsonschema
schema = json.load(open(sys.argv[1]))
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema)
for path in sys.argv[2:]:
    print("valid" if validator.is_valid(json.load(open(path))) else "invalid")
)");
  std::string command = std::string(kPython) + " " + script + " " + kSchema.string();
  for (const std::string &file : files) command += " '" + file + "'";
  // Brings a Python traceback into the text shown when the expectations below fail.
  command += " 2>&1";
  std::vector<bool> verdicts;
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) return verdicts;
  char line[512];
  std::string output;
  while (fgets(line, sizeof(line), pipe)) {
    output += line;
    // fgets keeps the newline, so it is part of the comparison. Any other line, whether "invalid"
    // or part of an error message, counts as false.
    verdicts.push_back(std::string(line) == "valid\n");
  }
  int status = pclose(pipe);
  // EXPECT is used because ASSERT needs a function that returns void.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // Callers match verdict i to file i, which holds only if there is exactly one line per file.
  EXPECT_EQ(verdicts.size(), files.size()) << output;
  return verdicts;
}

// Only MachineFileError means a refusal; any other exception leaves this function and fails the
// test. Relative file names in the machine are given the examples folder as their base.
bool ParserTakes(const json &machine, std::string *why = nullptr) {
  try {
    ferncliff::ParseMachine(machine.dump(), "probe", (kSource / "examples").string());
    return true;
  } catch (const ferncliff::MachineFileError &error) {
    if (why) *why = error.what();
    return false;
  }
}

// Holds the parsed schema and the steps both ways of checking need: Objects walks the schema,
// Sample makes a value for a key, and Place puts that value into a machine.
class MachineSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing module is a failure, not a skip, and a fatal failure in SetUp keeps the test body
    // from running.
    if (std::system((std::string(kPython) + " -c 'import jsonschema' 2>/dev/null").c_str()) != 0) {
      FAIL() << kPython << " has no jsonschema module (Debian package python3-jsonschema; "
             << "scripts/setup installs it)";
    }
    schema_ = json::parse(Read(kSchema));
  }

  // A schema with its $ref followed.
  const json &Resolve(const json &node) const {
    // Follows a single reference, of the form "#/$defs/NAME", and ignores any keys beside it. The
    // name must exist, since looking up an absent key in a const json is undefined. The result
    // refers into schema_ or to the node passed in; it is not a copy.
    if (node.contains("$ref")) {
      std::string name = node["$ref"].get<std::string>().substr(std::string("#/$defs/").size());
      return schema_["$defs"][name];
    }
    return node;
  }

  // A value of the sub-schema that the parser takes; `top` for a key of
  // the machine itself (where two strings name raw record files).
  json Sample(const std::string &key, const json &node, bool top) const {
    const json &s = Resolve(node);
    if (top && key == "syshost") return (kSource / "examples/records/syshost.bin").string();
    if (top && key == "memory_map") return (kSource / "examples/records/memory-map.bin").string();
    // The order of these tests matters: an enum wins over a type, because a general value such as
    // "X" need not be among those allowed.
    if (s.contains("enum")) return s["enum"][0];
    for (const char *choice : {"oneOf", "anyOf"}) {
      if (s.contains(choice) && !s.contains("type")) {
        for (const json &branch : s[choice]) {
          // Skips a null branch so that the parser gets a real value for the key, not just the
          // null that stands for leaving it out.
          if (Resolve(branch).value("type", "") != "null") return Sample(key, branch, top);
        }
      }
    }
    std::string type = s.value("type", "");
    if (type == "boolean") return false;
    // The lowest allowed number: a minimum of 1 gives 1, and no minimum gives 0.
    if (type == "integer") return s.value("minimum", json(0));
    if (type == "array") {
      json array = json::array();
      // At least one item, so that the item's own schema is exercised: minItems of 4 gives four
      // equal items, while 0 or none gives one.
      for (size_t i = 0; i < std::max<size_t>(s.value("minItems", 1), 1); i++) {
        array.push_back(Sample(key, s["items"], false));
      }
      return array;
    }
    if (type == "object") return json::object();
    if (type == "string") {
      // A hexadecimal number, or for a pattern of its own (an error status)
      // the null that means "none".
      if (s.contains("pattern")) {
        return s["pattern"] == "^0[xX][0-9a-fA-F]{1,16}$" ? json("0x0") : json(nullptr);
      }
      return "X";
    }
    return nullptr;
  }

  // Every object of the schema with a closed set of keys, with where it
  // sits: a JSON pointer to an instance of it in a machine built by Place.
  struct ObjectSchema {
    std::vector<std::string> path;  // keys; "[]" for an array's first item
    // Points into schema_, so it is valid only while the fixture lives and schema_ stays
    // unchanged.
    const json *schema;
  };
  // Walks depth first, and each call has its own copy of the path. References are followed without
  // a record of those seen, so a schema that contains itself would never end.
  void Objects(const json &node, std::vector<std::string> path,
               std::vector<ObjectSchema> *out) const {
    const json &s = Resolve(node);
    for (const char *choice : {"oneOf", "anyOf"}) {
      if (s.contains(choice)) {
        // The branches are alternatives for one place, so they all keep the same path.
        for (const json &branch : s[choice]) Objects(branch, path, out);
      }
    }
    if (s.value("type", "") == "array" && s.contains("items")) {
      path.push_back("[]");
      Objects(s["items"], path, out);
      return;
    }
    if (s.value("type", "") != "object" || !s.contains("properties")) return;
    // An object is listed before the objects inside it, so the machine itself comes first, with an
    // empty path.
    out->push_back({path, &s});
    for (const auto &[key, sub] : s["properties"].items()) {
      std::vector<std::string> deeper = path;
      deeper.push_back(key);
      Objects(sub, deeper, out);
    }
  }

  // The smallest machine the parser takes, with `value` at `path`.
  static json Place(const std::vector<std::string> &path, const json &value) {
    // Starts from {"memory":{}} and creates each step on the way down. The path memory, sockets,
    // [], channels with value V gives {"memory":{"sockets":[{"channels":V}]}}.
    json machine = {{"memory", json::object()}};
    json *at = &machine;
    for (const std::string &step : path) {
      if (step == "[]") {
        if (!at->is_array()) *at = json::array();
        if (at->empty()) at->push_back(json::object());
        at = &(*at)[0];
      } else {
        if (!at->is_object()) *at = json::object();
        at = &(*at)[step];
      }
    }
    if (at->is_object() && value.is_object()) {
      // Merging keeps what is already there. With an empty path, {"not_a_key":true} is added
      // beside "memory"; plain assignment would drop "memory" and the machine would no longer be
      // the smallest valid one.
      at->update(value);
    } else {
      *at = value;
    }
    return machine;
  }

  json schema_;
};

TEST_F(MachineSchema, EveryShippedExampleAndItsPrintedFormValidate) {
  test::TempFolder folder("ferncliff-schema-");
  std::vector<std::string> files;
  for (const auto &entry : fs::directory_iterator(kSource / "examples")) {
    if (entry.path().extension() != ".json") continue;
    files.push_back(entry.path().string());
    // Written empty just to get a path in the folder; the shell then fills the file with the
    // printed machine.
    std::string printed = folder.Write(entry.path().stem().string() + ".printed.json", "");
    std::string command =
        kTool + " '" + entry.path().string() + "' --print-machine > '" + printed + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    files.push_back(printed);
  }
  // Each example adds two files, so this needs at least six examples and fails if the folder was
  // read wrongly.
  ASSERT_GT(files.size(), 10u);
  std::vector<bool> verdicts = Validate(folder, files);
  for (size_t i = 0; i < verdicts.size(); i++) EXPECT_TRUE(verdicts[i]) << files[i];
}

TEST_F(MachineSchema, ParserTakesEveryKeyTheSchemaNamesAndBothRefuseAnUnknownOne) {
  std::vector<ObjectSchema> objects;
  Objects(schema_, {}, &objects);
  // Guards the loop below, which would pass without checking anything if the walk found no
  // objects.
  ASSERT_GE(objects.size(), 12u);
  test::TempFolder folder("ferncliff-schema-");
  std::vector<std::string> unknown_files;
  std::vector<std::string> known_files;
  size_t keys = 0;
  for (const ObjectSchema &object : objects) {
    for (const auto &[key, sub] : (*object.schema)["properties"].items()) {
      std::vector<std::string> path = object.path;
      path.push_back(key);
      // An empty object path means the key belongs to the machine itself, where syshost and
      // memory_map need the name of a real record file.
      json machine = Place(path, Sample(key, sub, object.path.empty()));
      std::string why;
      EXPECT_TRUE(ParserTakes(machine, &why)) << machine.dump() << ": " << why;
      // The running number keeps file names unique where the same key occurs in several objects.
      known_files.push_back(
          folder.Write("known-" + std::to_string(keys++) + ".json", machine.dump()));
    }
    json machine = Place(object.path, json{{"not_a_key", true}});
    std::string why;
    EXPECT_FALSE(ParserTakes(machine, &why)) << machine.dump();
    // The message must name the unknown key, so a machine refused for some other reason doesn't
    // count.
    EXPECT_THAT(why, ::testing::HasSubstr("not_a_key\": unknown key")) << machine.dump();
    unknown_files.push_back(
        folder.Write("unknown-" + std::to_string(unknown_files.size()) + ".json", machine.dump()));
  }
  EXPECT_GE(keys, 50u);
  // The schema must accept the same samples the parser was given, checked in one Python run for
  // all files.
  std::vector<bool> known = Validate(folder, known_files);
  for (size_t i = 0; i < known.size(); i++) EXPECT_TRUE(known[i]) << Read(known_files[i]);
  std::vector<bool> unknown = Validate(folder, unknown_files);
  for (size_t i = 0; i < unknown.size(); i++) EXPECT_FALSE(unknown[i]) << Read(unknown_files[i]);
}

}  // namespace
