#include "kl/js/collate.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/stringpiece.h>
#include <unicode/utypes.h>

#include "kl/js/fault.hpp"

namespace ovik_kl::js {
namespace {

[[noreturn]] void collator_fault(const char* what, UErrorCode status) {
  throw InternalFault(std::string(what) + ": " + u_errorName(status));
}

// The root order with ICU's defaults (tertiary strength, non-ignorable punctuation,
// no case level or case first, no numeric or backwards ordering); normalization is
// switched on because localeCompare treats canonically equivalent texts as equal, and
// ICU's default leaves texts that are not in FCD form unnormalized.
const icu::Collator& root_collator() {
  static const std::unique_ptr<const icu::Collator> prototype = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(
        icu::Collator::createInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !collator) collator_fault("the root collator could not be created", status);
    collator->setAttribute(UCOL_NORMALIZATION_MODE, UCOL_ON, status);
    if (U_FAILURE(status)) collator_fault("the root collator refused normalization", status);
    return std::unique_ptr<const icu::Collator>(std::move(collator));
  }();
  return *prototype;
}

// ICU promises thread safety only for distinct instances, so each thread compares
// with its own clone; clones share the prototype's immutable tables.
const icu::Collator& thread_collator() {
  thread_local const std::unique_ptr<icu::Collator> clone(root_collator().clone());
  if (!clone) throw InternalFault("the root collator could not be cloned");
  return *clone;
}

}  // namespace

std::weak_ordering root_collator_compare(std::string_view a, std::string_view b) {
  constexpr std::size_t kLongest = std::numeric_limits<std::int32_t>::max();
  if (a.size() > kLongest || b.size() > kLongest) {
    throw InternalFault("a text is too long for the root collator");
  }
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult result = thread_collator().compareUTF8(
      icu::StringPiece(a.data(), static_cast<std::int32_t>(a.size())),
      icu::StringPiece(b.data(), static_cast<std::int32_t>(b.size())), status);
  if (U_FAILURE(status)) collator_fault("the root collator failed to compare", status);
  switch (result) {
    case UCOL_LESS:
      return std::weak_ordering::less;
    case UCOL_GREATER:
      return std::weak_ordering::greater;
    default:
      return std::weak_ordering::equivalent;
  }
}

}  // namespace ovik_kl::js
