/*
 * Stores a metric's annotations in a vector sorted by name, which both setting and finding search
 * by bisection, and hashes the whole description. The sorted order is shared state that every
 * insertion must keep, and it makes the fingerprint independent of the order of the calls. The
 * intern table relies on equal metadata giving equal fingerprints.
 */
#include "monitoring/pylonex/public/metadata.h"

#include <algorithm>

#include "core/flags/flag.h"
#include "core/log/check.h"
#include "core/log/log.h"
#include "monitoring/pylonex/public/root.h"
#include "monitoring/pylonex/internal/text_fingerprint.h"
#include "util/hash/fingerprint.h"

namespace monitoring {
namespace pylonex {

Metadata::Metadata(std::string_view description, core::SourceLocation location)
    : line_(static_cast<int32_t>(location.line())), file_(location.file_name()) {
  SetAnnotation(kDescriptionAnnotation, description);
}

Metadata& Metadata::SetAnnotation(std::string_view name, std::string_view value) {
  // The conflict is looked for before the new value is stored, by asking about the opposite
  // annotation.
  bool conflict = false;
  if (name == kHugeAnnotation) {
    huge_ = true;
  } else if (name == kGaugeAnnotation) {
    conflict = IsCumulative();
  } else if (name == kCumulativeAnnotation) {
    conflict = IsGauge();
  } else if (name == kForEyesOnlyAnnotation) {
    for_eyes_only_ = true;
  }
  if (conflict) {
    LOG(WARNING) << "[pylonex] A metric should never be CUMULATIVE- and " << "GAUGE-annotated."
                 << "  (" << file_ << ":" << line_ << ")";
    // Without strict checks the warning is the only effect, and the annotation is still stored
    // below.
    if (internal::StrictSanityChecks()) {
      LOG(QFATAL) << "Conflicting CUMULATIVE and GAUGE annotations.";
    }
  }
  // Finds the match or the place that keeps the order: with DESCRIPTION and UNIT present, GAUGE
  // goes in front of UNIT.
  auto it = std::lower_bound(
      annotations_.begin(), annotations_.end(), name,
      [](const Annotation& a, std::string_view key) { return std::string_view(a.first) < key; });
  if (it != annotations_.end() && it->first == name) {
    it->second = std::string(value);
  } else {
    annotations_.emplace(it, std::string(name), std::string(value));
  }
  return *this;
}

const std::string* Metadata::FindAnnotation(std::string_view name) const {
  auto it = std::lower_bound(
      annotations_.begin(), annotations_.end(), name,
      [](const Annotation& a, std::string_view key) { return std::string_view(a.first) < key; });
  if (it == annotations_.end() || it->first != name) return nullptr;
  // Points into the vector, so a later SetAnnotation may invalidate it.
  return &it->second;
}

bool Metadata::HasTrue(std::string_view name) const {
  const std::string* value = FindAnnotation(name);
  // A missing annotation and any text other than exactly "true", such as "1", count as false.
  return value != nullptr && *value == kTrue;
}

uint64_t Metadata::Fingerprint() const {
  std::vector<uint64_t> parts;
  // Three fixed parts, two for each annotation and one for the extended annotations: two
  // annotations need 8.
  parts.reserve(3 + 2 * annotations_.size() + 1);
  parts.push_back(for_eyes_only_ ? 1 : 0);
  parts.push_back(static_cast<uint64_t>(static_cast<int64_t>(line_)));
  parts.push_back(internal::TextFingerprint(file_));
  for (const Annotation& a : annotations_) {
    parts.push_back(internal::TextFingerprint(a.first));
    parts.push_back(internal::TextFingerprint(a.second));
  }
  parts.push_back(internal::TextFingerprint(extended_annotations_.SerializeAsString()));
  return OrderedFingerprint(parts);
}

}  // namespace pylonex
}  // namespace monitoring
