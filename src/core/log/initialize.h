// The start of logging, called once by the process start-up after flag parsing: from then on line
// prefixes carry the local civil time, the standard-error sink applies its threshold, verbose
// sites look their levels up and the backtrace location takes effect. Calling it twice is fatal.
#ifndef CORE_LOG_INITIALIZE_H_
#define CORE_LOG_INITIALIZE_H_

namespace core {

void InitializeLog();

}  // namespace core

#endif  // CORE_LOG_INITIALIZE_H_
