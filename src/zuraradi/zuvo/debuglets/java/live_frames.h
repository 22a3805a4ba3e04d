// LiveFrames: the argument and local slots of the calling thread's own top frames, taken in one
// walk of the JVM's live-frame stack walker (java.lang.LiveStackFrame of java.base; package
// private, which JNI does not check). JVMTI reads one variable per call, and JDK 17 runs each such
// read as a VM operation at a safepoint; the walk runs on the calling thread alone, so a snapshot
// that reads every variable of several frames pays one walk instead of a safepoint per variable.
//
// The walker gives one element per local slot of a frame: a reference slot holds its object (or
// null), any other slot a LiveStackFrame.PrimitiveSlot with the slot's 64-bit word. A boolean,
// byte, char, short, int or float variable is the low 32 bits of its slot; a long or double takes
// slots n and n + 1 and its value is the word of slot n + 1. A slot that does not hold what the
// variable's type needs reads as nothing, and the caller asks JVMTI. The JVM's 64-bit slot has its
// word read as a field, so that a read runs no Java code.
//
// Each frame also carries its method (declaring class, name, descriptor) and bytecode index, so
// that a caller lines the walk up with JVMTI's frames and reads only frames that match. The walk's
// function (TopFrames, of the agent's Java side) asks each frame for them inside the walk, and the
// slots are read as a field: a walk makes one call from native code into Java, not six a frame.
// Walks of up to 8 frames share a function made at the binding.
//
// Binding (BindLiveFramesWithClassLoader) happens once, before any walk, like the JNI proxies;
// while unbound (a JVM without the walker, a refused binding) Walk yields nothing. A LiveFrames
// holds JNI local references: it lives on the thread that walked, inside that thread's JNI frame.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_LIVE_FRAMES_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_LIVE_FRAMES_H_

#include <jni.h>
#include <jvmti.h>

#include <memory>
#include <string>
#include <vector>

#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvariant.h"
#include "zuraradi/zuvo/debuglets/java/type_util.h"

namespace zuraradi::zuvo {

// Binds the walker and its function class (TopFrames, loaded through `class_loader`) and walks
// once, so that the walker's classes are ready before the first hit. Never fails the caller: a
// binding that cannot be made is logged once and leaves walks off. Returns true.
bool BindLiveFramesWithClassLoader(jobject class_loader);

// Whether walks are on.
bool IsLiveFramesBound();

class LiveFrames {
 public:
  // Walks the calling thread's top `count` frames (the first is the innermost Java frame below
  // the walk itself: at a breakpoint, the breakpoint's frame). Null when unbound, when the thread
  // is already inside a walk (the walker's own code may carry breakpoints), or on any failure;
  // no Java exception is left pending, and one that was pending before is left alone (no walk).
  static std::unique_ptr<LiveFrames> Walk(jint count);

  LiveFrames(const LiveFrames&) = delete;
  LiveFrames& operator=(const LiveFrames&) = delete;

  jint size() const { return static_cast<jint>(frames_.size()); }

  // Whether frame `depth` is `method` at bytecode index `location`.
  bool IsFrameOf(jint depth, jmethodID method, jlocation location) const;

  // Reads the variable of type `type` at `slot` of frame `depth` into `result` (releasing what it
  // held; an object as a local reference) and returns true; false, `result` untouched, when the
  // frame's slot does not hold a value of that kind.
  bool Read(jint depth, jint slot, JType type, JVariant* result) const;

 private:
  struct Frame {
    JniLocalRef locals;  // Object[]; null for a frame without slots
    JniLocalRef declaring_class;
    std::string method_name;
    std::string descriptor;
    jint bytecode_index = -1;
  };

  LiveFrames() = default;

  std::vector<Frame> frames_;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_LIVE_FRAMES_H_
