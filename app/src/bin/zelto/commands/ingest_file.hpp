#pragma once
// The file of `ingest`: UTF-8 text, one "Message" record of a mail item per line
// (connectors/runner/mail_item_record.hpp). It is read whole and every line is checked
// before anything is handed on: either every line is an item, or the first bad line
// fails the read and no item is given.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "connectors/email/mailbox.hpp"
#include "kl/core/fsl/file_ops.hpp"

namespace zelto::cli {

/// The items of the file at `path`, in file order. Lines end at a line feed, a carriage
/// return before it dropped with it; text after the last line feed is a last line. Lines
/// are numbered from 1, blank ones included, and a line that is empty or white space
/// only is skipped. Failures, with the path as given:
/// - "read <path>: <system text>" when the file cannot be read or is not UTF-8;
/// - "<path>:<n>: not JSON: <reader text>";
/// - "<path>:<n>: an ingest item is a JSON object";
/// - "<path>:<n>: not an ingest item: <record text>";
/// - "<path>: no items" when no line holds an item.
std::expected<std::vector<email::MailItem>, std::string> read_ingest_file(
    const std::filesystem::path& path,
    const std::shared_ptr<ovik_kl::core::fsl::FileOps>& file_ops = ovik_kl::core::fsl::posix_file_ops());

}  // namespace zelto::cli
