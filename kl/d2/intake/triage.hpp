#pragma once
// The triage verdict of each mail (bulk or not, what the verdict rests on, how much text
// a model read would see) and its rule-made form row ("email" or "bulk-email" with a
// verbatim, re-checkable citation of the header line that shows it). The engine's own
// rules hold no mail back: a mail is bulk only when the caller of the door says so.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/index.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/intake/addresses.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

inline constexpr std::string_view kTriageKind = "artifact-triage";
inline constexpr std::string_view kTriageKeyPrefix = "d2:artifact-triage:";
inline constexpr std::string_view kTriageIntentId = "d2-artifact-triage";
inline constexpr std::uint64_t kTriageProjectionVersion = 3;
inline constexpr std::string_view kFormKind = "form-recognition";
inline constexpr std::string_view kFormKeyPrefix = "d2:form:";

inline constexpr std::string_view kReadAllSignal = "read-all";
inline constexpr std::string_view kCallerClassSignal = "caller-class";

struct TriageVerdict {
  bool bulk = false;
  std::vector<std::string> signals;
  /// The header line the verdict rests on, trimmed.
  std::string evidence;
  /// UTF-16 length of the stored text.
  std::uint64_t raw_chars = 0;
  /// UTF-16 length of the text a model read sees (`normalize_mail_text`).
  std::uint64_t clean_chars = 0;
};

struct TriageSummary {
  bool bulk = false;
  std::vector<std::string> signals;
  std::string evidence;
  std::optional<std::uint64_t> raw_chars;
  std::optional<std::uint64_t> clean_chars;
};

/// Not bulk, signals ["read-all"].
TriageVerdict triage_read_all_signal(std::string_view raw_content);
/// The caller's verdict, signals ["caller-class"].
TriageVerdict triage_caller_class_signal(std::string_view raw_content, bool bulk);
/// The header block's first From line (any letter case), else its first line; trimmed.
std::string triage_evidence_line(std::string_view raw_content);

/// "d2:artifact-triage:" / "d2:form:" + `slug_keep_case` of the artifact ref.
std::string triage_key(std::string_view artifact_ref);
std::string form_key(std::string_view artifact_ref);

/// Artifact ref to the caller's bulk verdict.
using CallerVerdicts = core::TextMap<bool>;

/// Writes the triage and form rows the mails call for (in artifact-ref order): the count
/// of triage rows written, or the first error (rows written before it stay). A verdict
/// the caller gave earlier stands when no verdict is given now; a form row of another
/// worker than the rules is never replaced.
std::expected<std::uint64_t, core::GateError> write_triage_rows(core::KlRuntime& runtime,
                                                                std::span<const MailArtifact> mails,
                                                                const CallerVerdicts* caller);
/// The same, for a caller that registered the recognition schemas itself.
std::expected<std::uint64_t, core::GateError> write_triage_rows(core::KlRuntime& runtime,
                                                                RecognitionSchemasRegistered registered,
                                                                std::span<const MailArtifact> mails,
                                                                const CallerVerdicts* caller);

/// The newest verdict of every triaged artifact, in the order artifacts were first
/// triaged.
core::OrderedTextMap<TriageSummary> triage_by_artifact(const core::fsl::FslIndex& index);

}  // namespace ovik_kl::d2
