// EpochReclaimer: lets the threads that hit breakpoints read shared objects without writing any
// memory that another thread writes. A hit reads the current debugger, the manager's map of
// breakpoint locations and the breakpoint's compiled form; copying a shared pointer or taking a
// reader lock for each writes a cache line that every hitting thread writes too, and with a few
// threads hitting at once those lines moving between processors cost more than the rest of a
// false condition's hit.
//
// A hit runs inside a Section instead, which writes only the calling thread's own slot (the
// process's epoch when the section began), and reads plain pointers that the owners publish
// (with release order; read with acquire). An owner that replaces or drops such an object keeps
// its owning shared pointer until it has published the replacement, then hands it to Retire: the
// object is released at once when no section that began before the replacement is still going on,
// otherwise by the thread that ends the last of those sections, as it ends it. So an object read in
// a section stays valid until the section ends.
//
// Sections nest on a thread (only the outermost one counts). A retired object is released outside
// every lock of the reclaimer, so its destructor may retire objects and run sections. A thread
// takes a slot at its first section and gives it back when it exits; slots are reused and never
// freed. Everything here is process-wide and thread-safe.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_EPOCH_RECLAIMER_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_EPOCH_RECLAIMER_H_

#include <cstddef>
#include <memory>

namespace zuraradi::zuvo {

class EpochReclaimer {
 public:
  // The calling thread reads published objects for the section's life.
  class Section {
   public:
    Section();
    ~Section();
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;
  };

  // Releases `object` (nothing when null) once no section that began before this call is still
  // going on: here when there is none.
  static void Retire(std::shared_ptr<const void> object);

  // Objects retired and not yet released.
  static size_t PendingCountForTesting();
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_EPOCH_RECLAIMER_H_
