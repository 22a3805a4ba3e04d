// The reader of a HotSpot JVM's performance-data file (its counters by name). Only the interface
// the heap-sizing worker is handed exists so far; the counters' reader grows here.
#ifndef ZURARADI_JAVA_HSPERF_READER_HSPERF_READER_H_
#define ZURARADI_JAVA_HSPERF_READER_HSPERF_READER_H_

namespace hsperf_reader {

class HsperfReaderInterface {
 public:
  virtual ~HsperfReaderInterface() = default;
};

}  // namespace hsperf_reader

#endif  // ZURARADI_JAVA_HSPERF_READER_HSPERF_READER_H_
