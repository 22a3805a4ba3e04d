// The java_launcher executable: runs the Java application appended to its own file.
#include "zuraradi/java/launcher/launcher_main.h"
#include "zuraradi/java/launcher/signal_interception.h"

int main(int argc, char** argv) {
  zuraradi_java_launcher::InterceptSignals();
  zuraradi_java_launcher::Main(argc, argv);
  return 0;
}
