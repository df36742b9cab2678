/*
 * Turns the scenario's socket section into a scripted test run. PlanRun picks the first device in
 * socket.devices that matches the run's constraints, applies that device's refusal rule, and
 * merges its extra fields over socket.run. ExpandRun turns such a run into a timed list of socket
 * actions: automation start, session start, the test case list, a started and a result event per
 * test, and an ending. Test names come from the run's own list, from generated cases, or from
 * TestNamesFromCode, which reads describe/it blocks out of the submitted script.
 */
#include "test_runs.hpp"

#include <algorithm>
#include <array>
#include <regex>

namespace labsim {
namespace {

// Wraps a payload as an action sent after_ms from the run's start under the event name "event".
json Event(std::int64_t after_ms, json payload) {
  return {{"after_ms", after_ms}, {"event", "event"}, {"payload", std::move(payload)}};
}

// True when a string item equals either name, so a fail list may name a test by its id or by the
// last part of its description; false for a non-array.
bool Listed(const json& list, const std::string& a, const std::string& b) {
  if (!list.is_array()) return false;
  for (const auto& item : list)
    if (item.is_string() && (item.get<std::string>() == a || item.get<std::string>() == b)) return true;
  return false;
}

// The first string literal of a line after the call's opening parenthesis.
std::optional<std::string> FirstString(const std::string& rest) {
  // Matches a double-quoted, single-quoted or [[long]] string at the start, keeping backslash
  // escapes as written; exactly one group matches, and that group's text is returned.
  static const std::regex literal(R"re(^\s*(?:"((?:[^"\\]|\\.)*)"|'((?:[^'\\]|\\.)*)'|\[\[(.*?)\]\]))re");
  std::smatch m;
  if (!std::regex_search(rest, m, literal)) return std::nullopt;
  for (int i = 1; i <= 3; ++i)
    if (m[i].matched) return m[i].str();
  return std::nullopt;
}

// The keys used to match devices; the same keys are left out when a device's fields are copied
// into the run.
constexpr std::array<const char*, 5> kSelectionKeys = {"platform_key", "make", "model", "year", "device_type"};

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Whether the device meets every constraint the run gives.
bool Meets(const json& device, const json& constraints) {
  // A non-object device never matches, and missing constraints match any device. Only non-empty
  // string constraints count, compared without case: make "ACME" matches a device whose make is
  // "acme", but not a device with no make.
  if (!device.is_object()) return false;
  if (!constraints.is_object()) return true;
  for (const char* key : kSelectionKeys) {
    const auto wanted = constraints.find(key);
    if (wanted == constraints.end() || !wanted->is_string() || wanted->get<std::string>().empty()) continue;
    const auto has = device.find(key);
    if (has == device.end() || !has->is_string() || Lower(*has) != Lower(*wanted)) return false;
  }
  return true;
}

}  // namespace

RunPlan PlanRun(Scenario& scenario, const json& run_test_payload) {
  // Planning runs inside Edit because a counted refusal decrements its count in the scenario
  // itself.
  const json constraints =
      run_test_payload.is_object() ? run_test_payload.value("constraints", json::object()) : json::object();
  RunPlan plan;
  scenario.Edit([&](json& document) {
    if (!document.contains("socket") || !document["socket"].is_object()) return;
    json& section = document["socket"];
    const json defaults = section.value("run", json());
    // Without a devices list, the default run is used as given if there is one; otherwise the plan
    // stays empty.
    if (!section.contains("devices") || !section["devices"].is_array()) {
      if (!defaults.is_null()) plan.run = defaults;
      return;
    }
    json& devices = section["devices"];
    const auto device = std::find_if(devices.begin(), devices.end(), [&](const json& d) { return Meets(d, constraints); });
    if (device == devices.end()) {
      plan.refusal = "no device available";
      return;
    }
    if (device->contains("refuse") && (*device)["refuse"].is_object()) {
      json& refuse = (*device)["refuse"];
      // A refuse object without count refuses every time; with count 2, the next two runs are
      // refused, and afterwards the device serves, with its count left at 0.
      const bool always = !refuse.contains("count");
      if (always || refuse.value("count", 0) > 0) {
        if (!always) refuse["count"] = refuse.value("count", 0) - 1;
        plan.refusal = refuse.value("reason", "no device available");
        return;
      }
    }
    // Device fields other than refuse and the selection keys override the defaults.
    json run = defaults.is_object() ? defaults : json::object();
    for (const auto& [key, value] : device->items())
      if (key != "refuse" && std::find(kSelectionKeys.begin(), kSelectionKeys.end(), key) == kSelectionKeys.end())
        run[key] = value;
    if (!run.contains("session_id"))
      run["session_id"] = "run-" + device->value("platform_key", std::to_string(device - devices.begin() + 1));
    plan.run = std::move(run);
  });
  return plan;
}

std::vector<std::vector<std::string>> TestNamesFromCode(const std::string& code) {
  // A line-based reading that fits test scripts written in the usual busted
  // style: describe("A", function() ... it("B", function() ... end) ... end).
  // Every describe/it opens a block that a line starting with "end)" closes.
  static const std::regex opener(R"re(^\s*(describe|context|it|test)\s*\(\s*(.*)$)re");
  static const std::regex closer(R"re(^\s*end\s*\))re");
  std::vector<std::vector<std::string>> names;
  std::vector<std::pair<std::string, bool>> stack;  // name, is a test
  std::size_t start = 0;
  // The condition admits one final empty line after a trailing newline; the break at the end of
  // the body stops once a line ends at code.size().
  while (start <= code.size()) {
    auto end = code.find('\n', start);
    if (end == std::string::npos) end = code.size();
    const std::string line = code.substr(start, end - start);
    start = end + 1;
    std::smatch m;
    if (std::regex_search(line, m, opener)) {
      const std::string kind = m[1];
      const std::string rest = m[2];
      auto name = FirstString(rest);
      // An opener whose first argument is not a string literal is ignored.
      if (!name) continue;
      const bool is_test = kind == "it" || kind == "test";
      if (is_test) {
        std::vector<std::string> full;
        // A test's full name is every enclosing describe/context name, outermost first, plus its
        // own; enclosing tests are left out, e.g. describe("A") then it("B") gives ["A", "B"].
        for (const auto& [outer, test] : stack)
          if (!test) full.push_back(outer);
        full.push_back(*name);
        names.push_back(std::move(full));
      }
      // A block closed on the same line ("end)") opens nothing.
      if (rest.find("function") != std::string::npos && !std::regex_search(rest, std::regex(R"(\bend\s*\))")))
        stack.emplace_back(*name, is_test);
    } else if (std::regex_search(line, closer) && !stack.empty()) {
      // Each line starting with end) closes the innermost open block.
      stack.pop_back();
    }
    if (end == code.size()) break;
  }
  return names;
}

json ExpandRun(const json& run, const json& run_test_payload) {
  // A silent run sends no actions at all.
  if (run.value("silent", false)) return json::array();
  const std::string id = run.value("session_id", "run-1");
  const std::int64_t wait = run.value("wait_ms", 500);
  const std::int64_t step = run.value("step_ms", 300);
  const json fail = run.value("fail", json::array());

  struct Test {
    std::string id;
    std::vector<std::string> description;
    std::string result;
    std::int64_t duration;
  };
  std::vector<Test> tests;
  auto add = [&](std::string test_id, std::vector<std::string> description, std::string result, std::int64_t duration) {
    const std::string last = description.empty() ? std::string() : description.back();
    // A test with no given result fails when the fail list names its id or its last description
    // part, and passes otherwise.
    if (result.empty()) result = Listed(fail, test_id, last) ? "failed" : "passed";
    tests.push_back({std::move(test_id), std::move(description), std::move(result), duration});
  };
  if (run.value("tests_from_code", false) && run_test_payload.is_object() && run_test_payload.contains("code") &&
      run_test_payload["code"].is_string()) {
    for (auto& names : TestNamesFromCode(run_test_payload["code"].get<std::string>()))
      add("t" + std::to_string(tests.size() + 1), std::move(names), "", step);
  }
  if (const json list = run.value("tests", json::array()); list.is_array()) {
    for (const auto& t : list) {
      if (!t.is_object()) continue;
      std::vector<std::string> description;
      if (t.contains("description") && t["description"].is_array())
        for (const auto& part : t["description"])
          if (part.is_string()) description.push_back(part.get<std::string>());
      add(t.value("id", "t" + std::to_string(tests.size() + 1)), std::move(description), t.value("result", ""),
          t.value("duration_ms", step));
    }
  }
  const std::int64_t generated = run.value("generate", std::int64_t{0});
  // Generated tests are g1 to gN in suites of 100, e.g. g150 is "Suite 2" / "case 150".
  for (std::int64_t i = 1; i <= generated; ++i)
    add("g" + std::to_string(i), {"Suite " + std::to_string((i - 1) / 100 + 1), "case " + std::to_string(i)}, "",
        step);

  json actions = json::array();
  std::int64_t at = 0;
  // Times add up: start at 0, session_started after wait_ms, test_cases one step later, then each
  // test one step to its start and its duration to its result. With the defaults and one passing
  // test, that gives 0, 500, 800, 1100 and 1400, then the ending at 1700.
  actions.push_back(Event(at, {{"type", "automation_started"}, {"session_id", id}, {"data", {{"tests", std::to_string(tests.size())}}}}));
  at += wait;
  actions.push_back(Event(at, {{"type", "session_started"},
                               {"id", id},
                               {"device_name", run.value("device_name", "Demo TV")},
                               {"results_link", run.value("results_link", "{base}/results/" + id)}}));
  at += step;
  json cases = json::array();
  for (const auto& t : tests) cases.push_back({{"id", t.id}, {"session_id", id}, {"description", t.description}});
  actions.push_back(Event(at, {{"type", "test_cases"}, {"session_id", id}, {"tests", cases}}));
  int passed = 0;
  int failed = 0;
  for (const auto& t : tests) {
    at += step;
    actions.push_back(Event(at, {{"type", "test"}, {"test_id", t.id}, {"session_id", id}, {"status", "started"}}));
    if (t.result == "none") continue;  // still running when the run ends
    at += t.duration;
    actions.push_back(Event(at, {{"type", "test"}, {"test_id", t.id}, {"session_id", id}, {"status", t.result}}));
    (t.result == "failed" ? failed : passed)++;
  }
  at += step;
  const std::string end = run.value("end", "automation_ended");
  // The overall result is failed when any test failed; any result other than "failed" or "none"
  // counts as passed.
  if (end == "automation_ended") {
    actions.push_back(Event(at, {{"type", "automation_ended"},
                                 {"session_id", id},
                                 {"data",
                                  {{"result", failed > 0 ? "failed" : "passed"},
                                   {"passed", std::to_string(passed)},
                                   {"failed", std::to_string(failed)}}}}));
  } else if (end == "phx_error") {
    actions.push_back({{"after_ms", at}, {"event", "phx_error"}, {"payload", json::object()}});
  } else if (end == "drop") {
    // An end value other than the three named sends no closing action.
    actions.push_back({{"after_ms", at}, {"drop", true}});
  }
  return actions;
}

}  // namespace labsim
