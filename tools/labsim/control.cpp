// The control API for tests and scripts, under /_labsim/ (never recorded):
//   GET    /_labsim/health      "ok"
//   GET    /_labsim/scenario    the scenario document
//   PUT    /_labsim/scenario    replace it (a JSON object)
//   PATCH  /_labsim/scenario    merge into it (JSON merge patch; null removes)
//   GET    /_labsim/requests    what the sides received; ?side=http&path=/keys/validate filter
//   DELETE /_labsim/requests    forget them
#include "labsim.hpp"

namespace labsim {
namespace {

Outcome ChangeScenario(Server& server, const Request& request, bool merge) {
  const json body = json::parse(request.Body(), nullptr, false);
  if (body.is_discarded() || !body.is_object())
    return JsonReply(400, {{"error", "the scenario must be a JSON object"}});
  if (merge) server.scenario().Merge(body);
  else server.scenario().Replace(body);
  return JsonReply(200, {{"ok", true}});
}

LABSIM_MODULE({
    .name = "control",
    .add_flags = nullptr,
    .install =
        [](Server& server) {
          server.Route("GET", "/_labsim/health", [](const Request&) { return TextReply(200, "ok\n"); });
          server.Route("GET", "/_labsim/scenario",
                       [&server](const Request&) { return JsonReply(200, server.scenario().Get()); });
          server.Route("PUT", "/_labsim/scenario",
                       [&server](const Request& r) { return ChangeScenario(server, r, false); });
          server.Route("PATCH", "/_labsim/scenario",
                       [&server](const Request& r) { return ChangeScenario(server, r, true); });
          server.Route("GET", "/_labsim/requests", [&server](const Request& r) {
            return JsonReply(200, server.recorder().List(r.QueryValue("side"), r.QueryValue("path")));
          });
          server.Route("DELETE", "/_labsim/requests", [&server](const Request&) {
            server.recorder().Clear();
            return JsonReply(200, {{"ok", true}});
          });
        },
});

}  // namespace
}  // namespace labsim
