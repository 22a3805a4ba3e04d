// Stand-ins for the debug-marker unit's report, counters and extension lookup until it lands; removed then.
#include "msg/internal/text_parser_pending.h"
#include "msg/descriptor.h"
#include "msg/message.h"
namespace msg {
void ReportSilentMarkerViaSyslog(std::string_view, const core::btree_set<std::string>&, std::string_view) {}
const FieldDescriptor* DefaultFinderFindExtension(Message* message, const std::string& name) {
  return message->GetDescriptor()->file()->pool()->FindExtensionByPrintableName(message->GetDescriptor(), name);
}
void IncrementTextFormatParsingCounter() {}
void IncrementDetectedSilentMarkerCounter() {}
}
