/*
 * Builds the internal-error message shared by the evaluators; the site number becomes text because
 * parameters are strings.
 */
#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"

#include <string>

namespace zuraradi::zuvo {

FormatMessageModel InternalErrorMessage(const char* unit, int site) {
  return FormatMessageModel{"Internal error at $0:$1", {unit, std::to_string(site)}};
}

}  // namespace zuraradi::zuvo
