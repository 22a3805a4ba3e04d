// Stand-ins for the debug-marker unit's report, counters and extension lookup until it lands; removed then.
#pragma once
#include <string>
#include <string_view>
#include "core/container/btree_set.h"
namespace msg {
class Message; class FieldDescriptor;
void ReportSilentMarkerViaSyslog(std::string_view message_type, const core::btree_set<std::string>& message_names, std::string_view field_name);
const FieldDescriptor* DefaultFinderFindExtension(Message* message, const std::string& name);
void IncrementTextFormatParsingCounter();
void IncrementDetectedSilentMarkerCounter();
}
