/*
 * Writes a desktop entry that starts the given image and makes it the default for a list of URL
 * schemes. The registrar copies the application's names, reads the environment when it is called,
 * and hands a filled SchemeHandler to the registration together with the PATH runner. Registration
 * creates the folder, replaces the entry and then runs xdg-mime scheme by scheme. That order
 * matters, since xdg-mime is given the entry's file name. Failures travel up as plain text in
 * std::expected.
 */
#include "app/src/deep_link/scheme_handler.hpp"

#include <glib.h>

#include <system_error>
#include <utility>

#include "app/src/bin/zelto/runtime/child_process.hpp"
#include "app/src/deep_link/exec_quote.hpp"
#include "app/src/webshell/app_paths.hpp"
#include "kl/core/fsl/file_ops.hpp"
#include "kl/core/fsl/replace_file.hpp"
#include "kl/js/text.hpp"

namespace zelto::deep_link {

namespace fs = std::filesystem;

namespace {

// Builds the failure text from the way the program ended plus its trimmed standard error. For exit
// code 4 and the output " it broke " the result is "sh ended with code 4: it broke"; with nothing
// but white space on standard error the colon is left out.
std::string ended_text(const std::string& program, const cli::ChildOutput& output) {
  std::string text = program;
  if (output.status.exit_code) {
    text += " ended with code " + std::to_string(*output.status.exit_code);
  } else if (output.status.signal) {
    text += " was ended by signal " + std::to_string(*output.status.signal);
  } else {
    text += " ended";
  }
  const std::string_view said = ovik_kl::js::trim_unicode_white_space(output.err);
  if (!said.empty()) {
    text += ": ";
    text += said;
  }
  return text;
}

}  // namespace

ProgramRunner path_program_runner() {
  return [](const std::vector<std::string>& argv) -> std::expected<void, std::string> {
    if (argv.empty()) return std::unexpected(std::string("no program to run"));
    // GLib returns a newly allocated string here, so it is copied into the path and freed before
    // any later return can leak it.
    gchar* found = g_find_program_in_path(argv[0].c_str());
    if (found == nullptr) return std::unexpected(argv[0] + " is not on PATH");
    const fs::path program(found);
    g_free(found);
    // The name in argv[0] is dropped because spawn takes the program's path separately; just the
    // arguments after it are passed on.
    auto child = cli::ChildProcess::spawn(program, std::vector<std::string>(argv.begin() + 1, argv.end()));
    if (!child) return std::unexpected(argv[0] + " did not start: " + child.error());
    auto output = (*child)->communicate(std::string());
    if (!output) return std::unexpected(argv[0] + " did not run: " + output.error());
    if (!output->status.success()) return std::unexpected(ended_text(argv[0], *output));
    return {};
  };
}

std::string scheme_handler_file_name(std::string_view identifier) {
  std::string name(identifier);
  name += "-handler.desktop";
  return name;
}

std::string scheme_handler_entry_text(const SchemeHandler& handler, const std::vector<std::string>& schemes) {
  std::string text = "[Desktop Entry]\nType=Application\nName=";
  text += handler.product_name;
  text += "\nExec=";
  // Only the path goes through the quoting. The " %u" is appended afterwards because the desktop
  // must see it as a field code that it replaces with the URL.
  text += desktop_exec_quote(handler.image_path);
  text += " %u\nTerminal=false\nNoDisplay=true\nMimeType=";
  for (const std::string& scheme : schemes) {
    text += "x-scheme-handler/";
    text += scheme;
    text += ';';
  }
  text += '\n';
  return text;
}

std::expected<void, std::string> register_scheme_handler(const SchemeHandler& handler,
                                                         const std::vector<std::string>& schemes,
                                                         const ProgramRunner& run) {
  // Checked before the disk is touched, so an empty list leaves no entry behind.
  if (schemes.empty()) return std::unexpected(std::string("no URL scheme is configured"));
  const fs::path folder = handler.data_home / "applications";
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected("create " + folder.string() + ": " + error.message());
  const std::string file_name = scheme_handler_file_name(handler.identifier);
  const fs::path path = folder / file_name;
  ovik_kl::core::fsl::ReplaceFileOptions options;
  options.mode = 0644;
  if (const std::error_code written = ovik_kl::core::fsl::replace_file(
          *ovik_kl::core::fsl::posix_file_ops(), path.string(), scheme_handler_entry_text(handler, schemes), options);
      written) {
    return std::unexpected("write " + path.string() + ": " + written.message());
  }
  // The loop stops at the first failure. With two schemes and a failing second run, the entry
  // stays on disk with both schemes listed and the first association stays made; nothing is rolled
  // back.
  for (const std::string& scheme : schemes) {
    auto done = run({"xdg-mime", "default", file_name, "x-scheme-handler/" + scheme});
    if (!done) return std::unexpected(std::move(done.error()));
  }
  return {};
}

SchemeRegistrar app_scheme_registrar(const webshell::App& app, lib::EnvReader env) {
  // The strings are copied and env is moved into the closure, so the registrar does not refer to
  // app when it runs later.
  return [identifier = app.config().identifier, product_name = app.config().product_name,
          env = std::move(env)](const std::vector<std::string>& schemes) -> std::expected<void, std::string> {
    const webshell::EnvLookup lookup = [&env](std::string_view name) { return env(std::string(name).c_str()); };
    auto data_home = webshell::user_data_home(lookup);
    if (!data_home) return std::unexpected(std::move(data_home.error()));
    SchemeHandler handler{identifier, product_name, env("APPIMAGE").value_or(std::string()), std::move(*data_home)};
    return register_scheme_handler(handler, schemes, path_program_runner());
  };
}

}  // namespace zelto::deep_link
