#include "app/src/autostart/desktop_entry.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelto::autostart {
namespace {

struct EntryCase {
  std::string_view name;
  std::string text;
  std::string_view key;
  std::optional<std::string_view> value;
};

TEST(DesktopEntry, OneKeyIsReadFromTheDesktopEntryGroupsOnly) {
  const std::string entry =
      "[Desktop Entry]\nType=Application\nName=Zelto\nExec=env A=B zelto --hidden\n  Hidden  =  true  \n"
      "X-GNOME-Autostart-enabled=false\n";
  std::string crlf;
  for (const char c : entry) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  const std::vector<EntryCase> cases = {
      {"exec keeps its own =", entry, "Exec", "env A=B zelto --hidden"},
      {"blanks around key, = and value", entry, "Hidden", "true"},
      {"CRLF reads like LF", crlf, "Exec", "env A=B zelto --hidden"},
      {"CRLF last key", crlf, "X-GNOME-Autostart-enabled", "false"},
      {"no-break spaces trimmed", "[Desktop Entry]\n\xC2\xA0Hidden\xC2\xA0=\xC2\xA0true\xC2\xA0\n", "Hidden", "true"},
      {"ideographic spaces trimmed", "[Desktop Entry]\n\xE3\x80\x80Hidden\xE3\x80\x80=\xE3\x80\x80true\xE3\x80\x80",
       "Hidden", "true"},
      {"a desktop action's key is not returned",
       "[Desktop Entry]\nName=Z\n[Desktop Action x]\nExec=other\n", "Exec", std::nullopt},
      {"first of two", "[Desktop Entry]\nHidden=false\nHidden=true\n", "Hidden", "false"},
      {"a second entry group is searched",
       "[Desktop Entry]\nName=Z\n[Desktop Action x]\nExec=other\n[Desktop Entry]\nExec=zelto\n", "Exec", "zelto"},
      {"keys compare case-sensitively", "[Desktop Entry]\nHidden=true\n", "hidden", std::nullopt},
      {"the header compares case-sensitively", "[desktop entry]\nHidden=true\n", "Hidden", std::nullopt},
      {"an indented header still counts", "  [Desktop Entry]  \nHidden=true\n", "Hidden", "true"},
      {"empty text", "", "Hidden", std::nullopt},
      {"no group header", "Hidden=true\n", "Hidden", std::nullopt},
      {"lines before the first header belong to no group", "Exec=before\n[Desktop Entry]\nName=Z\n", "Exec",
       std::nullopt},
      {"lines without = keep the group", "[Desktop Entry]\n\njunk\n# comment\nHidden=true", "Hidden", "true"},
      {"a comment is a key of its own", "[Desktop Entry]\n#Hidden=true\n", "Hidden", std::nullopt},
      {"a localised key is its own key", "[Desktop Entry]\nName[de]=Zelto DE\nName=Zelto\n", "Name", "Zelto"},
      {"an empty value", "[Desktop Entry]\nExec=\n", "Exec", ""},
      {"bytes that are not UTF-8 stay text", "[Desktop Entry]\nName=\xFF\x80 \n", "Name", "\xFF\x80"},
  };
  for (const EntryCase& c : cases) EXPECT_EQ(desktop_entry_value(c.text, c.key), c.value) << c.name;
}

TEST(DesktopEntry, TheValueIsAViewIntoTheText) {
  const std::string text = "[Desktop Entry]\nExec= zelto \n";
  const auto value = desktop_entry_value(text, "Exec");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->data(), text.data() + text.find("zelto"));
}

}  // namespace
}  // namespace zelto::autostart
