#pragma once
// The rebuild of every outgoing error event from an allow-list: only the members named
// here survive, each redacted and capped by field, and the whole event is brought to
// at most 100000 bytes of JSON text by cutting frames and exception values from the
// middle.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tellvane/client/src/text_scrub.hpp"

namespace tellvane {

/// The largest event text that is stored as it is.
inline constexpr std::size_t kMaxEventTextBytes = 100000;

/// Path markers of the build machine's package caches and of the compiler's library
/// sources: a frame path inside one keeps only the part from the package folder on.
/// The registry cache is followed by one index folder, the checkout cache by the
/// repository and revision folders, the compiler prefix by its version folder.
inline constexpr std::string_view kRegistrySourceMarker = "/.conan2/p/";
inline constexpr std::string_view kCheckoutCacheMarker = "/.cache/CPM/";
inline constexpr std::string_view kCompilerSourcePrefix = "/usr/include/c++/";

/// The rebuilt event, or nothing when the input is no object or its "event_id" is no
/// UUID text of at most 36 bytes.
std::optional<boost::json::object> scrub_event(const ScrubContext& context, const boost::json::value& event);

/// One exception value and one frame of an event (`web`: of platform "javascript").
boost::json::object scrub_exception_value(const ScrubContext& context, const boost::json::object& exception,
                                          bool web);
boost::json::object scrub_frame(const ScrubContext& context, const boost::json::object& frame, bool web);
/// The "filename" of a frame before its redaction, or nothing.
std::optional<std::string> frame_file_name(const ScrubContext& context, const boost::json::object& frame, bool web);
/// One breadcrumb: timestamp, category, level, message (300 characters).
boost::json::object scrub_breadcrumb(const ScrubContext& context, const boost::json::value& breadcrumb);

/// [address, address + size) of a debug image, or nothing when its "image_addr" is no
/// "0x" hex text of 64 bits, its "image_size" no positive integer, or the end overflows.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_image_range(const boost::json::object& image);

/// The byte length of the event's JSON text as the outbox stores it.
std::size_t json_text_size(const boost::json::value& value);

/// An address inside the client's own code, for the own-image choice.
std::uintptr_t own_code_address();

}  // namespace tellvane
