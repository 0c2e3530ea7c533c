/*
 * Checks how the data, configuration and resource folders and the restart program follow from
 * environment variables and the executable's path. The variables come from a map through env_of,
 * so the process's real environment plays no part in what the lookup answers. The second test also
 * needs real folders on disk, which it creates under the temporary directory and removes at its
 * end.
 */
#include "app/src/webshell/app_paths.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace zelto::webshell {
namespace {

namespace fs = std::filesystem;

// The map moves into the returned lookup, which therefore stays usable after the caller's map is
// gone. A name missing from the map gives nullopt, while a variable set to "" gives an empty
// string, so cases can tell unset from empty.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    const auto found = vars.find(std::string(name));
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
}

TEST(AppPaths, DataAndConfigurationFoldersFollowTheBaseDirectoryRules) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string data;    // the folder, or the error text
    std::string config;
  };
  // An XDG variable wins only when it is absolute: "/d" gives /d/works.quenth.zelto, whereas "rel"
  // or "" falls back to HOME. Without an absolute HOME either, the answer is the error text.
  const std::vector<Case> cases = {
      {{{"HOME", "/h"}}, "/h/.local/share/works.quenth.zelto", "/h/.config/works.quenth.zelto"},
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"}}, "/d/works.quenth.zelto",
       "/c/works.quenth.zelto"},
      // A relative base directory counts as unset.
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "rel"}, {"XDG_CONFIG_HOME", ""}}, "/h/.local/share/works.quenth.zelto",
       "/h/.config/works.quenth.zelto"},
      {{{"HOME", "rel"}}, "no data home: neither XDG_DATA_HOME nor HOME names an absolute folder",
       "no configuration home: neither XDG_CONFIG_HOME nor HOME names an absolute folder"},
      {{}, "no data home: neither XDG_DATA_HOME nor HOME names an absolute folder",
       "no configuration home: neither XDG_CONFIG_HOME nor HOME names an absolute folder"},
  };
  for (const Case& c : cases) {
    const EnvLookup env = env_of(c.env);
    const auto data = app_data_dir(env, "works.quenth.zelto");
    const auto config = app_config_dir(env, "works.quenth.zelto");
    EXPECT_EQ(data ? data->string() : data.error(), c.data);
    EXPECT_EQ(config ? config->string() : config.error(), c.config);
  }
}

TEST(AppPaths, ResourcesAndTheRestartProgramFollowTheInstallKind) {
  // The process id keeps test runs going on at the same time out of each other's folders.
  const fs::path installed = fs::temp_directory_path() / ("webshell-paths-" + std::to_string(::getpid()));
  fs::create_directories(installed / "lib" / "Zelto");
  fs::create_directories(installed / "bin");

  // The executable in bin/ leads to the sibling lib/Zelto, created above.
  EXPECT_EQ(*default_resource_dir(env_of({}), installed / "bin" / "zelto-desktop", "Zelto"), installed / "lib" / "Zelto");
  // Here the executable's own folder is the answer.
  EXPECT_EQ(*default_resource_dir(env_of({}), "/opt/build/Zelto", "Zelto"), fs::path("/opt/build"));
  EXPECT_EQ(*default_resource_dir(env_of({{"APPIMAGE", "/x/Zelto.AppImage"}, {"APPDIR", "/tmp/.mount"}}),
                                  "/tmp/.mount/usr/bin/Zelto", "Zelto"),
            fs::path("/tmp/.mount/usr/lib/Zelto"));

  EXPECT_EQ(restart_program(env_of({{"APPIMAGE", "/x/Zelto.AppImage"}})), fs::path("/x/Zelto.AppImage"));
  // An empty APPIMAGE counts as unset.
  EXPECT_EQ(restart_program(env_of({{"APPIMAGE", ""}})), fs::path("/proc/self/exe"));
  EXPECT_EQ(restart_program(env_of({})), fs::path("/proc/self/exe"));
  fs::remove_all(installed);
}

}  // namespace
}  // namespace zelto::webshell
