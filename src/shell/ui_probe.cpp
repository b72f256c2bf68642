/*
 * Forwards a selector to the other connected clients through Shell and passes back the first
 * answer that is an object.
 */
#include "shell/ui_probe.h"

#include <string>

namespace corvanta::shell {

void add_ui_probe(Shell& shell) {
  shell.add_command(make_command(
      "test:locate", RunMode::blocking,
      [&shell](const Json& args, const CallContext& context) -> Result<Json> {
        if (!args.is_object() || !args.contains("selector") || !args["selector"].is_string()) {
          return fail("selector is required");
        }
        Json request = Json::object();
        request["kind"] = "locate";
        request["selector"] = args["selector"];
        auto clients = shell.client_connections();
        for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
          // The caller's own page is never asked.
          if (*it == context.connection_id()) continue;
          auto answer = shell.ask_ui(request, *it);
          // A failed ask or a null answer moves on to the next client.
          if (answer && answer->is_object()) return *answer;
        }
        return Json();
      }));
}

}  // namespace corvanta::shell
