// The messages of the test schema seen as the reference decoder's neutral trees, for comparing a
// parser's result with the reference decoding (reference::Diff). Lazy sub-messages appear as
// their held bytes while unparsed and as messages once parsed.
//
// Test-only; reads the message and nothing else (a lazy field is not parsed by it).
#ifndef MSG_TESTING_REFERENCE_VIEW_H_
#define MSG_TESTING_REFERENCE_VIEW_H_

#include "msg/testing/reference_decoder.h"
#include "msg/testing/test_messages.h"

namespace vtest {
namespace reference {

Message View(const Scalars& m);
Message View(const Tree& m);
Message View(const Person& m);
Message View(const Kinds& m);

}  // namespace reference
}  // namespace vtest

#endif  // MSG_TESTING_REFERENCE_VIEW_H_
