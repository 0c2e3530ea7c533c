#pragma once
// Decoding of HTTP response bodies as the WHATWG Encoding Standard decodes: the charset
// of the Content-Type header picks the encoding among the standard's labels, a byte-order
// mark overrides it, and malformed input becomes U+FFFD.

#include <optional>
#include <string>
#include <string_view>

namespace zelto::runner {

/// The standard's name of the encoding that `label` names ("windows-1252" for
/// " ISO-8859-1 "), ignoring ASCII case and surrounding ASCII white space; none for a
/// label the standard does not list.
std::optional<std::string_view> encoding_for_label(std::string_view label);

/// The charset parameter of a Content-Type value, when the value holds only visible ASCII
/// and tab and parses as a media type.
std::optional<std::string> charset_of_content_type(std::string_view content_type);

/// Decodes `bytes` in the encoding named by `encoding` (one of the standard's names),
/// honouring a leading byte-order mark, to UTF-8.
std::string decode_with_encoding(std::string_view bytes, std::string_view encoding);

/// The body text of a response with the given Content-Type header (if any): the
/// encoding from its charset, "UTF-8" when there is none or it is unknown.
std::string decode_body(std::string_view bytes, const std::optional<std::string>& content_type);

}  // namespace zelto::runner
