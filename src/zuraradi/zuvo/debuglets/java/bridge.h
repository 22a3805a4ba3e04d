// Bridge: what the debugger sees of its backend. The backend is reached only through a Java hub
// client; JniBridge implements the bridge over it.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_BRIDGE_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_BRIDGE_H_

namespace zuraradi::zuvo {

class Bridge {
 public:
  virtual ~Bridge() = default;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_BRIDGE_H_
