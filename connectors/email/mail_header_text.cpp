/*
 * Puts the shared kl/js text helpers behind the connector's own names; only the word scan and the
 * prefix test add steps of their own.
 */
#include "connectors/email/mail_header_text.hpp"

#include "kl/js/ascii_case.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace zelto::email {

namespace js = ovik_kl::js;

std::size_t white_space_at(std::string_view text, std::size_t pos) { return js::unicode_white_space_at(text, pos); }

std::string_view trim_white_space_start(std::string_view text) { return js::trim_unicode_white_space_start(text); }

std::string_view trim_white_space(std::string_view text) { return js::trim_unicode_white_space(text); }

std::string_view first_word(std::string_view text) {
  text = trim_white_space_start(text);
  std::size_t end = 0;
  while (end < text.size() && white_space_at(text, end) == 0) {
    const std::size_t length = js::utf8_character_length(text, end);
    // A reported length of 0 still advances one byte, so the loop always ends; whole-character
    // steps keep the white space test off the middle of a character.
    end += length == 0 ? 1 : length;
  }
  return text.substr(0, end);
}

bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && js::equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

}  // namespace zelto::email
