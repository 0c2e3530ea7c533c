// The tray icon on a private session bus. One case starts with no status notifier
// watcher on the bus and lets one appear later; one shows the appindicator fallback from
// its frame files; the last plays the watcher from the start:
// it owns org.kde.StatusNotifierWatcher on a connection of its own, records the item's
// RegisterStatusNotifierItem and reads the item's properties, menu and picture back the
// way a desktop panel does. The pictures it receives are written as PNG files
// (ZELTO_TRAY_SHOTS) for a person to look at.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/src/tray/appindicator_tray.hpp"
#include "app/src/tray/tests/support/fake_watcher.hpp"
#include "app/src/tray/desktop_tray.hpp"
#include "app/src/tray/status_notifier.hpp"
#include "app/src/tray/tray_frames.hpp"

namespace zelto::tray {
namespace {

using namespace std::chrono_literals;
using testing::FakeWatcher;

// Turns the default main context by hand, since bus traffic is dispatched there and a plain sleep
// would deliver nothing. The condition is tested before the deadline, so one that already holds
// succeeds without a turn of the loop. It sleeps 1 ms only when nothing was ready to dispatch.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct Recorded {
  std::vector<std::string> menu_ids;
  std::vector<TrayIconEvent> icon_events;
};

// The spec borrows: `frames` is viewed through a span and the handlers hold a reference to
// `recorded`. Both must outlive the icon; here they are fixture members, while the icon is a local
// of the test body.
TrayIconSpec spec_over(const TrayFrames& frames, Recorded& recorded) {
  TrayIconSpec spec;
  spec.id = "zelto";
  spec.frames = frames;
  spec.frame = 0;
  spec.tooltip = "Zelto";
  spec.menu = tray_menu_items(std::nullopt, UpdateOffer::none);
  // The id is a view that is only passed in for the call, so it is copied into a string.
  spec.handlers.on_menu = [&recorded](std::string_view id) { recorded.menu_ids.emplace_back(id); };
  spec.handlers.on_icon = [&recorded](const TrayIconEvent& event) { recorded.icon_events.push_back(event); };
  return spec;
}

class TrayOnTheBus : public ::testing::Test {
 protected:
  // gtk_init_check reports a missing display as FALSE, where gtk_init would end the process.
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
  void SetUp() override {
    auto decoded = decode_tray_frames();
    ASSERT_TRUE(decoded) << decoded.error();
    frames_ = std::move(*decoded);
  }
  TrayFrames frames_;
  Recorded recorded_;
};

// With no watcher yet the icon is still our item, which registers once one appears (a
// panel that starts after the program) and then serves the title as its tooltip.
TEST_F(TrayOnTheBus, WithoutAWatcherTheItemIsOursAndRegistersWhenAWatcherAppears) {
  // The case means something only on a bus without a watcher, so a leftover one stops it here.
  ASSERT_FALSE(status_notifier_watcher_present());
  auto tray = create_desktop_tray(spec_over(frames_, recorded_));
  ASSERT_TRUE(tray) << tray.error();
  EXPECT_EQ(tray->kind, DesktopTrayKind::status_notifier);
  EXPECT_FALSE(std::filesystem::exists(appindicator_frame_folder("zelto"))) << "no fallback, no frame files";

  FakeWatcher watcher;
  // Owning the name and receiving the registration are separate steps on the main loop. Waiting
  // for both also makes the front() below valid.
  ASSERT_TRUE(pump_until([&] { return watcher.acquired && !watcher.registered.empty(); }));
  EXPECT_EQ(testing::tooltip_title(watcher, watcher.registered.front()), "Zelto");
}

// The fallback where the bus does not take our item: the library draws from files.
TEST_F(TrayOnTheBus, TheAppindicatorFallbackShowsTheIconFromFiles) {
  // Calls the fallback directly, because create_desktop_tray chooses the status notifier item on
  // this bus.
  auto tray = create_appindicator_tray(spec_over(frames_, recorded_));
  ASSERT_TRUE(tray) << tray.error();
  const auto folder = appindicator_frame_folder("zelto");
  EXPECT_TRUE(folder.string().starts_with(g_get_user_runtime_dir()));
  for (std::size_t i = 0; i < kTrayFrameCount; ++i) {
    const auto file = folder / appindicator_frame_name("zelto", i);
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto embedded = embedded_tray_frame_png(i);
    // Byte for byte the embedded PNG, so the frames must be written out as they are and not
    // encoded again.
    EXPECT_EQ(bytes, std::vector<std::uint8_t>(embedded.begin(), embedded.end())) << file;
    // Masking with perms::all compares the whole mode: exactly 0600, so group and others get no
    // access to the files.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  EXPECT_TRUE((*tray)->set_tooltip("Zelto \u2014 reading 12 of 40"));
  EXPECT_TRUE((*tray)->set_menu(tray_menu_items("Building your workspace\u2026", UpdateOffer::none)));
  EXPECT_TRUE((*tray)->set_icon(3, frames_[3]));
  // The index decides, not the picture: frame 8 is refused although the image passed with it is a
  // good one.
  EXPECT_FALSE((*tray)->set_icon(8, frames_[0]));
  // Resets the pointer inside the expected, which destroys the backend; the folder must be gone
  // right after, without turning the main loop.
  tray->reset();
  EXPECT_FALSE(std::filesystem::exists(folder)) << "the frames go with the icon";
}

// The pixmap (ARGB32, network byte order) back as RGBA.
std::optional<TrayImage> pixmap_image(GVariant* pixmaps) {
  // A missing property and a list with more or fewer than one picture both give nullopt, which the
  // callers assert on.
  if (!pixmaps || g_variant_n_children(pixmaps) != 1) return std::nullopt;
  GVariant* entry = g_variant_get_child_value(pixmaps, 0);
  gint32 width = 0;
  gint32 height = 0;
  GVariant* bytes = nullptr;
  g_variant_get(entry, "(ii@ay)", &width, &height, &bytes);
  gsize size = 0;
  const auto* argb = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
  // Sized by the bytes received rather than by width times height, so a picture of the wrong
  // length differs from its frame when compared.
  TrayImage image{width, height, std::vector<std::uint8_t>(size)};
  // Moves alpha from the front of each pixel to its end: the bytes 80 10 20 30 become 10 20 30 80.
  // The bound i + 3 < size keeps an incomplete last pixel from being read.
  for (gsize i = 0; i + 3 < size; i += 4) {
    image.rgba[i] = argb[i + 1];
    image.rgba[i + 1] = argb[i + 2];
    image.rgba[i + 2] = argb[i + 3];
    image.rgba[i + 3] = argb[i];
  }
  // `argb` points into `bytes`, so the release has to wait until the pixels are copied.
  g_variant_unref(bytes);
  g_variant_unref(entry);
  return image;
}

// An ASSERT in here leaves only this helper; the calling test goes on, marked as failed.
void write_png(const TrayImage& image, const std::string& name) {
  const std::filesystem::path path = std::filesystem::path(ZELTO_TRAY_SHOTS) / name;
  // The pixbuf borrows the image's memory and gets no destroy function, so the image must outlive
  // it. Rows are packed at four bytes a pixel: 44 pixels make a stride of 176.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                               image.height, image.width * 4, nullptr, nullptr);
  ASSERT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr)) << path;
  g_object_unref(pixbuf);
}

// The menu's entries as the panel sees them: (dbusmenu id, label, enabled).
struct ShownItem {
  gint32 id = 0;
  std::string label;
  // True unless told otherwise, because dbusmenu leaves out properties that have their default
  // value.
  bool enabled = true;
};

std::vector<ShownItem> menu_layout(FakeWatcher& watcher, const std::string& service) {
  std::vector<ShownItem> items;
  // Asks for the tree from the root (id 0) to full depth (-1); the empty name list requests every
  // property.
  GVariant* reply = watcher.call(service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                 g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  // An empty list lets a polling caller simply try again.
  if (!reply) return items;
  guint32 revision = 0;
  GVariant* layout = nullptr;
  // A layout node is (id, properties, children), which is why the children are at index 2 here and
  // the properties at index 1 below.
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // The children array holds variants, so each child has to be unboxed before its fields can be
    // read.
    GVariant* child = g_variant_get_variant(boxed);
    ShownItem item;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &item.id);
    props = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    // "&s" lends a pointer into `props`; the assignment copies the text before `props` is
    // released.
    if (g_variant_lookup(props, "label", "&s", &label)) item.label = label;
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) item.enabled = enabled;
    items.push_back(item);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return items;
}

// The watcher is up before the icon is made, so the registration needs no later trigger. From then
// on everything is read over the bus under the registered name, and each change is awaited before
// it is read back.
TEST_F(TrayOnTheBus, TheItemRegistersWithTheWatcherAndServesItsPictureTooltipAndMenu) {
  FakeWatcher watcher;
  ASSERT_TRUE(pump_until([&] { return watcher.acquired; }));
  ASSERT_TRUE(status_notifier_watcher_present());

  auto tray = create_desktop_tray(spec_over(frames_, recorded_));
  ASSERT_TRUE(tray) << tray.error();
  ASSERT_EQ(tray->kind, DesktopTrayKind::status_notifier);
  ASSERT_TRUE(pump_until([&] { return !watcher.registered.empty(); }));
  const std::string service = watcher.registered.front();
  // The name carries the process id, which keeps items of different programs apart; the number
  // after the last dash is left open.
  EXPECT_TRUE(service.starts_with("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-")) << service;

  auto text = [&](const char* name) {
    GVariant* value = watcher.property(service, name);
    std::string out = value && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr)
                                                                                   : "<none>";
    if (value) g_variant_unref(value);
    return out;
  };
  EXPECT_EQ(text("Id"), "zelto");
  EXPECT_EQ(text("Category"), "ApplicationStatus");
  EXPECT_EQ(text("Status"), "Active");
  // Read without `text`, which accepts only the string type: this property is an object path, and
  // g_variant_get_string takes that too.
  GVariant* menu_path = watcher.property(service, "Menu");
  ASSERT_TRUE(menu_path);
  EXPECT_STREQ(g_variant_get_string(menu_path, nullptr), "/MenuBar");
  g_variant_unref(menu_path);
  GVariant* is_menu = watcher.property(service, "ItemIsMenu");
  ASSERT_TRUE(is_menu);
  EXPECT_FALSE(g_variant_get_boolean(is_menu)) << "a left click activates, the menu opens on the right";
  g_variant_unref(is_menu);

  auto picture = [&] {
    GVariant* pixmaps = watcher.property(service, "IconPixmap");
    auto image = pixmap_image(pixmaps);
    if (pixmaps) g_variant_unref(pixmaps);
    return image;
  };
  auto frame0 = picture();
  ASSERT_TRUE(frame0);
  EXPECT_EQ(*frame0, frames_[0]);
  write_png(*frame0, "tray_icon_pixmap_frame_0.png");

  ASSERT_TRUE(tray->backend->set_icon(3, frames_[3]));
  // A panel fetches the picture again on NewIcon, so the test waits for that signal first. The
  // count of exactly one also requires that making the icon sent none the watcher recorded.
  ASSERT_TRUE(pump_until([&] { return std::ranges::count(watcher.signals, "NewIcon") == 1; }));
  auto frame3 = picture();
  ASSERT_TRUE(frame3);
  EXPECT_EQ(*frame3, frames_[3]);
  write_png(*frame3, "tray_icon_pixmap_frame_3.png");

  ASSERT_TRUE(tray->backend->set_tooltip("Zelto \u2014 reading 12 of 40"));
  ASSERT_TRUE(pump_until([&] { return std::ranges::count(watcher.signals, "NewToolTip") == 1; }));
  GVariant* tooltip = watcher.property(service, "ToolTip");
  ASSERT_TRUE(tooltip);
  const gchar* tooltip_title = nullptr;
  // ToolTip is (icon name, pictures, title, text), so index 2 is the title. The borrowed string is
  // compared before the tooltip is released.
  g_variant_get_child(tooltip, 2, "&s", &tooltip_title);
  EXPECT_STREQ(tooltip_title, "Zelto \u2014 reading 12 of 40");
  g_variant_unref(tooltip);

  // The panel's clicks: Activate is the left button released; the others are not.
  for (const char* method : {"Activate", "SecondaryActivate", "ContextMenu"}) {
    // The two integers are the screen position of the click, which the recorded event does not
    // carry.
    GVariant* reply = watcher.call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", method,
                                   g_variant_new("(ii)", 10, 10));
    ASSERT_TRUE(reply) << method;
    g_variant_unref(reply);
  }
  // Checked without pumping, so each handler must have run by the time its call was answered. The
  // events keep the order of the calls: left, middle, right.
  ASSERT_EQ(recorded_.icon_events.size(), 3u);
  EXPECT_EQ(recorded_.icon_events[0].button, TrayMouseButton::left);
  EXPECT_EQ(recorded_.icon_events[0].state, TrayButtonState::up);
  EXPECT_EQ(recorded_.icon_events[1].button, TrayMouseButton::middle);
  EXPECT_EQ(recorded_.icon_events[2].button, TrayMouseButton::right);

  // The menu through dbusmenu, rebuilt for a build, and a click on its "Quit".
  ASSERT_TRUE(tray->backend->set_menu(tray_menu_items("Building your workspace\u2026", UpdateOffer::none)));
  std::vector<ShownItem> shown;
  // The first menu has two entries, Show and Quit, so a size of three tells that the rebuilt one
  // with the status line has arrived.
  ASSERT_TRUE(pump_until([&] {
    shown = menu_layout(watcher, service);
    return shown.size() == 3;
  }));
  EXPECT_EQ(shown[0].label, "Building your workspace\u2026");
  // The status line is there to be read, so it must not be clickable.
  EXPECT_FALSE(shown[0].enabled);
  EXPECT_EQ(shown[1].label, "Show");
  EXPECT_EQ(shown[2].label, "Quit");
  // The id comes from the layout just fetched, because the menu's side assigns it. The arguments
  // are the id, the event name, unused data and a timestamp of 0.
  GVariant* clicked = watcher.call(service, "/MenuBar", "com.canonical.dbusmenu", "Event",
                                   g_variant_new("(isvu)", shown[2].id, "clicked", g_variant_new_int32(0), 0u));
  ASSERT_TRUE(clicked);
  g_variant_unref(clicked);
  // The click may reach the handler after the reply, hence another wait.
  ASSERT_TRUE(pump_until([&] { return !recorded_.menu_ids.empty(); }));
  EXPECT_EQ(recorded_.menu_ids, (std::vector<std::string>{"quit"}));
}

}  // namespace
}  // namespace zelto::tray
