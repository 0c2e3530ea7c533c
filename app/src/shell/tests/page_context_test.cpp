// What the shell takes of the application context: the program's context with the
// embedded page, the request handler of the program's origin under the configured
// policy, and the shell's own command keys in front of the program's names.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/src/shell/desktop_steps.hpp"
#include "app/src/shell/page_context.hpp"
#include "app/src/shell/shell_commands.hpp"
#include "app/src/shell/telemetry_tasks.hpp"
#include "app/src/webui/app_context.hpp"
#include "app/src/webui/http_plugin.hpp"
#include "app/src/webui/page_scripts.hpp"
#include "kl/js/json.hpp"

namespace zelto::shell {
namespace {

std::shared_ptr<const webui::AppContext> program_context() {
  static const std::shared_ptr<const webui::AppContext> context = [] {
    auto generated = default_desktop_steps().generate_context();
    if (!generated) throw std::runtime_error(generated.error());
    return generated->app;
  }();
  return context;
}

TEST(PageContext, TheProgramsContextCarriesTheEmbeddedPageAndKeepsTheDevelopmentIdentity) {
  auto generated = default_desktop_steps().generate_context();
  ASSERT_TRUE(generated) << generated.error();
  EXPECT_EQ(generated->identifier, "works.quenth.zelto.dev");
  EXPECT_EQ(generated->product_name, "Zelto Dev");
  ASSERT_NE(generated->app, nullptr);
  const webui::AppContext& context = *generated->app;
  EXPECT_EQ(context.assets, &webui::embedded_web_assets());
  EXPECT_EQ(context.window_icon.width, 32u);
  EXPECT_EQ(context.window_icon.height, 32u);
  EXPECT_EQ(context.window_icon.rgba.size(), 4096u);
  std::vector<std::string> scripts;
  for (std::string_view script : webui::global_page_scripts()) scripts.emplace_back(script);
  EXPECT_EQ(scripts.size(), 7u);
  EXPECT_EQ(context.capability.global_page_scripts, scripts);
}

TEST(PageContext, TheProgramsOriginServesTheEmbeddedPageUnderTheConfiguredPolicy) {
  const auto context = program_context();
  const webshell::AssetHandler handler = page_asset_handler(context);
  const std::string policy =
      webui::csp_header(context->config.app.security.csp, context->assets->csp_hashes("/index.html"));
  const std::optional<std::string> page = context->assets->get("/index.html");
  ASSERT_TRUE(page);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const auto header = [](const Headers& headers, std::string_view name) -> std::string {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return "(none)";
  };
  // The page itself and a route of its router: the page under the policy.
  for (std::string_view path : {"/", "/index.html", "/setup/projects"}) {
    const webshell::AssetResponse answer = handler({"zelto-app://localhost" + std::string(path), std::string(path), "GET"});
    EXPECT_EQ(answer.status, 200) << path;
    EXPECT_EQ(answer.content_type, "text/html") << path;
    EXPECT_EQ(answer.body, *page) << path;
    EXPECT_EQ(header(answer.headers, "Content-Security-Policy"), policy) << path;
    EXPECT_EQ(header(answer.headers, "Access-Control-Allow-Origin"), "zelto-app://localhost") << path;
  }
  EXPECT_NE(policy.find("script-src 'self' 'sha256-"), std::string::npos) << policy;
  // The favicon is no page: no policy.
  const webshell::AssetResponse icon = handler({"zelto-app://localhost/favicon.png", "/favicon.png", "GET"});
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.content_type, "image/png");
  EXPECT_EQ(header(icon.headers, "Content-Security-Policy"), "(none)");
}

// One invocation of a shell key without a window (so no grant names its label).
struct ShellCall {
  bool handled = false;
  std::vector<std::string> answers;
};

ShellCall call_shell(const webshell::StateRegistry& states, std::string_view key, std::string_view args_json) {
  auto args = ovik_kl::js::parse_json_object(args_json);
  if (!args) throw std::runtime_error(args.error());
  auto answers = std::make_shared<std::vector<std::string>>();
  ShellCall call;
  {
    webshell::Invocation invocation{
        std::string(key), std::move(*args), webshell::Window(), "zelto-app://localhost/index.html",
        webshell::InvokeReply(std::string(key), [answers](webshell::ReplyOutcome outcome) {
          answers->push_back((outcome.ok ? "ok " : "error ") + outcome.json);
        })};
    call.handled = dispatch_shell_command(states, *program_context(), invocation);
    // What came before the invocation ends (the shell itself answers a key not handled).
    call.answers = *answers;
  }
  return call;
}

TEST(ShellCommands, TheShellAnswersItsOwnKeysAndLeavesEveryOtherKeyToTheProgramOrUnfound) {
  webshell::StateRegistry states;
  auto envelopes = std::make_shared<ErrorReportEnvelopes>();
  states.manage(envelopes);
  states.manage(std::make_shared<webui::HttpPlugin>());
  struct Case {
    std::string key;
    std::string args;
    bool handled;
    std::vector<std::string> answers;
  };
  const std::vector<Case> cases = {
      {"plugin:notification|is_permission_granted", "{}", true, {"ok true"}},
      {"plugin:error-report|envelope", R"({"envelope":"first"})", true, {"ok null"}},
      {"plugin:error-report|envelope", R"({"envelope":[123,34,255]})", true, {"ok null"}},
      {"plugin:error-report|envelope",
       R"({"envelope":[1,256]})",
       true,
       {R"(error "invalid args `envelope` for command `plugin:error-report|envelope`: expected a text or an array of bytes")"}},
      {"plugin:error-report|envelope",
       "{}",
       true,
       {R"(error "invalid args `envelope` for command `plugin:error-report|envelope`: expected a text or an array of bytes")"}},
      // The HTTP plug-in runs under the scope of the grants that let the call through;
      // a call that no grant admits (no window label here) gets none.
      {"plugin:http|fetch", R"({"url":"http://127.0.0.1:9/"})", true,
       {R"(error "Command plugin:http|fetch not allowed by ACL")"}},
      // Granted, but not implemented by the shell; the program's own names; no key at all.
      {"plugin:window|title", "{}", false, {}},
      {"plugin:notification|notify", "{}", false, {}},
      {"kv_get", R"({"key":["a"]})", false, {}},
      {"plugin:http|fetchx", "{}", false, {}},
  };
  for (const Case& c : cases) {
    const ShellCall call = call_shell(states, c.key, c.args);
    EXPECT_EQ(call.handled, c.handled) << c.key << " " << c.args;
    EXPECT_EQ(call.answers, c.answers) << c.key << " " << c.args;
  }
  EXPECT_EQ(envelopes->count(), 2u);
  EXPECT_EQ(envelopes->last(), boost::json::value({123, 34, 255}));

  webshell::StateRegistry bare;
  EXPECT_EQ(call_shell(bare, "plugin:error-report|envelope", R"({"envelope":"x"})").answers,
            std::vector<std::string>{R"(error "state not managed: zelto::shell::ErrorReportEnvelopes")"});
  EXPECT_EQ(call_shell(bare, "plugin:http|fetch_send", R"({"rid":1})").answers,
            std::vector<std::string>{R"(error "state not managed: zelto::webui::HttpPlugin")"});
}

TEST(ShellCommands, OnceTheReportPlugInIsRegisteredThePagesReportsGoToTheClient) {
  webshell::StateRegistry states;
  auto envelopes = std::make_shared<ErrorReportEnvelopes>();
  states.manage(envelopes);
  states.manage(std::make_shared<PageReportRelay>());
  // Without a running client the envelopes go nowhere, but no longer to the stand-in.
  EXPECT_EQ(call_shell(states, "plugin:error-report|envelope", R"({"envelope":"{}\n"})").answers,
            std::vector<std::string>{"ok null"});
  EXPECT_EQ(call_shell(states, "plugin:error-report|envelope", R"({"envelope":[123,125,10]})").answers,
            std::vector<std::string>{"ok null"});
  EXPECT_EQ(envelopes->count(), 0u);
  EXPECT_EQ(call_shell(states, "plugin:error-report|breadcrumb", R"({"breadcrumb":{"message":"m"}})").answers,
            std::vector<std::string>{"ok null"});
  EXPECT_EQ(call_shell(states, "plugin:error-report|breadcrumb", R"({"breadcrumb":"m"})").answers,
            std::vector<std::string>{
                R"(error "invalid args `breadcrumb` for command `plugin:error-report|breadcrumb`: expected an object")"});
}

}  // namespace
}  // namespace zelto::shell
