// Scripted test runs of the "testing:lobby" topic: what the service streams
// after "run_test", written as a short description instead of a list of
// frames. Scenario section "socket", member "run" (see README.md):
//   {"device_name": "...", "results_link": "{base}/results/run-1",
//    "session_id": "run-1", "wait_ms": 800, "step_ms": 300,
//    "tests": [{"id": "t1", "description": ["Home", "loads"],
//               "result": "passed" | "failed" | "none", "duration_ms": 500}],
//    "tests_from_code": true,      // names from the script's describe/it
//    "fail": ["t2", "plays a video"],  // ids or last names that fail
//    "generate": 5000,             // that many tests named "Suite N → case N"
//    "end": "automation_ended" | "phx_error" | "drop" | "none",
//    "silent": true}               // nothing at all after the reply
// Member "devices" lists the lab's devices, so that several runs play at
// once on different devices: each has the members a run selects by
// ("platform_key", "make", "model", "year", "device_type") and what its runs
// do differently from "run" (any member above, plus "refuse":
// {"reason": "...", "count": n}: the next n runs, or with no count every run,
// get that "error" reply and nothing else).
#pragma once

#include <optional>

#include "labsim.hpp"

namespace labsim {

// What the lab does with one "run_test": the run it plays (nothing: the
// built-in one), or the reason it refuses it. With "devices", the first
// device whose members equal every constraint the run gives (letter case
// aside) plays it; none: "no device available". A refusal with a count
// takes one off it (the scenario shows what is left).
struct RunPlan {
  std::optional<std::string> refusal;
  std::optional<json> run;
};
RunPlan PlanRun(Scenario& scenario, const json& run_test_payload);

// The actions ({"after_ms", "event", "payload"} and the socket's fault
// actions) that play the run for this "run_test" payload.
json ExpandRun(const json& run, const json& run_test_payload);

// describe/it names of a Lua test script, outermost first, in order.
std::vector<std::vector<std::string>> TestNamesFromCode(const std::string& code);

}  // namespace labsim
