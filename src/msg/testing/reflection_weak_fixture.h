// rweak.Weakling, laid out by hand the way a generated class with descriptors is, for the
// reflection tests of weak fields: an int32 `v` (has-bit 0), weak pkg.Base fields w3 and w2
// held in the weak-field map, and an int32 `late` (has-bit 1). Its file's schema is built in
// code (reflection_weak_fixture_test_lib.cc), since msgc writes no class for weak fields. The
// class is not parsed or serialised (it encodes as empty).
#ifndef MSG_TESTING_REFLECTION_WEAK_FIXTURE_H_
#define MSG_TESTING_REFLECTION_WEAK_FIXTURE_H_

#include <cstdint>

#include "msg/internal/weak_field_map.h"
#include "msg/testing/reflection_fixture.h"

namespace reflection_fixture {

class Weakling final : public FixtureMessage {
 public:
  Weakling() : Weakling(nullptr) {}
  explicit Weakling(msg::Arena* arena) : FixtureMessage(arena), weak_(arena) {}
  static const Weakling& default_instance();
  msg::MessageLite* New(msg::Arena* arena) const override {
    return msg::Arena::Create<Weakling>(arena, arena);
  }
  void Clear() override;
  msg::Metadata GetMetadata() const override;

  const msg::internal::WeakFieldMap& weak() const { return weak_; }

  uint32_t has_bits_[1] = {};
  int32_t v_ = 0;
  int32_t late_ = 0;
  msg::internal::WeakFieldMap weak_;
};

}  // namespace reflection_fixture

#endif  // MSG_TESTING_REFLECTION_WEAK_FIXTURE_H_
