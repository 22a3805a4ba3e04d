// Never-sample implementation of the sampling hooks: no record is ever handed out, so the
// record functions have nothing to update.
#include "core/container/internal/hashtablez_sampler.h"

namespace core {
namespace container_internal {

void RecordInsertSlow(HashtablezInfo*, size_t, size_t) {}
void RecordEraseSlow(HashtablezInfo*) {}
void RecordRehashSlow(HashtablezInfo*, size_t) {}
void RecordReservationSlow(HashtablezInfo*, size_t) {}
void RecordClearedReservationSlow(HashtablezInfo*) {}
void RecordStorageChangedSlow(HashtablezInfo*, size_t, size_t) {}
HashtablezInfo* SampleSlow(size_t) { return nullptr; }
void UnsampleSlow(HashtablezInfo*) {}

}  // namespace container_internal
}  // namespace core
