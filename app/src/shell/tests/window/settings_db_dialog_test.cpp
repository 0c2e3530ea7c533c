// The settings database that will not open, as the person meets it: the own context's
// opener, called from a worker thread as the account switch calls it, shows the shell's
// native error box on the main thread and waits until the person presses OK. The box is
// read where GTK holds it, photographed on the virtual screen and then clicked.

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/json/parse.hpp>

#include "app/src/account/account_switch.hpp"
#include "app/src/shell/app_link.hpp"
#include "app/src/shell/shell_interfaces.hpp"
#include "app/src/webshell/tests/support/window_probe.hpp"
#include "app/src/world/mark.hpp"
#include "kl/core/tests/support/log_capture.hpp"
#include "kl/core/tests/support/temp_dir.hpp"

namespace zelto::shell {
namespace {

using webshell::testing::pump_until;
using webshell::testing::run_test_app;

constexpr std::string_view kWillNotOpenTitle = "Zelto will not open its settings database";
/// Where the picture of the box is left for a person to look at.
constexpr const char* kDialogShot = "/tmp/zelto-settings-db-dialog.png";

/// What the box showed, read from GTK while it was up.
struct ShownBox {
  std::string window_title;
  std::string primary;
  std::string secondary;
  GtkMessageType type = GTK_MESSAGE_OTHER;
  std::vector<std::string> buttons;
  bool caller_waited = false;
  std::string screenshot_error;
};

/// Looks for the box from inside the loop the box runs in, every 100 ms; once it has
/// been on screen long enough to be drawn, reads it, saves the screen and clicks OK.
/// Gives up after 15 s, closing whatever box is up, so the worker is never left waiting.
struct BoxInspector {
  const std::atomic<bool>* caller_done = nullptr;
  int ticks = 0;
  int mapped_ticks = 0;
  std::optional<ShownBox> seen;
  bool gave_up = false;
};

GtkWidget* mapped_message_box() {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* at = toplevels; at != nullptr; at = at->next) {
    auto* widget = GTK_WIDGET(at->data);
    if (GTK_IS_MESSAGE_DIALOG(widget) && gtk_widget_get_mapped(widget)) found = widget;
  }
  g_list_free(toplevels);
  return found;
}

ShownBox read_box(GtkWidget* box) {
  ShownBox shown;
  const gchar* title = gtk_window_get_title(GTK_WINDOW(box));
  shown.window_title = title != nullptr ? title : "";
  gchar* primary = nullptr;
  gchar* secondary = nullptr;
  GtkMessageType type = GTK_MESSAGE_OTHER;
  g_object_get(box, "text", &primary, "secondary-text", &secondary, "message-type", &type, nullptr);
  shown.primary = primary != nullptr ? primary : "";
  shown.secondary = secondary != nullptr ? secondary : "";
  shown.type = type;
  g_free(primary);
  g_free(secondary);
  for (gint response = 0;; ++response) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), response);
    if (button == nullptr) break;
    const gchar* label = gtk_button_get_label(GTK_BUTTON(button));
    shown.buttons.push_back(label != nullptr ? label : "");
  }
  return shown;
}

gboolean inspect_box(gpointer data) {
  auto* inspector = static_cast<BoxInspector*>(data);
  ++inspector->ticks;
  GtkWidget* box = mapped_message_box();
  if (box == nullptr) {
    if (inspector->ticks < 150) return G_SOURCE_CONTINUE;
    inspector->gave_up = true;
    return G_SOURCE_REMOVE;
  }
  // About a second on screen: drawn, as a person would first see it.
  if (++inspector->mapped_ticks < 10) return G_SOURCE_CONTINUE;
  ShownBox shown = read_box(box);
  shown.caller_waited = !inspector->caller_done->load();
  if (auto saved = webshell::testing::save_screenshot_png(kDialogShot); !saved) shown.screenshot_error = saved.error();
  inspector->seen = std::move(shown);
  // What the person's click does.
  if (GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), 0)) {
    gtk_button_clicked(GTK_BUTTON(ok));
  } else {
    gtk_window_close(GTK_WINDOW(box));
  }
  return G_SOURCE_REMOVE;
}

TEST(SettingsDatabaseDialog, AMarkedDatabaseShowsTheNativeWillNotOpenBoxAndTheOpenWaitsForOk) {
  ovik_kl::testing::TempDir dir;
  const std::filesystem::path path = dir.path() / "accounts" / "B" / "zelto-state.db";
  {
    auto db = store::open_kv_store(path);
    ASSERT_TRUE(db.has_value()) << db.error();
    ASSERT_TRUE(store::kv_store_set(**db, world::world_mark_key(),
                                    boost::json::parse(R"({"world":{"sim":"s","lock_sha256":"l","log_sha256":"g",)"
                                                       R"("seed":7,"seat":"east"},"as_of_iso":)"
                                                       R"("2030-01-02T03:04:05.000Z","as_of_ms":1893553445000})"))
                    .has_value());
  }
  const std::string refusal = "Zelto will not open the settings database at " + path.string() +
                              ": it was written in the world \"s\" (seat east, up to 2030-01-02T03:04:05.000Z), and "
                              "opening it as yours would read a simulation's cursors and settings as your own. "
                              "Nothing in it was changed.";
  ovik_kl::testing::LogCapture world_log{"app_lib::world"};

  // No scripted responder: the box waits for a click as it would for a person.
  webshell::AppConfig config;
  config.identifier = "works.quenth.zelto.test";
  config.product_name = "Zelto";
  config.args = {"Zelto"};
  auto built = webshell::AppBuilder().build(std::move(config));
  ASSERT_TRUE(built.has_value()) << built.error();
  webshell::App app = std::move(*built);

  std::atomic<bool> done{false};
  std::string answer;
  BoxInspector inspector;
  inspector.caller_done = &done;
  const int code = run_test_app(app, [&](const App& running) {
    auto open = account::own_world_database(std::make_shared<ShellRefusalDialog>(app_link(running)));
    std::thread worker([&, open] {
      auto opened = open(path);
      answer = opened ? "opened" : opened.error();
      done = true;
    });
    g_timeout_add(100, inspect_box, &inspector);
    const bool ended = pump_until([&] { return done.load(); }, std::chrono::seconds(30));
    worker.join();
    EXPECT_TRUE(ended);
    running.request_exit(0);
  });
  app_link(app)->release();
  EXPECT_EQ(code, 0);

  ASSERT_FALSE(inspector.gave_up) << "no message box came up";
  ASSERT_TRUE(inspector.seen.has_value());
  const ShownBox& shown = *inspector.seen;
  EXPECT_EQ(shown.window_title, kWillNotOpenTitle);
  EXPECT_EQ(shown.primary, kWillNotOpenTitle);
  EXPECT_EQ(shown.secondary, refusal);
  EXPECT_EQ(shown.type, GTK_MESSAGE_ERROR);
  EXPECT_EQ(shown.buttons, (std::vector<std::string>{"OK"}));
  EXPECT_TRUE(shown.caller_waited) << "the open answered while its box was still up";
  EXPECT_EQ(shown.screenshot_error, "");
  EXPECT_EQ(answer, "open store: " + refusal);
  ASSERT_EQ(world_log.lines().size(), 1u);
  EXPECT_EQ(world_log.lines()[0].level, spdlog::level::err);
  EXPECT_EQ(world_log.lines()[0].text, std::string(kWillNotOpenTitle) + ": " + refusal);
}

}  // namespace
}  // namespace zelto::shell
