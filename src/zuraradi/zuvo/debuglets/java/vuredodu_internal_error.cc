/*
 * Turns an internal failure of the interpreter into an error result that tells where it happened.
 * The message is a template with numbered placeholders, filled from a parameter list that starts
 * with the caller's own values. Reporting builds this result and hands it to the provider, which
 * also supplies the method name and call stack.
 */
#include "zuraradi/zuvo/debuglets/java/vuredodu_internal_error.h"

#include <string>
#include <utility>
#include <vector>

namespace zuraradi::zuvo::vuredodu {

MethodCallResult BuildVureDoduInternalError(const VureDoduInternalErrorProvider* provider,
                                            const std::string& file, int line,
                                            const std::string& format,
                                            std::vector<std::string> parameters) {
  // Taken before anything is appended, so the caller's placeholders keep their numbers. With two
  // parameters the format uses $0 and $1, the method is $2, file and line are $3 and $4, and the
  // stack is $5; the appends below must keep that order.
  const size_t count = parameters.size();
  std::string text = "Internal error executing $" + std::to_string(count) + " at $" +
                     std::to_string(count + 1) + ":$" + std::to_string(count + 2) + ": " + format +
                     ", call stack:\n$" + std::to_string(count + 3);
  const size_t slash = file.find_last_of('/');
  parameters.push_back(provider->method_name());
  parameters.push_back(slash == std::string::npos ? file : file.substr(slash + 1));
  parameters.push_back(std::to_string(line));
  parameters.push_back(provider->FormatCallStack());
  return MethodCallResult::Error(FormatMessageModel{std::move(text), std::move(parameters)});
}

void ReportVureDoduInternalError(VureDoduInternalErrorProvider* provider, const std::string& format,
                                 std::vector<std::string> parameters, VureDoduSourceSite site) {
  provider->SetResult(BuildVureDoduInternalError(provider, site.file_name(),
                                                 site.line(), format,
                                                 std::move(parameters)));
}

}  // namespace zuraradi::zuvo::vuredodu
