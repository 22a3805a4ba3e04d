// InterpretedFrame: the primitive local slots of the calling thread's innermost Java frame while
// the JVM's interpreter runs it, read in place on the thread's own stack. JVMTI reads a local as a
// VM operation at a safepoint on JDK 17, which every other thread then waits for; a breakpoint's
// frame is always interpreted, and the thread that hit it sits in the breakpoint callback with
// that frame recorded in its frame anchor, so its slots can be read directly instead.
//
// Where things are comes from two sources. The offsets of the thread's anchor and stack bounds and
// of a method's maximum local count come from the tables that the JVM library exports for
// serviceability tools. The slots of an interpreter frame below its frame pointer (the method, the
// locals pointer, the bytecode pointer) are the x86-64 interpreter's of JDK 11 to 20 (later
// releases keep the locals pointer relative to the frame pointer): Locate only trusts them once the
// frame names the breakpoint's method and its bytecode pointer is the breakpoint's location, and
// the locals lie on the thread's stack above the frame. Anything else yields nothing, and the
// caller reads through JVMTI.
//
// Only primitive slots are read: the collector may move what an object slot refers to at any time
// while the thread is outside the VM, and a JNI reference cannot be made from the slot. A slot
// holds a 64-bit word; a boolean, byte, char, short, int or float variable is its low 32 bits, and a
// long or double at slot n is the word of slot n + 1, as JVMTI reads them.
//
// The table lookup runs once per process, on first use, from any thread. An InterpretedFrame
// points into the stack of the thread that located it and is valid only on that thread, until the
// breakpoint callback returns.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_INTERPRETED_FRAME_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_INTERPRETED_FRAME_H_

#include <jni.h>
#include <jvmti.h>

#include <cstdint>

#include "zuraradi/zuvo/debuglets/java/jvariant.h"
#include "zuraradi/zuvo/debuglets/java/type_util.h"

namespace zuraradi::zuvo {

class InterpretedFrame {
 public:
  InterpretedFrame() = default;

  // Points the frame at the innermost Java frame of `thread`, which must be the calling thread
  // stopped in a JVMTI callback, when that frame is `method` interpreted at `location`; returns
  // whether it did. Without success the frame is left empty and every Read fails.
  bool Locate(jthread thread, jmethodID method, jlocation location);

  // Reads the variable of primitive type `type` at `slot` into `result` (releasing what it held)
  // and returns true; false, `result` untouched, for an object or void type, a slot outside the
  // method's locals, or an empty frame.
  bool Read(jint slot, JType type, JVariant* result) const;

 private:
  // The word of slot 0; slot n is n words below it.
  const int64_t* locals_ = nullptr;
  jint max_locals_ = 0;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_INTERPRETED_FRAME_H_
