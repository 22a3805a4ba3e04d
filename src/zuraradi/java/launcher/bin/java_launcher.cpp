// The java_launcher executable: runs the Java application appended to its own file.
#include "vurevured/java/agent/native_heapz_monitor.h"
#include "zuraradi/java/launcher/launcher_main.h"
#include "zuraradi/java/launcher/signal_interception.h"

int main(int argc, char** argv) {
  zuraradi_java_launcher::InterceptSignals();
  // Native heap profiles may register the allocator's sampled hooks when they start.
  vurevured_java_agent::NativeHeapzJvmFunctions::InterceptMalloc();
  zuraradi_java_launcher::Main(argc, argv);
  return 0;
}
