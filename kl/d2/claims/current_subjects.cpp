/*
 * Reads markers, projects, contacts and merges from the log into sets, which the subject test then
 * consults without going back to the log. The sets are a snapshot, so rows written after they were
 * built do not count until they are built again.
 */
#include "kl/d2/claims/current_subjects.hpp"

#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/d2/identity/contacts.hpp"
#include "kl/d2/identity/identity_merges.hpp"
#include "kl/d2/identity/marker_index.hpp"
#include "kl/d2/projects/project_listing.hpp"
#include "kl/d2/rows/reader_filters.hpp"

namespace ovik_kl::d2 {

namespace fsl = core::fsl;

bool is_current_subject(const CurrentSubjectSets& sets, std::string_view slug) {
  // A slug without an identity marker is current whatever the other sets hold; the tests below
  // matter for marked identities alone.
  if (!sets.identity_markers.contains(slug)) return true;
  if (sets.tracked_projects.contains(slug) || sets.project_contacts.contains(slug) ||
      sets.directory_markers.contains(slug)) {
    return true;
  }
  const std::string* merged = sets.merges.find(slug);
  // A slug mapped to itself has not been merged away, so that entry gives no ground.
  return merged != nullptr && *merged != slug;
}

CurrentSubjectSets current_subject_sets(const fsl::FslLog& log) {
  const fsl::FslIndex& index = log.index();
  CurrentSubjectSets sets;
  sets.identity_markers = row_slug_set(fsl::rows_of_schema(index, kIdentityMarkerKind));
  for (const ProjectRecord& project : sorted_projects(index)) sets.tracked_projects.insert(project.slug);
  const ContactMap contacts = project_contacts(log, "");
  for (const auto& [slug, contact] : contacts.entries()) {
    if (contact.in_network) sets.project_contacts.insert(slug);
  }
  const ContactDirectory directory = build_contact_directory(log);
  for (const std::string& slug : directory.owner_slugs.texts()) sets.directory_markers.insert(slug);
  sets.merges = load_identity_merges(log);
  return sets;
}

}  // namespace ovik_kl::d2
